// The commands a later start forwards over the first instance's local socket, here bytes from any local
// peer: every whole command is carried out once, in order, and answered; nothing hangs.
#include "platform/Instance.h"
#include "fuzz/FuzzSupport.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QtEndian>

#include <functional>
#include <vector>

namespace {

Instance *first = nullptr;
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::setUp();
    first = new Instance(QStringLiteral("ZEPA-Monitor-fuzz"));
    Fuzz::check(first->isFirst(), "not the first instance");
    first->setHandler([](quint32 wParam, qint32 lParam) { carriedOut.emplace_back(wParam, lParam); });
    first->setHolding(false);
    idleSockets = first->findChildren<QLocalSocket *>().size();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray sent = Fuzz::bytes(data, size);
    carriedOut.clear();
    QLocalSocket peer;
    peer.connectToServer(first->socketPath());
    Fuzz::check(peer.waitForConnected(5000), "no connection");
    peer.write(sent);
    const size_t commands = size / 8;
    QByteArray answers;
    pumpUntil(
        [&] {
            peer.flush();
            answers += peer.readAll();
            return carriedOut.size() >= commands && size_t(answers.size()) >= commands;
        },
        "commands not carried out or not answered in time");
    Fuzz::check(carriedOut.size() == commands, "a command carried out twice");
    Fuzz::check(answers == QByteArray(qsizetype(commands), '1'), "wrong answers");
    for (size_t i = 0; i < commands; ++i) {
        const quint32 wParam = qFromBigEndian<quint32>(data + 8 * i);
        const qint32 lParam = qFromBigEndian<qint32>(data + 8 * i + 4);
        Fuzz::check(carriedOut[i] == std::make_pair(wParam, lParam), "command read wrong");
    }
    peer.disconnectFromServer();
    // The first instance lets go of the peer's socket before the next one comes.
    pumpUntil(
        [] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return first->findChildren<QLocalSocket *>().size() == idleSockets;
        },
        "the peer's socket is kept");
    return 0;
}
