// The commands a later start forwards over the first instance's local socket, here bytes from any local
// peer: every whole command is carried out once, in order, and answered; nothing hangs. As in the
// program, carrying a command out may process events (a dialog, an exchange with a server), during which
// more commands arrive or the peer goes away; bits of the command word pick that here.
#include "platform/Instance.h"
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
    first->setHolding(false);
    idleSockets = first->findChildren<QLocalSocket *>().size();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t commands = size / 8;
    std::vector<std::pair<quint32, qint32>> expected;
    std::optional<size_t> leavesAfter;
    for (size_t i = 0; i < commands; ++i) {
        expected.emplace_back(qFromBigEndian<quint32>(data + 8 * i),
                              qFromBigEndian<qint32>(data + 8 * i + 4));
        if (!leavesAfter && (expected.back().first & PeerLeaves))
            leavesAfter = i + 1;
    }

    carriedOut.clear();
    QLocalSocket socket;
    peer = &socket;
    socket.connectToServer(first->socketPath());
    Fuzz::check(socket.waitForConnected(5000), "no connection");
    socket.write(reinterpret_cast<const char *>(data), qint64(size));
    QByteArray answers;
    const size_t needed = leavesAfter.value_or(commands);
    pumpUntil(
        [&] {
            if (socket.state() == QLocalSocket::ConnectedState) {
                socket.flush();
                answers += socket.readAll();
            }
            return carriedOut.size() >= needed && (leavesAfter || size_t(answers.size()) >= commands);
        },
        "commands not carried out or not answered in time");
    Fuzz::check(carriedOut.size() <= commands, "more commands carried out than sent");
    for (size_t i = 0; i < carriedOut.size(); ++i)
        Fuzz::check(carriedOut[i] == expected[i], "command read wrong or out of order");
    if (!leavesAfter) {
        Fuzz::check(carriedOut.size() == commands, "a command carried out twice");
        Fuzz::check(answers == QByteArray(qsizetype(commands), '1'), "wrong answers");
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
