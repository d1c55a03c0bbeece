#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The capture helper (capture/), the only program of ours with the right to capture: started on a socket
// pair whose other end this process keeps.
namespace CaptureHelper {

struct Connection
{
    // This process's end (SOCK_SEQPACKET, close-on-exec); -1 when the helper could not be started.
    int fd = -1;
    pid_t pid = -1;
    bool running() const { return fd >= 0; }
};

// Beside the program in the build tree, under libexec where it is installed.
QString program();
// Component tests run from their own folders.
void setProgramForTesting(const QString &path);

Connection start();
// Closes this end, which ends the helper, and reaps it.
void finish(Connection *connection);
// One command; false when the helper is gone.
bool send(const Connection &connection, const QByteArray &command);
// The next message, waiting at most timeoutMs (-1: no limit); empty when none came or the helper is gone.
QByteArray receive(const Connection &connection, int timeoutMs);

} // namespace CaptureHelper
