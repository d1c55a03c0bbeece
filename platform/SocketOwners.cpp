#include "platform/SocketOwners.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

SocketOwners::~SocketOwners()
{
    close();
}

quint32 SocketOwners::ownUid()
{
    return ::getuid();
}

bool SocketOwners::open()
{
    if (m_fd >= 0)
        return true;
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (m_fd < 0)
        return false;
    // The kernel answers within the send; the time-out only guards against an answer that never comes.
    timeval timeout{0, 200 * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return true;
}

void SocketOwners::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool SocketOwners::find(int protocol, quint32 localAddress, quint16 localPort, quint32 remoteAddress,
                        quint16 remotePort, Socket *socket)
{
    if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || !open())
        return false;

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks the one socket up in its hash tables, as for a packet.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++m_sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = static_cast<quint8>(protocol);
    message.request.idiag_states = ~0u;
    inet_diag_sockid &id = message.request.id;
    // TCP takes the socket's own end as the source; UDP's lookup takes them the other way round, as a
    // received datagram names them, and so also finds a socket bound to the port without a peer.
    const bool tcp = protocol == IPPROTO_TCP;
    id.idiag_sport = htons(tcp ? localPort : remotePort);
    id.idiag_dport = htons(tcp ? remotePort : localPort);
    id.idiag_src[0] = tcp ? localAddress : remoteAddress;
    id.idiag_dst[0] = tcp ? remoteAddress : localAddress;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        close();
        return false;
    }

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t length = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0) {
            // A lost answer could still come and be taken for the next one's: start afresh.
            close();
            return false;
        }
        int left = static_cast<int>(length);
        // The kernel's own macros compare its unsigned lengths with the signed rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto *reply = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(reply, left);
             reply = NLMSG_NEXT(reply, left)) {
#pragma GCC diagnostic pop
            // Answers to earlier requests that came late are passed over.
            if (reply->nlmsg_seq != m_sequence)
                continue;
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(reply));
            if (found->idiag_inode == 0)
                return false;
            socket->inode = found->idiag_inode;
            socket->uid = found->idiag_uid;
            return true;
        }
    }
}

namespace ProcessSockets {

namespace {

// The start time from a process's stat file, read through the directory that holds the process: once
// open, it names that process, or none when it has ended, never another one with the same id.
bool startOf(int processDirectory, quint64 *start)
{
    const int fd = ::openat(processDirectory, "stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    // The command name in parentheses may hold anything, also spaces and parentheses.
    const char *field = std::strrchr(text, ')');
    if (!field)
        return false;
    // The state is the third field, the start time the 22nd.
    for (int i = 3; i <= 22; ++i) {
        field = std::strchr(field, ' ');
        if (!field)
            return false;
        ++field;
    }
    char *end = nullptr;
    *start = std::strtoull(field, &end, 10);
    return end != field;
}

// The executable's path, or the command name where the path cannot be read (another user's process).
QString executableIn(int processDirectory)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(processDirectory, "exe", target, sizeof target);
    if (length > 0 && length < static_cast<ssize_t>(sizeof target)) {
        QByteArray name(target, length);
        // A program updated while it runs.
        if (name.endsWith(" (deleted)"))
            name.chop(10);
        return QFile::decodeName(name);
    }
    const int fd = ::openat(processDirectory, "comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char comm[64];
    const ssize_t read = ::read(fd, comm, sizeof comm);
    ::close(fd);
    if (read <= 0)
        return {};
    return QFile::decodeName(QByteArray(comm, read).trimmed());
}

} // namespace

std::unordered_map<quint64, Process> scan(std::size_t limit, const std::atomic<bool> &stop)
{
    std::unordered_map<quint64, Process> sockets;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return sockets;
    const uid_t uid = ::getuid();
    const int self = ::getpid();
    std::vector<quint64> found;
    while (const dirent *process = ::readdir(proc)) {
        if (stop.load(std::memory_order_relaxed) || sockets.size() >= limit)
            break;
        if (process->d_name[0] < '0' || process->d_name[0] > '9')
            continue;
        const int pid = std::atoi(process->d_name);
        // Another user's /proc/PID/fd cannot be read anyway; stat is the cheap way to pass it over.
        struct stat status;
        if (::fstatat(::dirfd(proc), process->d_name, &status, 0) != 0 ||
            (status.st_uid != uid && pid != self))
            continue;
        const int processDirectory =
            ::openat(::dirfd(proc), process->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (processDirectory < 0)
            continue;
        const int fdDirectory = ::openat(processDirectory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *files = fdDirectory < 0 ? nullptr : ::fdopendir(fdDirectory);
        if (!files) {
            if (fdDirectory >= 0)
                ::close(fdDirectory);
            ::close(processDirectory);
            continue;
        }
        found.clear();
        while (const dirent *file = ::readdir(files)) {
            if (file->d_name[0] == '.')
                continue;
            char link[64];
            const ssize_t length = ::readlinkat(::dirfd(files), file->d_name, link, sizeof link - 1);
            if (length < 10 || std::memcmp(link, "socket:[", 8) != 0)
                continue;
            link[length] = '\0';
            char *end = nullptr;
            const unsigned long long inode = std::strtoull(link + 8, &end, 10);
            if (*end != ']' || inode == 0)
                continue;
            found.push_back(inode);
            if (sockets.size() + found.size() >= limit)
                break;
        }
        ::closedir(files);
        // Read after the sockets: a process that ended meanwhile has no start time to give.
        Process holder{pid, 0};
        if (!found.empty() && startOf(processDirectory, &holder.start)) {
            for (const quint64 inode : found)
                sockets.emplace(inode, holder);
        }
        ::close(processDirectory);
    }
    ::closedir(proc);
    return sockets;
}

QString executable(const Process &process)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", process.pid);
    const int directory = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return {};
    quint64 start = 0;
    QString name;
    if (startOf(directory, &start) && start == process.start)
        name = executableIn(directory);
    ::close(directory);
    return name;
}

} // namespace ProcessSockets
