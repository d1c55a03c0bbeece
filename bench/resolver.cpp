// What naming a flow's program costs, step by step and whole, on loopback sockets of its own:
//   bench_resolver [CONNECTIONS]
#include "platform/SocketOwners.h"
#include "traffic/FlowResolver.h"
#include "traffic/ProgramNames.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Bound to and put in every key as is, so a key's addresses are in network byte order while its
// ports, read through portOf, are in host order.
const quint32 loopback = htonl(INADDR_LOOPBACK);

// Reports the port the kernel gave the socket, in host order. The result of getsockname is not
// checked, so a failed call gives 0.
quint16 portOf(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

// Averages one run of the loop in microseconds, loop overhead included. Each step gets its index
// so it can cycle through a list. For example, 10000 steps in 25 ms give 2.5.
template <typename Step> double microseconds(int times, Step step)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < times; ++i)
        step(i);
    return clock.nsecsElapsed() / 1000.0 / times;
}

// qWaitFor runs the event loop while it waits, which lets the queued resolved signals arrive.
// After a minute the bench ends with status 1 instead of printing a partial time.
template <typename Done> void waitFor(Done done)
{
    if (!QTest::qWaitFor(done, 60000)) {
        std::fprintf(stderr, "answers missing after a minute\n");
        std::exit(1);
    }
}

// All answers to the keys, from announcing the first to receiving the last.
double resolveAll(const std::vector<FlowKey> &keys)
{
    // Each call builds its own resolver, so the time is that of flows it has never seen.
    FlowResolver resolver;
    std::size_t answers = 0;
    // Every resolved signal counts, whatever it names. The resolver is the context, so the
    // connection ends with it.
    QObject::connect(&resolver, &FlowResolver::resolved, &resolver, [&answers] { ++answers; });
    QElapsedTimer clock;
    clock.start();
    for (const FlowKey &key : keys)
        resolver.announce(key);
    waitFor([&] { return answers == keys.size(); });
    return clock.nsecsElapsed() / 1000.0 / keys.size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Defaults to 200 connections. A non-numeric argument reads as 0.
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = loopback;
    ::bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any);
    ::listen(listener, count);
    // `any` leaves the port at 0, so listening took a port the kernel chose, read back here.
    const quint16 serverPort = portOf(listener);
    std::vector<FlowKey> live;
    std::vector<int> fds;
    // Each connection adds two descriptors, the client's and the accepted one. All stay open until
    // the end, so every key names a live socket while it is measured.
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in server = any;
        server.sin_port = htons(serverPort);
        ::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server);
        fds.push_back(fd);
        // Accepting at once keeps the pending queue short. The key is seen from the client's side:
        // its own port locally, serverPort remotely, protocol 6 (TCP).
        fds.push_back(::accept(listener, nullptr, nullptr));
        live.push_back({loopback, loopback, portOf(fd), serverPort, 6});
    }

    SocketOwners owners;
    SocketOwners::Socket socket;
    const double found = microseconds(10000, [&](int i) {
        const FlowKey &k = live[i % live.size()];
        owners.find(k.protocol, k.localAddress, k.localPort, k.remoteAddress, k.remotePort, &socket);
    });
    // Local ports 1 to 1000 towards remote port 9; the printout reports these as the lookups that
    // find no socket.
    const double missing = microseconds(10000, [&](int i) {
        owners.find(6, loopback, static_cast<quint16>(1 + i % 1000), loopback, 9, &socket);
    });
    // Nothing sets stop, so each of the 20 scans runs to its end.
    std::atomic<bool> stop{false};
    std::size_t sockets = 0;
    const double scan = microseconds(20, [&](int) { sockets = ProcessSockets::scan(65536, stop).size(); });
    QElapsedTimer clock;
    clock.start();
    ProgramNames names;
    // The time covers building ProgramNames and naming the bench's own executable.
    const QString name = names.name(QCoreApplication::applicationFilePath());
    const double index = clock.nsecsElapsed() / 1000.0;

    const double first = resolveAll(live);
    // A resolver that has named the sockets once: one question to the kernel each.
    FlowResolver resolver;
    // This first round only warms the resolver up and is not timed.
    std::size_t answers = 0;
    QObject::connect(&resolver, &FlowResolver::resolved, &resolver, [&answers] { ++answers; });
    for (const FlowKey &key : live)
        resolver.announce(key);
    waitFor([&] { return answers == live.size(); });
    // Reset so the count holds only the timed rounds: 20 rounds of 200 flows must give 4000
    // answers.
    answers = 0;
    clock.restart();
    for (int round = 0; round < 20; ++round) {
        for (const FlowKey &key : live)
            resolver.announce(key);
    }
    waitFor([&] { return answers == 20 * live.size(); });
    const double again = clock.nsecsElapsed() / 1000.0 / (20 * live.size());

    // What the capture threads pay: flows without a header, so the thread answers them at once.
    double announce = 0;
    {
        FlowResolver quick;
        std::size_t answered = 0;
        QObject::connect(&quick, &FlowResolver::resolved, &quick, [&answered] { ++answered; });
        // Timing covers only the announce calls. Waiting afterwards keeps delivery out of the
        // figure and holds the block open until all 50000 answers came.
        announce = microseconds(50000, [&](int) { quick.announce(FlowKey{}); });
        waitFor([&] { return answered == 50000; });
    }

    std::printf("announce, on the capture's thread: %8.3f us\n", announce);
    std::printf("socket lookup, live TCP socket:    %8.1f us\n", found);
    std::printf("socket lookup, no socket:          %8.1f us\n", missing);
    std::printf("scan of /proc (%zu sockets of uid %u): %8.1f us\n", sockets, SocketOwners::ownUid(), scan);
    std::printf("desktop entries indexed, first name (\"%s\"): %8.1f us\n", qPrintable(name), index);
    std::printf("%d new flows in one batch, each:   %8.1f us\n", count, first);
    std::printf("flows announced again, each:       %8.1f us (%.0f%% of a new one)\n", again,
                100 * again / first);
    for (int fd : fds)
        ::close(fd);
    ::close(listener);
    return 0;
}
