/*
 * Starts the capture helper as a child process over a SOCK_SEQPACKET socket pair. The helper's end
 * becomes its standard input; this process keeps the other end. send and receive move whole
 * packets, one command or message each. finish closes this end and blocks until the helper has
 * been reaped, so a Connection must be finished once after start.
 */
#include "platform/CaptureHelper.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace CaptureHelper {
namespace {

// Process-wide; when non-empty, it overrides every lookup of the helper.
QString &programForTesting()
{
    static QString path;
    return path;
}

} // namespace

void setProgramForTesting(const QString &path)
{
    programForTesting() = path;
}

QString program()
{
    if (!programForTesting().isEmpty())
        return programForTesting();
    const QString here = QCoreApplication::applicationDirPath();
    const QString beside = here + QStringLiteral("/zepa-capture");
    // The build tree's layout is tried first; otherwise the path is resolved to libexec relative
    // to the program's folder, whether or not anything is there.
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QFileInfo(here + QStringLiteral("/../libexec/zepa-monitor/zepa-capture")).absoluteFilePath();
}

Connection start()
{
    int ends[2];
    // On failure the Connection keeps fd −1 and pid −1, which send, receive and finish all accept.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    const QByteArray path = QFile::encodeName(program());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper's end becomes its standard input; dup2 drops close-on-exec on the copy.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Signals this process ignores or blocks are no concern of the helper's.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char *argv[] = {const_cast<char *>("zepa-capture"), nullptr};
    // The helper starts with an empty environment.
    char *envp[] = {nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.constData(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return {};
    }
    return {ends[0], pid};
}

void finish(Connection *connection)
{
    if (connection->fd >= 0)
        ::close(connection->fd);
    if (connection->pid > 0) {
        // Retries when interrupted. This wait blocks until the helper exits after its input
        // closes.
        while (::waitpid(connection->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    *connection = Connection();
}

bool send(const Connection &connection, const QByteArray &command)
{
    // MSG_NOSIGNAL turns a gone helper into a failed send instead of SIGPIPE. A short send also
    // counts as failure.
    return connection.fd >= 0 &&
           ::send(connection.fd, command.constData(), size_t(command.size()), MSG_NOSIGNAL) == command.size();
}

QByteArray receive(const Connection &connection, int timeoutMs)
{
    if (connection.fd < 0)
        return {};
    pollfd pfd = {connection.fd, POLLIN, 0};
    int ready;
    // After an interruption, the wait restarts with the full timeout.
    while ((ready = ::poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return {};
    // With SOCK_SEQPACKET, a message longer than 4096 bytes is cut to 4096 and the rest is
    // discarded.
    QByteArray message(4096, Qt::Uninitialized);
    const ssize_t n = ::recv(connection.fd, message.data(), size_t(message.size()), 0);
    // Zero means the helper closed its end.
    if (n <= 0)
        return {};
    message.truncate(n);
    return message;
}

} // namespace CaptureHelper
