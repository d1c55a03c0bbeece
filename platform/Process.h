#pragma once

#include <QObject>

// The process's own settings and the signals that end it.
namespace Process {

// A slightly higher priority (nice -5) where the system allows it; best effort.
void raisePriority();
// A peer that closes a connection early must end an exchange, not the program.
void ignoreBrokenPipes();

} // namespace Process

// SIGTERM, SIGINT and SIGHUP as a Qt signal on the thread that installed them (a self-pipe: a signal
// handler may only write a byte).
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    // False when the pipe could not be made; the signals then keep their default action.
    static bool install(TerminationSignals *receiver);

signals:
    void received();

private:
    void drain();
};
