// The commands a later start forwards over the first instance's local socket, here bytes from any local
// peer: every whole command is carried out once, in order, and answered; nothing hangs. As in the
// program, carrying a command out may process events (a dialog, an exchange with a server), during which
// more commands arrive or the peer goes away; bits of the command word pick that here. The status query's
// word is answered at once with a framed answer of its own, never carried out, in between the
// commands' acknowledgements.
#include "platform/Instance.h"
#include "app/Commands.h"
#include "fuzz/FuzzSupport.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QtEndian>

#include <functional>
#include <optional>
#include <vector>

namespace {

constexpr quint32 PumpsEvents = 0x100;
constexpr quint32 PeerLeaves = 0x200;

Instance *first = nullptr;
QLocalSocket *peer = nullptr;
std::vector<std::pair<quint32, qint32>> carriedOut;
// The sockets the first instance holds with no peer connected (its own client from the first check).
qsizetype idleSockets = 0;

void pumpUntil(const std::function<bool()> &done, const char *what)
{
    QDeadlineTimer deadline(5000);
    while (!done()) {
        Fuzz::check(!deadline.hasExpired(), what);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Answers of every length from none on, so that the framing is tried, also an empty answer.
QByteArray respond(qint32 lParam)
{
    return QByteArray::number(lParam).repeated(lParam & 0x3f);
}

struct Answers
{
    size_t acknowledged = 0;
    std::vector<QByteArray> answers;
    bool wellFormed = true;
    bool whole = true;
};

Answers readAnswers(const QByteArray &bytes)
{
    Answers read;
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (bytes[at] == '1') {
            ++read.acknowledged;
            ++at;
            continue;
        }
        if (bytes[at] != 'R') {
            read.wellFormed = false;
            break;
        }
        const quint32 size = bytes.size() - at < 5 ? 0 : qFromBigEndian<quint32>(bytes.constData() + at + 1);
        if (bytes.size() - at < 5 || bytes.size() - at - 5 < qsizetype(size)) {
            read.whole = false;
            break;
        }
        read.answers.push_back(bytes.mid(at + 5, size));
        at += 5 + size;
    }
    return read;
}

void carryOut(quint32 wParam, qint32 lParam)
{
    carriedOut.emplace_back(wParam, lParam);
    if ((wParam & PeerLeaves) && peer)
        peer->abort();
    if (wParam & (PumpsEvents | PeerLeaves)) {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::setUp();
    first = new Instance(QStringLiteral("ZEPA-Monitor-fuzz"));
    Fuzz::check(first->isFirst(), "not the first instance");
    first->setHandler(carryOut);
    first->setResponder(Entry::StatusQuery, respond);
    first->setHolding(false);
    idleSockets = first->findChildren<QLocalSocket *>().size();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t messages = size / 8;
    std::vector<std::pair<quint32, qint32>> expected;
    std::vector<QByteArray> expectedAnswers;
    std::optional<size_t> leavesAfter;
    for (size_t i = 0; i < messages; ++i) {
        const quint32 wParam = qFromBigEndian<quint32>(data + 8 * i);
        const qint32 lParam = qFromBigEndian<qint32>(data + 8 * i + 4);
        if (wParam == Entry::StatusQuery) {
            expectedAnswers.push_back(respond(lParam));
            continue;
        }
        expected.emplace_back(wParam, lParam);
        if (!leavesAfter && (wParam & PeerLeaves))
            leavesAfter = expected.size();
    }
    const size_t commands = expected.size();

    carriedOut.clear();
    QLocalSocket socket;
    peer = &socket;
    socket.connectToServer(first->socketPath());
    Fuzz::check(socket.waitForConnected(5000), "no connection");
    socket.write(reinterpret_cast<const char *>(data), qint64(size));
    QByteArray bytes;
    Answers read;
    const size_t needed = leavesAfter.value_or(commands);
    pumpUntil(
        [&] {
            if (socket.state() == QLocalSocket::ConnectedState) {
                socket.flush();
                bytes += socket.readAll();
            }
            read = readAnswers(bytes);
            Fuzz::check(read.wellFormed, "an answer that is neither an acknowledgement nor framed");
            return carriedOut.size() >= needed &&
                   (leavesAfter ||
                    (read.acknowledged >= commands && read.answers.size() >= expectedAnswers.size()));
        },
        "commands not carried out or not answered in time");
    Fuzz::check(carriedOut.size() <= commands, "more commands carried out than sent");
    for (size_t i = 0; i < carriedOut.size(); ++i)
        Fuzz::check(carriedOut[i] == expected[i], "command read wrong or out of order");
    Fuzz::check(read.answers.size() <= expectedAnswers.size(), "more answers than queries");
    for (size_t i = 0; i < read.answers.size(); ++i)
        Fuzz::check(read.answers[i] == expectedAnswers[i], "query answered wrong or out of order");
    if (!leavesAfter) {
        Fuzz::check(carriedOut.size() == commands, "a command carried out twice");
        Fuzz::check(read.acknowledged == commands, "wrong acknowledgements");
        Fuzz::check(read.answers.size() == expectedAnswers.size(), "a query answered twice");
        Fuzz::check(read.whole, "an answer cut short");
    }
    socket.disconnectFromServer();
    // The first instance lets go of the peer's socket before the next one comes.
    pumpUntil(
        [] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return first->findChildren<QLocalSocket *>().size() == idleSockets;
        },
        "the peer's socket is kept");
    peer = nullptr;
    return 0;
}
