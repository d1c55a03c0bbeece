#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <unordered_map>

// The kernel's socket diagnostics: which socket carries an IPv4 flow, and which user owns it. One
// netlink socket, opened on first use; not thread-safe, one owner thread.
class SocketOwners
{
public:
    struct Socket
    {
        quint64 inode = 0;
        quint32 uid = 0;
    };

    SocketOwners() = default;
    ~SocketOwners();
    SocketOwners(const SocketOwners &) = delete;
    SocketOwners &operator=(const SocketOwners &) = delete;

    // The live socket of a TCP (6) or UDP (17) flow, addresses in network byte order, ports in host
    // order. A UDP socket bound to the local port without a peer counts, and so does a listening TCP
    // socket for a connection it no longer holds. False when none lives, when it is in TIME_WAIT (no
    // socket file any more), or when the kernel cannot be asked.
    bool find(int protocol, quint32 localAddress, quint16 localPort, quint32 remoteAddress,
              quint16 remotePort, Socket *socket);

    // The user this program runs as.
    static quint32 ownUid();

private:
    bool open();
    void close();

    int m_fd = -1;
    quint32 m_sequence = 0;
};

// The sockets of this user's own processes, as /proc shows them.
namespace ProcessSockets {

// A process as one scan saw it: its id may belong to another process later, its start time not.
struct Process
{
    int pid = 0;
    quint64 start = 0; // clock ticks after boot
};

// Socket inode -> a process holding it, over the processes of this user and this process itself (it
// may not be dumpable); at most `limit` sockets. Ends early with what it has when `stop` is set.
std::unordered_map<quint64, Process> scan(std::size_t limit, const std::atomic<bool> &stop);

// A process's executable: its path, or its command name where the path cannot be read; empty when the
// process is gone, also when its id now names another process.
QString executable(const Process &process);

} // namespace ProcessSockets
