/*
 * Sets the process priority and ignores SIGPIPE, and turns termination signals into a Qt signal
 * through a socket pair: the handler writes one byte, and a QSocketNotifier on the read end calls
 * drain(), which emits received() on the event loop.
 */
#include "platform/Process.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Global because a signal handler gets no context pointer; both ends stay -1 until install() makes
// the pair.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    // write is async-signal-safe; its result is ignored, since a full buffer already holds bytes
    // that will wake the reader.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

namespace Process {

void raisePriority()
{
    ::setpriority(PRIO_PROCESS, 0, -5);
}

void ignoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace Process

bool TerminationSignals::install(TerminationSignals *receiver)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, receiver);
    connect(notifier, &QSocketNotifier::activated, receiver, &TerminationSignals::drain);
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    return true;
}

void TerminationSignals::drain()
{
    char buffer[16];
    // Reads up to 16 bytes, so several signals that arrive before one wake-up may yield a single
    // received().
    [[maybe_unused]] const auto got = ::read(signalPipe[0], buffer, sizeof buffer);
    emit received();
}
