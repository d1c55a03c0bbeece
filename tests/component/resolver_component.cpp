/*
 * Checks which program name FlowResolver reports for each announced FlowKey, using real loopback
 * sockets that the test itself creates. Small helpers make bound or connected IPv4 sockets and
 * read back their ports. Connection bundles one accepted TCP pair so that either end can become a
 * key. The fixture points the XDG data variables at a temporary directory, so only desktop entries
 * written by a test are seen, and TearDown restores those variables and PATH. resolve announces
 * keys and runs the event loop until one answer per key arrives, collecting the answers by a text
 * form of the key.
 */
#include "platform/SocketOwners.h"
#include "traffic/FlowResolver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Real sockets on loopback, made by the test itself; runs as root in a network namespace of its own
// (tests/netns-run.sh), so it can start a process as another user.
namespace {

// IP protocol numbers for FlowKey::protocol. Throughout, FlowKey holds addresses in network byte
// order and ports in host byte order.
constexpr quint8 tcp = 6;
constexpr quint8 udp = 17;
const quint32 loopback = htonl(INADDR_LOOPBACK);

// The host must already be in network byte order, while the port is given in host order and
// converted here.
sockaddr_in address(quint32 host, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = host;
    a.sin_port = htons(port);
    return a;
}

// The result of getsockname or getpeername is not checked, so a failed call yields port 0 from the
// zero-initialised address.
quint16 portOf(int fd, bool peer = false)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (peer)
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &length);
    else
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

// Binding to port 0 lets the kernel pick a free port, which portOf reads back afterwards.
int boundSocket(int type, quint32 host = htonl(INADDR_LOOPBACK))
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address(host, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
    return fd;
}

int connectTo(int fd, quint16 port)
{
    const sockaddr_in a = address(loopback, port);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

// A TCP connection on loopback: both ends and the listener, closed with the object.
struct Connection
{
    // The listener listens before the client connects, so the loopback connect completes at once
    // and accept4 returns without needing another thread.
    Connection()
    {
        listener = boundSocket(SOCK_STREAM);
        ::listen(listener, 8);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connectTo(client, portOf(listener)), 0);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        clientPort = portOf(client);
        // Taken from the listener because the accepted socket shares the listener's local port.
        serverPort = portOf(listener);
    }
    ~Connection() { closeAll(); }
    // Each field is reset to -1, so a later call or the destructor never closes a descriptor
    // twice, including one a test closed itself and set to -1.
    void closeAll()
    {
        for (int *fd : {&client, &server, &listener}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
    // Each key is seen from one end: local port first, then the peer's port.
    FlowKey clientKey() const { return {loopback, loopback, clientPort, serverPort, tcp}; }
    FlowKey serverKey() const { return {loopback, loopback, serverPort, clientPort, tcp}; }

    int listener = -1;
    int client = -1;
    int server = -1;
    quint16 clientPort = 0;
    quint16 serverPort = 0;
};

// Only protocol and ports go into the text, not addresses, so keys within one test must differ in
// protocol or ports to get separate map entries.
std::string keyText(const FlowKey &key)
{
    return std::to_string(key.protocol) + ":" + std::to_string(key.localPort) + "->" +
           std::to_string(key.remotePort);
}

class FlowResolverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_data.isValid());
        // Only the test's own desktop entries, none of the machine's.
        QDir(m_data.path()).mkpath(QStringLiteral("home/applications"));
        QDir(m_data.path()).mkpath(QStringLiteral("system/applications"));
        // The indices 0, 1 and 2 are what TearDown restores. PATH is saved because a test prepends
        // a directory to it.
        m_saved = {qgetenv("XDG_DATA_HOME"), qgetenv("XDG_DATA_DIRS"), qgetenv("PATH")};
        qputenv("XDG_DATA_HOME", (m_data.path() + QStringLiteral("/home")).toUtf8());
        qputenv("XDG_DATA_DIRS", (m_data.path() + QStringLiteral("/system")).toUtf8());
    }

    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", m_saved[0]);
        qputenv("XDG_DATA_DIRS", m_saved[1]);
        qputenv("PATH", m_saved[2]);
    }

    // Announces the flows at once and waits for all answers, by flow. The answers come queued to this
    // thread, as they come to the program's accounting.
    std::map<std::string, std::string> resolve(FlowResolver &resolver, const std::vector<FlowKey> &keys)
    {
        // Used as the connection's context: the connection ends when receiver is destroyed on
        // return, so a resolver reused across calls never appends to a vector that no longer
        // exists.
        QObject receiver;
        std::vector<std::pair<FlowKey, QString>> answers;
        QObject::connect(&resolver, &FlowResolver::resolved, &receiver,
                         [&answers](const FlowKey &key, const QString &program) {
                             // Answers must arrive in the main thread, not in the resolver's
                             // worker.
                             EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
                             answers.emplace_back(key, program);
                         });
        for (const FlowKey &key : keys)
            resolver.announce(key);
        // qWaitFor keeps processing events until every key has an answer or 5000 ms pass. The next
        // check also catches surplus answers.
        EXPECT_TRUE(QTest::qWaitFor([&] { return answers.size() >= keys.size(); }, 5000));
        EXPECT_EQ(answers.size(), keys.size());
        // Answers with the same key text overwrite one another.
        std::map<std::string, std::string> names;
        for (const auto &[key, program] : answers)
            names[keyText(key)] = program.toStdString();
        return names;
    }

    std::map<std::string, std::string> resolve(const std::vector<FlowKey> &keys)
    {
        // A fresh resolver for each call, destroyed on return.
        FlowResolver resolver;
        return resolve(resolver, keys);
    }

    // A missing answer yields an empty string through operator[].
    std::string resolveOne(const FlowKey &key) { return resolve({key})[keyText(key)]; }

    // Name expected for the test's own sockets when no desktop entry names the binary: the
    // executable's file name.
    static std::string ownName()
    {
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
    }

    QString dataPath() const { return m_data.path(); }

private:
    QTemporaryDir m_data;
    std::vector<QByteArray> m_saved;
};

TEST_F(FlowResolverTest, OwnSocketsAreNamedByTheProgram)
{
    Connection connection;
    const int boundUdp = boundSocket(SOCK_DGRAM);
    // Bound to the wildcard address, yet its key carries loopback as local address, so the
    // resolver must also match wildcard-bound sockets.
    const int anyUdp = boundSocket(SOCK_DGRAM, htonl(INADDR_ANY));
    const int connectedUdp = boundSocket(SOCK_DGRAM);
    // Connecting a UDP socket sends nothing; it only fixes the peer, so nothing needs to serve
    // port 53.
    ASSERT_EQ(connectTo(connectedUdp, 53), 0);
    const std::vector<FlowKey> keys = {
        connection.clientKey(),
        connection.serverKey(),
        // UDP sockets without a peer answer any remote end.
        {loopback, htonl(0x7f000009), portOf(boundUdp), 4000, udp},
        {loopback, htonl(0x7f000009), portOf(anyUdp), 4001, udp},
        {loopback, loopback, portOf(connectedUdp), 53, udp},
    };
    const std::map<std::string, std::string> names = resolve(keys);
    for (const FlowKey &key : keys)
        EXPECT_EQ(names.at(keyText(key)), ownName()) << keyText(key);
    for (int fd : {boundUdp, anyUdp, connectedUdp})
        ::close(fd);
}

// One resolver for both rounds. The second connection opens after the first answer, so the
// resolver must find a socket that did not exist when it last looked.
TEST_F(FlowResolverTest, ASocketMadeAfterTheLastScanIsFound)
{
    FlowResolver resolver;
    Connection first;
    EXPECT_EQ(resolve(resolver, {first.clientKey()}).at(keyText(first.clientKey())), ownName());
    Connection second;
    EXPECT_EQ(resolve(resolver, {second.clientKey(), first.serverKey()}).at(keyText(second.clientKey())),
              ownName());
}

TEST_F(FlowResolverTest, AnotherUsersFlowIsTheSystems)
{
    const int listener = boundSocket(SOCK_STREAM);
    ASSERT_EQ(::listen(listener, 8), 0);
    // fromChild carries the child's port to the parent. The child blocks reading toChild until the
    // parent closes its write end, which keeps the child's socket open during resolving.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const quint16 serverPort = portOf(listener);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        ::close(toChild[1]);
        ::close(fromChild[0]);
        // The group is changed before the user, because after giving up the root user id the
        // process could no longer change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (connectTo(fd, serverPort) != 0)
            ::_exit(2);
        const quint16 port = portOf(fd);
        if (::write(fromChild[1], &port, sizeof port) != sizeof port)
            ::_exit(3);
        char end;
        // read returns 0 once the parent closes toChild[1]; the loop also ends on an error.
        while (::read(toChild[0], &end, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    quint16 childPort = 0;
    // Blocks until the child has connected, so its socket exists before resolving starts.
    ASSERT_EQ(::read(fromChild[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

    const FlowKey childsEnd{loopback, loopback, childPort, serverPort, tcp};
    const FlowKey ownEnd{loopback, loopback, serverPort, childPort, tcp};
    const std::map<std::string, std::string> names = resolve({childsEnd, ownEnd});
    // A socket owned by another user is expected to be reported as "System".
    EXPECT_EQ(names.at(keyText(childsEnd)), "System");
    EXPECT_EQ(names.at(keyText(ownEnd)), ownName());

    ::close(toChild[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit codes 1 to 3 tell which step of the child failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(fromChild[0]);
    ::close(server);
    ::close(listener);
}

TEST_F(FlowResolverTest, AProcessIdThatNamesAnotherProcessSinceTheScanNamesNothing)
{
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toChild[1]);
        ::socket(AF_INET, SOCK_DGRAM, 0);
        char end;
        while (::read(toChild[0], &end, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(toChild[0]);
    ProcessSockets::Process seen;
    // Polled, because fork returns before the child has made its socket. stop stays false, so each
    // scan runs to its end.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::atomic<bool> stop{false};
            for (const auto &[inode, process] : ProcessSockets::scan(65536, stop)) {
                if (process.pid == child)
                    seen = process;
            }
            return seen.pid == child;
        },
        5000));
    // The child was forked without exec, so its executable is the test binary.
    EXPECT_EQ(ProcessSockets::executable(seen), QCoreApplication::applicationFilePath());
    // The same id with another start: a process that came after the scanned one had ended.
    for (const quint64 start : {seen.start + 1, seen.start - 1, quint64(0)}) {
        ProcessSockets::Process other = seen;
        other.start = start;
        EXPECT_EQ(ProcessSockets::executable(other), QString()) << start;
    }
    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
    // After waitpid reaps the child its id names no process, so even the scanned record yields an
    // empty string.
    EXPECT_EQ(ProcessSockets::executable(seen), QString());
}

TEST_F(FlowResolverTest, FlowsWithoutALivingSocketAreUnknown)
{
    Connection connection;
    const FlowKey clientKey = connection.clientKey();
    const FlowKey serverKey = connection.serverKey();
    // The client closes first and waits in TIME_WAIT, which holds no socket file.
    ::close(connection.client);
    connection.client = -1;
    connection.closeAll();
    // The port is bound and then released, so no socket holds it when resolving.
    const int closedUdp = boundSocket(SOCK_DGRAM);
    const FlowKey udpKey{loopback, loopback, portOf(closedUdp), 4000, udp};
    ::close(closedUdp);

    const std::vector<FlowKey> keys = {
        clientKey,
        serverKey,
        udpKey,
        // No header to read, and a protocol without ports.
        FlowKey{},
        {loopback, loopback, 0, 0, 1},
    };
    const std::map<std::string, std::string> names = resolve(keys);
    for (const FlowKey &key : keys)
        EXPECT_EQ(names.at(keyText(key)), "Unbekannt") << keyText(key);
}

TEST_F(FlowResolverTest, TheDesktopEntryOfTheExecutableNamesIt)
{
    // The entry starts the test program through a link on PATH, with variables, as menus often do.
    const QString bin = dataPath() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    // A symbolic link, so the resolver must follow it to match the entry against the test binary.
    ASSERT_TRUE(QFile::link(QCoreApplication::applicationFilePath(), bin + QStringLiteral("/zepa-spiel")));
    // Prepended so the link is found first; TearDown restores PATH.
    qputenv("PATH", bin.toUtf8() + ":" + qgetenv("PATH"));
    const QString applications = dataPath() + QStringLiteral("/home/applications/zepa");
    ASSERT_TRUE(QDir().mkpath(applications));
    QFile entry(applications + QStringLiteral("/spiel.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Game\nName[de]=Spiel\n"
                "Exec=env LANG=C zepa-spiel %U\n");
    entry.close();

    Connection connection;
    // The test expects the Name[de] value rather than Name.
    EXPECT_EQ(resolveOne(connection.clientKey()), "Spiel");
}

TEST_F(FlowResolverTest, AHiddenEntryOfTheUserHidesTheSystemsEntry)
{
    const QString program = QCoreApplication::applicationFilePath();
    // A failing ASSERT inside this lambda returns only from the lambda, not from the test.
    const auto write = [](const QString &path, const QByteArray &text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write(dataPath() + QStringLiteral("/system/applications/zepa-spiel.desktop"),
          "[Desktop Entry]\nType=Application\nName=Spiel\nExec=" + program.toUtf8() + "\n");
    // Same file name in the user directory, with Hidden=true. The expected result is the plain
    // executable name, so the system entry must not be used either.
    write(dataPath() + QStringLiteral("/home/applications/zepa-spiel.desktop"),
          "[Desktop Entry]\nType=Application\nName=Spiel\nHidden=true\nExec=" + program.toUtf8() + "\n");

    Connection connection;
    EXPECT_EQ(resolveOne(connection.clientKey()), ownName());
}

TEST_F(FlowResolverTest, TheEndDoesNotWaitForADesktopFileWhoseReadingHangs)
{
    // As on a network share that went away: a write lease of the test's own holds every other open of the
    // file until the kernel breaks it after its lease break time (45 s unless set otherwise).
    const QByteArray path = (dataPath() + QStringLiteral("/home/applications/haengt.desktop")).toUtf8();
    QFile entry(QString::fromUtf8(path));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Haengt\nExec=haengt\n");
    entry.close();
    // The kernel tells the lease's holder of the break with SIGIO, which would end the test.
    const sighandler_t saved = std::signal(SIGIO, SIG_IGN);
    const int held = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // strerror shows the reason if the kernel refuses the lease.
    ASSERT_EQ(::fcntl(held, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);

    Connection connection;
    QElapsedTimer ending;
    {
        FlowResolver resolver;
        resolver.announce(connection.clientKey());
        // The thread names the test's own socket, indexes the entries and hangs in this file's open.
        EXPECT_TRUE(QTest::qWaitFor([held] { return ::fcntl(held, F_GETLEASE) != F_WRLCK; }, 5000));
        // Started just before the block ends, so the timer measures the resolver's destructor.
        ending.start();
    }
    // 5000 ms is well below the lease break time, so passing means the destructor did not wait for
    // the open.
    EXPECT_LT(ending.elapsed(), 5000) << "the end waited for the hanging read";
    ::fcntl(held, F_SETLEASE, F_UNLCK);
    ::close(held);
    std::signal(SIGIO, saved);
}

} // namespace

// The QCoreApplication provides the event loop that qWaitFor runs and the path behind
// applicationFilePath, and it must exist before any test runs.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
