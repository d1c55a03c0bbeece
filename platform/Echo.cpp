/*
 * Sends one ICMP echo to an IPv4 address and reports whether a reply arrived in time. Tests may
 * install a fake that replaces everything else. It uses an unprivileged datagram ICMP socket; when
 * the kernel refuses one for lack of permission, the capture helper is asked instead. The request
 * is 8 bytes carrying a sequence number and checksum. Replies from other addresses or with other
 * sequences are skipped until the deadline.
 */
#include "platform/Echo.h"

#include "platform/CaptureHelper.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Echo {
namespace {

std::function<bool(const char *)> &fakeProbe()
{
    static std::function<bool(const char *)> fn;
    return fn;
}

// The internet checksum: big-endian 16-bit words summed with end-around carry, then inverted. For
// {8,0,0,0,0,0,0,1} the sum is 0x0801, giving 0xF7FE. The checksum bytes must be zero while it is
// computed.
quint16 checksum(const unsigned char *data, size_t size)
{
    quint32 sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += quint32(data[i]) << 8 | data[i + 1];
    if (size & 1)
        sum += quint32(data[size - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<quint16>(~sum);
}

// Closes the socket on every return path of probe.
struct Socket
{
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool probeThroughHelper(const char *host, int timeoutMs)
{
    // If the helper could not start, send fails and finish has nothing to close or reap.
    CaptureHelper::Connection helper = CaptureHelper::start();
    bool answered = false;
    // The helper's start and its own wait come on top of the echo's time.
    if (CaptureHelper::send(helper, QByteArray("echo ") + host))
        answered = CaptureHelper::receive(helper, timeoutMs + 900) == "echo 1";
    CaptureHelper::finish(&helper);
    return answered;
}

} // namespace

void setProbeForTesting(std::function<bool(const char *)> fake)
{
    fakeProbe() = std::move(fake);
}

bool probe(const char *host, int timeoutMs)
{
    if (fakeProbe())
        return fakeProbe()(host);

    sockaddr_in target = {};
    target.sin_family = AF_INET;
    // Only a dotted IPv4 literal is accepted; a host name returns false.
    if (::inet_pton(AF_INET, host, &target.sin_addr) != 1)
        return false;

    // A ping socket where net.ipv4.ping_group_range admits this user; otherwise the capture helper, which
    // holds the right to a raw socket, asks on our behalf.
    Socket sock;
    sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sock.fd < 0)
        return errno == EACCES || errno == EPERM ? probeThroughHelper(host, timeoutMs) : false;
    const int ttl = 255;
    ::setsockopt(sock.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (::connect(sock.fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0)
        return false;

    // Shared by all probes and wrapping after 65535, so each request carries a new sequence
    // number.
    static quint16 sequence = 0;
    const quint16 seq = ++sequence;
    // The kernel sets the identifier of a ping socket.
    unsigned char request[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0};
    // The sequence number is stored big-endian in bytes 6–7.
    request[6] = seq >> 8;
    request[7] = seq & 0xff;
    const quint16 sum = checksum(request, sizeof request);
    request[2] = sum >> 8;
    request[3] = sum & 0xff;

    if (::sendto(sock.fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&target), sizeof target) <
        0)
        return false;

    using Clock = std::chrono::steady_clock;
    // A single deadline covers all replies, so skipped packets do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd pfd = {sock.fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, int(left));
        // An interrupted poll goes round again with the time that is left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        unsigned char reply[1500];
        sockaddr_in from = {};
        socklen_t fromSize = sizeof from;
        const ssize_t n =
            ::recvfrom(sock.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (n < 0)
            continue;
        if (from.sin_addr.s_addr != target.sin_addr.s_addr)
            continue;
        // A datagram ICMP socket delivers replies without the IP header, so the ICMP header starts
        // at byte 0.
        const unsigned char *icmp = reply;
        // Code must be 0, and 8 bytes are needed to read the sequence number.
        if (n < 8 || icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0)
            continue;
        // The kernel rewrites the identifier of a ping socket; the sequence still marks our request.
        if (quint16(icmp[6] << 8 | icmp[7]) == seq)
            return true;
    }
}

} // namespace Echo
