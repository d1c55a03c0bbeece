#include "platform/Instance.h"

#include "platform/SystemError.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MessageSize = 8;
// A command's acknowledgement is the byte '1'; a query's answer is 'R', its length (4 bytes, big endian)
// and that many bytes. Both may mix on one connection, as a query does not wait for the commands.
constexpr char AnswerMark = 'R';
constexpr int AnswerHeaderSize = 5;
// Far more than any status; a larger length is not ours, and the sender does not wait for it.
constexpr quint32 MaxAnswerSize = 1 << 20;

QByteArray encode(quint32 wParam, qint32 lParam)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out << wParam << lParam;
    return data;
}

} // namespace

Instance::Instance(const QString &identity, QObject *parent) : QObject(parent), m_identity(identity) {}

Instance::~Instance()
{
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

namespace {

// A directory of this user's that no one else may enter; a link to one does not count.
bool isPrivateDirectory(const QString &dir)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

// Why a runtime directory cannot hold the socket, in German; empty when it can.
QString runtimeDirectoryProblem(const QString &dir)
{
    if (dir.isEmpty())
        return QStringLiteral("XDG_RUNTIME_DIR ist nicht gesetzt");
    struct stat st = {};
    const bool found = QDir::isAbsolutePath(dir) && ::lstat(QFile::encodeName(dir).constData(), &st) == 0;
    if (found && S_ISLNK(st.st_mode))
        return QStringLiteral("Der Laufzeitordner %1 (XDG_RUNTIME_DIR) ist ein Verweis, kein eigener Ordner")
            .arg(dir);
    if (!found || !S_ISDIR(st.st_mode))
        return QStringLiteral("Der Laufzeitordner %1 (XDG_RUNTIME_DIR) ist kein vorhandener Ordner").arg(dir);
    if (!isPrivateDirectory(dir))
        return QStringLiteral("Der Laufzeitordner %1 (XDG_RUNTIME_DIR) ist nicht privat: er muss diesem "
                              "Benutzer gehören und die Rechte 0700 haben")
            .arg(dir);
    return QString();
}

QString &lastTold()
{
    static QString text;
    return text;
}

// Once per problem: every start asks for the directory more than once.
void tellOnce(const QString &text)
{
    if (text == lastTold())
        return;
    lastTold() = text;
    std::fprintf(stderr, "ZEPA-Monitor: %s\n", text.toLocal8Bit().constData());
}

} // namespace

namespace {

// The private directory of our own under the temporary one; empty when it is not private (another
// user's, a link, other modes) or, unless `create`, not there.
QString fallbackDirectory(bool create)
{
    const QString dir = QDir::tempPath() + QStringLiteral("/zepa-monitor-%1").arg(::getuid());
    if (create)
        ::mkdir(QFile::encodeName(dir).constData(), 0700);
    // Created private, it stays so; one that others could enter may already hold their names, and making
    // it private now would not remove them.
    return isPrivateDirectory(dir) ? dir : QString();
}

// Where the socket goes when it cannot live in `dir`: the private directory of our own, then the home
// directory, where others cannot create names; empty after the home directory.
QString nextDirectory(const QString &dir, bool create)
{
    if (dir == QDir::homePath())
        return QString();
    const QString fallback = QDir::tempPath() + QStringLiteral("/zepa-monitor-%1").arg(::getuid());
    if (dir != fallback) {
        const QString own = fallbackDirectory(create);
        if (!own.isEmpty())
            return own;
    }
    return QDir::homePath();
}

// Why the socket's name cannot be taken, in German; empty when it is free or holds a socket (a killed
// instance's, which is replaced).
QString nameProblem(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISSOCK(st.st_mode))
        return QString();
    return S_ISDIR(st.st_mode) ? SystemError::text(EISDIR)
                               : QStringLiteral("an seiner Stelle steht eine Datei");
}

bool holdsSocket(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool answers(const QString &path)
{
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool answered = probe.waitForConnected(2000);
    probe.abort();
    return answered;
}

} // namespace

QString Instance::runtimeDirectory()
{
    // In a shared directory (a runtime directory set to /tmp, another user's) someone else could take the
    // socket's name first and receive the commands, or keep every start from being the first.
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString problem = runtimeDirectoryProblem(dir);
    if (problem.isEmpty()) {
        lastTold().clear();
        return dir;
    }
    // No runtime directory: a private one of our own, never shared with other users.
    dir = fallbackDirectory(true);
    if (dir.isEmpty()) {
        // Taken or opened up: the home directory.
        tellOnce(QStringLiteral("%1, und %2 ist nicht privat; der Ordner %3 wird verwendet.")
                     .arg(problem, QDir::tempPath() + QStringLiteral("/zepa-monitor-%1").arg(::getuid()),
                          QDir::homePath()));
        return QDir::homePath();
    }
    tellOnce(QStringLiteral("%1; der eigene Ordner %2 wird verwendet.").arg(problem, dir));
    return dir;
}

QString Instance::socketPath() const
{
    if (m_server && m_server->isListening())
        return m_server->fullServerName();
    // Where a first instance answers; otherwise where one would listen: the first directory whose name
    // is free or holds a socket.
    const QString first = runtimeDirectory();
    QString free;
    for (QString dir = first; !dir.isEmpty(); dir = nextDirectory(dir, false)) {
        const QString path = dir + QLatin1Char('/') + m_identity;
        if (holdsSocket(path) && answers(path))
            return path;
        if (free.isEmpty() && nameProblem(path).isEmpty())
            free = path;
    }
    return free.isEmpty() ? first + QLatin1Char('/') + m_identity : free;
}

bool Instance::connectToFirst()
{
    if (!m_client)
        m_client = new QLocalSocket(this);
    // The first instance listens in the first directory that let it; a later start looks in each.
    for (QString dir = runtimeDirectory(); !dir.isEmpty(); dir = nextDirectory(dir, false)) {
        const QString path = dir + QLatin1Char('/') + m_identity;
        if (!holdsSocket(path))
            continue;
        m_client->connectToServer(path);
        if (m_client->waitForConnected(2000))
            return true;
        m_client->abort();
    }
    return false;
}

bool Instance::listenFirst()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &Instance::onNewConnection);
    // A name the socket cannot take (a folder in its place) must not leave a first instance that no later
    // start reaches: the next directory takes it, as for a runtime directory others may enter.
    for (QString dir = runtimeDirectory(); !dir.isEmpty();) {
        const QString path = dir + QLatin1Char('/') + m_identity;
        QString problem = nameProblem(path);
        if (problem.isEmpty()) {
            // A socket file left by a killed instance: no one answered on it, and we hold the lock.
            QLocalServer::removeServer(path);
            if (m_server->listen(path))
                return true;
            problem = m_server->errorString();
        }
        dir = nextDirectory(dir, true);
        std::fprintf(stderr, "ZEPA-Monitor: %s\n",
                     (dir.isEmpty()
                          ? QStringLiteral("%1 kann weitere Starts nicht annehmen: %2; weitere Starts "
                                           "(etwa mit /LOGIN) erreichen dieses ZEPA-Monitor nicht.")
                                .arg(path, problem)
                          : QStringLiteral("%1 kann weitere Starts nicht annehmen: %2; der Ordner %3 "
                                           "wird verwendet.")
                                .arg(path, problem, dir))
                         .toLocal8Bit()
                         .constData());
    }
    return false;
}

bool Instance::isFirst()
{
    if (m_decided >= 0)
        return m_decided == 1;

    // In the first directory always, so that simultaneous starts meet at one lock.
    const QByteArray lockPath =
        QFile::encodeName(runtimeDirectory() + QLatin1Char('/') + m_identity + QStringLiteral(".lock"));
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

    // The lock decides between simultaneous first starts; the kernel drops it when its holder dies, so a
    // killed instance leaves nothing behind that blocks the next start.
    for (int attempt = 0;; ++attempt) {
        if (connectToFirst()) {
            m_decided = 0;
            return false;
        }
        if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0)
            break;
        // Another process holds the lock and is about to listen.
        if (attempt > 600) {
            m_decided = 0;
            return false;
        }
        QThread::msleep(50);
    }

    listenFirst();
    m_decided = 1;
    return true;
}

bool Instance::connected()
{
    return (m_client && m_client->state() == QLocalSocket::ConnectedState) || connectToFirst();
}

bool Instance::send(quint32 wParam, qint32 lParam)
{
    if (!connected())
        return false;
    m_client->write(encode(wParam, lParam));
    if (!m_client->waitForBytesWritten(-1))
        return false;
    // No time-out: the first instance may be showing a dialog for this command.
    while (m_client->bytesAvailable() < 1) {
        if (!m_client->waitForReadyRead(-1))
            return false;
    }
    m_client->read(1);
    return true;
}

std::optional<QByteArray> Instance::ask(quint32 wParam, qint32 lParam, int msecs)
{
    const QDeadlineTimer deadline(msecs);
    if (!connected())
        return std::nullopt;
    m_client->write(encode(wParam, lParam));
    if (!m_client->waitForBytesWritten(int(deadline.remainingTime())))
        return std::nullopt;
    auto waitFor = [&](qint64 size) {
        while (m_client->bytesAvailable() < size) {
            if (deadline.hasExpired() || !m_client->waitForReadyRead(int(deadline.remainingTime())))
                return false;
        }
        return true;
    };
    if (!waitFor(AnswerHeaderSize))
        return std::nullopt;
    QDataStream in(m_client->read(AnswerHeaderSize));
    qint8 mark = 0;
    quint32 size = 0;
    in >> mark >> size;
    if (mark != AnswerMark || size > MaxAnswerSize || !waitFor(size))
        return std::nullopt;
    return m_client->read(size);
}

void Instance::setHandler(Handler handler)
{
    setAsyncHandler(
        [handler = std::move(handler)](quint32 wParam, qint32 lParam, std::function<void()> done) {
            handler(wParam, lParam);
            done();
        });
}

void Instance::setAsyncHandler(AsyncHandler handler)
{
    m_handler = std::move(handler);
    processQueue();
}

void Instance::setHolding(bool holding)
{
    m_holding = holding;
    processQueue();
}

void Instance::setDiscarding(bool discarding)
{
    m_discarding = discarding;
    processQueue();
}

void Instance::setResponder(quint32 wParam, Responder responder)
{
    m_responders[wParam] = std::move(responder);
}

void Instance::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, [this, socket] {
            std::erase_if(m_queue, [socket](const Pending &p) { return p.socket == socket; });
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void Instance::onReadyRead(QLocalSocket *socket)
{
    while (socket->bytesAvailable() >= MessageSize) {
        QDataStream in(socket->read(MessageSize));
        quint32 wParam = 0;
        qint32 lParam = 0;
        in >> wParam >> lParam;
        const auto responder = m_responders.find(wParam);
        if (responder != m_responders.end() && responder->second) {
            const QByteArray answer = responder->second(lParam);
            QByteArray framed;
            QDataStream out(&framed, QIODevice::WriteOnly);
            out << qint8(AnswerMark) << quint32(answer.size());
            framed += answer;
            if (socket->state() == QLocalSocket::ConnectedState) {
                socket->write(framed);
                socket->flush();
            }
            continue;
        }
        m_queue.push_back({socket, wParam, lParam});
    }
    processQueue();
}

void Instance::reply(QLocalSocket *socket)
{
    if (socket->state() == QLocalSocket::ConnectedState) {
        socket->write("1", 1);
        socket->flush();
    }
}

void Instance::processQueue()
{
    // One command at a time: the next one runs once the running one is done.
    if (m_busy)
        return;
    while (!m_queue.empty()) {
        if (!m_discarding && (m_holding || !m_handler))
            break;
        const Pending next = m_queue.front();
        m_queue.pop_front();
        if (m_discarding) {
            replyIfConnected(next.socket);
            continue;
        }
        m_busy = true;
        // 0: the handler runs; 1: it was done before it returned; 2: it returned and goes on.
        auto stage = std::make_shared<int>(0);
        m_handler(next.wParam, next.lParam, [self = QPointer<Instance>(this), socket = next.socket, stage] {
            if (!self)
                return;
            self->m_busy = false;
            self->replyIfConnected(socket);
            if (*stage == 2)
                self->processQueue();
            else
                *stage = 1;
        });
        if (*stage == 0) {
            *stage = 2;
            return;
        }
    }
}

void Instance::replyIfConnected(QLocalSocket *socket)
{
    // The socket may have gone while the command ran.
    if (m_server && m_server->findChildren<QLocalSocket *>().contains(socket))
        reply(socket);
}
