// zepa-capture: the one file of ZEPA-Monitor with a capability (cap_net_raw). The program itself is a Qt
// GUI, and Qt loads plugins from paths its user names, so it holds none: it starts this helper on a
// socket pair and gets back byte sums, never packets. The helper trusts nothing it is given: it clears
// its environment, closes what it inherited, keeps no capability but cap_net_raw, takes no arguments,
// finds the campus adapter and builds the filters itself, and refuses every other command.
#include "campus/Campus.h"
#include "capture/Commands.h"
#include "capture/Counter.h"
#include "traffic/CaptureProtocol.h"
#include "traffic/Flows.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Parent = 0;
// The Ethernet and IPv4 headers and the ports after them: libpcap filters the packets already in the
// ring again in user space, which needs the addresses, and the flows need the ports.
constexpr int SnapshotLength = 38;
constexpr int ReadTimeoutMs = 500;
// 10 blocks of 256 KiB, 2,047 packets each: the helper never waits for the program, so the ring only
// has to cover the helper's own pauses.
constexpr int RingBytes = 10 * 256 * 1024;
constexpr auto DrainAfter = std::chrono::milliseconds(ReadTimeoutMs + 50);
// Under heavy traffic the ring hands over a full block every few milliseconds, and each message wakes
// two of the program's threads: while wake-ups bring full blocks, what was counted goes at most every
// second, or sooner once this many bytes wait, which bounds what a kill of the helper loses. A block
// the ring handed over at its time-out, not full, says the traffic slowed or ended: what waits goes at
// once, so the count still settles one time-out after the traffic, and a few packets (a login's) reach
// the program as soon as before. A timer sends what waits should no block come at all.
constexpr auto SendSpacing = std::chrono::milliseconds(2 * ReadTimeoutMs);
constexpr auto SendLatest = SendSpacing + std::chrono::milliseconds(ReadTimeoutMs);
constexpr std::uint64_t SendBytes = 16 * 1000 * 1000;
// A full ring block: one of 256 KiB takes 2,047 packets of this snapshot length.
constexpr int HeavyWakeUp = 2047;
constexpr auto EchoWait = std::chrono::milliseconds(100);
constexpr auto EchoSpacing = std::chrono::milliseconds(100);
// ICMP_FILTER of <linux/icmp.h>, whose structs clash with the C library's.
constexpr int IcmpFilter = 1;

void refuseToRun(const char *why)
{
    std::fprintf(stderr, "zepa-capture: %s\n", why);
    std::exit(2);
}

// Keeps only cap_net_raw, for good: not inheritable, not regained through an exec.
void keepOnlyRawSockets()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        refuseToRun("Rechte nicht lesbar");
    const std::uint32_t raw = 1u << CAP_NET_RAW;
    data[0].permitted &= raw;
    data[0].effective &= raw;
    data[0].inheritable = 0;
    data[1] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        refuseToRun("Rechte nicht einschränkbar");
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if (cap != CAP_NET_RAW)
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

void harden(int argc)
{
    // What the caller left: only the socket to the parent and the standard outputs stay.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        refuseToRun("geerbte Dateien nicht schließbar");
    if (argc > 1)
        refuseToRun("nimmt keine Argumente; ZEPA-Monitor startet es selbst");
    // Started again without it, so that nothing of it is left, not even where the kernel put it (the
    // program starts the helper so).
    if (environ && *environ) {
        char *const arguments[] = {const_cast<char *>("zepa-capture"), nullptr};
        char *const none[] = {nullptr};
        execve("/proc/self/exe", arguments, none);
        refuseToRun("nicht ohne Umgebung neu startbar");
    }
    umask(077);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A parent that dies ends the helper; the socket's end says the same, should the signal be lost
    // (the parent died before this line).
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    std::signal(SIGPIPE, SIG_IGN);
    keepOnlyRawSockets();
    int type = 0;
    socklen_t size = sizeof type;
    sockaddr_storage address = {};
    socklen_t addressSize = sizeof address;
    if (getsockopt(Parent, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET ||
        getsockname(Parent, reinterpret_cast<sockaddr *>(&address), &addressSize) != 0 ||
        address.ss_family != AF_UNIX)
        refuseToRun("nur von ZEPA-Monitor zu starten (erwartet dessen Socket als Standardeingabe)");
}

bool sendLine(const std::string &line, bool wait = true)
{
    return send(Parent, line.data(), line.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT)) ==
           ssize_t(line.size());
}

std::string dotted(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in = {};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// The device that holds `address` as one of its IPv4 addresses; empty when none does.
std::string adapterHolding(std::uint32_t address)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errbuf) == -1)
        return {};
    std::string found;
    for (pcap_if_t *d = devices; d && found.empty(); d = d->next) {
        for (pcap_addr_t *a = d->addresses; a; a = a->next) {
            if (a->addr && a->addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in *>(a->addr)->sin_addr.s_addr == address) {
                found = d->name;
                break;
            }
        }
    }
    pcap_freealldevs(devices);
    return found;
}

struct Source
{
    pcap_t *handle = nullptr;
    int fd = -1;
    int linkType = 0;
    std::string device;
    std::uint32_t address = 0;
    Clock::time_point drainAt;
};

class Helper : public FrameCounter
{
public:
    ~Helper()
    {
        closeSource(m_current);
        closeSource(m_old);
    }
    int run();

private:
    void command(const char *data, std::size_t size);
    void open(int direction, std::uint32_t address);
    // The packets read, or -1 when the capture failed.
    int read(Source &source);
    void closeSource(Source &source);
    void drain(Source &source);
    void batchCounted(std::uint64_t bytes, const FlowBatch &flows) override;
    void flowAdded(const FlowKey &key) override;
    void merge(const FlowKey &key, std::uint64_t bytes);
    bool sendWaiting(bool wait);
    bool sendDue(Clock::time_point now) const
    {
        return m_waiting && (!m_heavy || m_waitingBytes >= SendBytes || now - m_sentAt >= SendSpacing);
    }
    std::uint64_t drops();
    void echo(std::uint32_t host);

    bool m_stopping = false;
    Source m_current;
    Source m_old;
    // What the program has not taken yet, merged: it may stop for as long as it likes.
    std::uint64_t m_waitingBytes = 0;
    std::unordered_map<FlowKey, std::uint64_t, FlowKeyHash> m_waitingFlows;
    bool m_waiting = false;
    Clock::time_point m_sentAt;
    // The last wake-up read at least HeavyWakeUp packets.
    bool m_heavy = false;
    // The kernel's drops since the helper started.
    std::uint64_t m_drops = 0;
    std::unordered_set<FlowKey, FlowKeyHash> m_announced;
    Clock::time_point m_announcedSince;
    Clock::time_point m_lastEcho;
    std::uint16_t m_echoSequence = 0;
    std::vector<char> m_message = std::vector<char>(CaptureProtocol::MaxMessage);
};

// The ring's drops since the last reading, which the kernel then zeroes. Read from the socket itself:
// pcap_stats also reads the interface's counters from several files of /sys, at each batch.
std::uint64_t takeDrops(const Source &source)
{
    tpacket_stats stats = {};
    socklen_t size = sizeof stats;
    if (source.fd < 0 || getsockopt(source.fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0)
        return 0;
    return stats.tp_drops;
}

void Helper::closeSource(Source &source)
{
    if (!source.handle)
        return;
    m_drops += takeDrops(source);
    pcap_close(source.handle);
    source = Source();
}

std::uint64_t Helper::drops()
{
    for (const Source *source : {&m_current, &m_old})
        m_drops += takeDrops(*source);
    return m_drops;
}

void Helper::open(int direction, std::uint32_t address)
{
    if (m_current.handle && direction != this->direction()) {
        sendLine("refused: this helper counts the other direction");
        return;
    }
    const std::string device = adapterHolding(address);
    if (device.empty()) {
        sendLine("failed adapter: no interface holds " + dotted(address));
        return;
    }
    if (m_current.handle && m_current.address == address && m_current.device == device) {
        sendLine("opened " + device);
        return;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_create(device.c_str(), errbuf);
    if (!handle) {
        sendLine("failed open");
        return;
    }
    int activated = 0;
    if (pcap_set_snaplen(handle, SnapshotLength) != 0 || pcap_set_promisc(handle, 1) != 0 ||
        pcap_set_timeout(handle, ReadTimeoutMs) != 0 || pcap_set_buffer_size(handle, RingBytes) != 0 ||
        (activated = pcap_activate(handle)) < 0) {
        pcap_close(handle);
        sendLine(activated == PCAP_ERROR_PERM_DENIED ? "failed rights" : "failed open");
        return;
    }
    bpf_program program = {};
    const std::string filter = captureFilter(direction, address, Campus::CampusNetPrefix);
    if (pcap_compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
        pcap_close(handle);
        sendLine("failed filter");
        return;
    }
    const int set = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (set < 0 || pcap_setnonblock(handle, 1, errbuf) != 0) {
        pcap_close(handle);
        sendLine("failed filter");
        return;
    }
    // A roam: the new capture runs before the old one is drained; their filters name different
    // addresses, so nothing is counted twice and nothing sent to the new address is missed.
    if (m_old.handle)
        drain(m_old);
    if (m_current.handle) {
        m_old = m_current;
        m_old.drainAt = Clock::now() + DrainAfter;
    }
    setDirection(direction);
    m_current = Source();
    m_current.handle = handle;
    m_current.fd = pcap_get_selectable_fd(handle);
    m_current.linkType = pcap_datalink(handle);
    m_current.device = device;
    m_current.address = address;
    sendLine("opened " + device);
}

void Helper::drain(Source &source)
{
    // The ring hands a partly filled block over only after its time-out: the caller waited for it.
    read(source);
    closeSource(source);
}

int Helper::read(Source &source)
{
    struct Context
    {
        Helper *helper;
        int linkType;
    } context = {this, source.linkType};
    const int result = pcap_dispatch(
        source.handle, -1,
        [](u_char *user, const pcap_pkthdr *header, const u_char *frame) {
            auto *c = reinterpret_cast<Context *>(user);
            c->helper->count(header->len, frame, header->caplen, c->linkType);
        },
        reinterpret_cast<u_char *>(&context));
    return result;
}

void Helper::flowAdded(const FlowKey &key)
{
    const auto now = Clock::now();
    if (now - m_announcedSince > std::chrono::seconds(60) || m_announced.size() >= 4096) {
        m_announced.clear();
        m_announcedSince = now;
    }
    if (!m_announced.insert(key).second)
        return;
    CaptureProtocol::FlowAnnouncement announcement = {};
    announcement.tag = CaptureProtocol::FlowTag;
    announcement.flow = {
        key.localAddress, key.remoteAddress, key.localPort, key.remotePort, key.protocol, {}, 0};
    // Only worth something while the flow lives: dropped when the program is not reading.
    send(Parent, &announcement, sizeof announcement, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Helper::merge(const FlowKey &key, std::uint64_t bytes)
{
    auto found = m_waitingFlows.find(key);
    if (found != m_waitingFlows.end()) {
        found->second += bytes;
        return;
    }
    // Bounded, whatever a flood of new flows brings: the rest goes to the flow of unknown owner.
    if (m_waitingFlows.size() >= CaptureProtocol::MaxFlows - 1)
        m_waitingFlows[FlowKey()] += bytes;
    else
        m_waitingFlows.emplace(key, bytes);
}

void Helper::batchCounted(std::uint64_t bytes, const FlowBatch &flows)
{
    // Never a wait for the program: what it has not taken is merged with what waits, in order, and sent
    // once the ring has been read as far as it goes and a message is due (see run()), so the program's
    // hand-overs follow neither the packets nor every wake-up.
    m_waitingBytes += bytes;
    for (const FlowBytes &flow : flows)
        merge(flow.key, flow.bytes);
    m_waiting = true;
}

bool Helper::sendWaiting(bool wait)
{
    if (!m_waiting)
        return true;
    auto *header = reinterpret_cast<CaptureProtocol::BatchHeader *>(m_message.data());
    *header = {};
    header->tag = CaptureProtocol::BatchTag;
    header->bytes = m_waitingBytes;
    header->drops = drops();
    auto *flows = reinterpret_cast<CaptureProtocol::FlowRecord *>(header + 1);
    std::uint32_t n = 0;
    for (const auto &[key, bytes] : m_waitingFlows)
        flows[n++] = {
            key.localAddress, key.remoteAddress, key.localPort, key.remotePort, key.protocol, {}, bytes};
    header->flowCount = n;
    const std::size_t size = sizeof *header + n * sizeof *flows;
    const ssize_t sent = send(Parent, m_message.data(), size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (sent != ssize_t(size))
        return false;
    m_waitingBytes = 0;
    m_waitingFlows.clear();
    m_waiting = false;
    m_sentAt = Clock::now();
    return true;
}

std::uint16_t checksum(const unsigned char *data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(data[i]) << 8 | data[i + 1];
    if (size & 1)
        sum += std::uint32_t(data[size - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void Helper::echo(std::uint32_t host)
{
    // No faster than the program's checks need, however often it is asked.
    const auto since = Clock::now() - m_lastEcho;
    if (since < EchoSpacing)
        usleep(
            useconds_t(std::chrono::duration_cast<std::chrono::microseconds>(EchoSpacing - since).count()));
    m_lastEcho = Clock::now();
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        sendLine(errno == EPERM ? "echo failed rights" : "echo 0");
        return;
    }
    // Only echo replies reach this socket.
    const std::uint32_t onlyReplies = ~(1u << ICMP_ECHOREPLY);
    setsockopt(fd, SOL_RAW, IcmpFilter, &onlyReplies, sizeof onlyReplies);
    const int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = host;
    const std::uint16_t sequence = ++m_echoSequence;
    const std::uint16_t ident = static_cast<std::uint16_t>(getpid());
    unsigned char request[8] = {ICMP_ECHO,
                                0,
                                0,
                                0,
                                std::uint8_t(ident >> 8),
                                std::uint8_t(ident & 0xff),
                                std::uint8_t(sequence >> 8),
                                std::uint8_t(sequence & 0xff)};
    const std::uint16_t sum = checksum(request, sizeof request);
    request[2] = std::uint8_t(sum >> 8);
    request[3] = std::uint8_t(sum & 0xff);
    bool answered = false;
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&target), sizeof target) ==
        ssize_t(sizeof request)) {
        const auto deadline = Clock::now() + EchoWait;
        while (!answered) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, int(left.count())) <= 0)
                continue;
            unsigned char reply[1500];
            sockaddr_in from = {};
            socklen_t fromSize = sizeof from;
            const ssize_t n =
                recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
            if (n < 20 || from.sin_addr.s_addr != host)
                continue;
            const int headerSize = (reply[0] & 0x0f) * 4;
            if (n < headerSize + 8)
                continue;
            const unsigned char *icmp = reply + headerSize;
            answered = icmp[0] == ICMP_ECHOREPLY && icmp[1] == 0 && (icmp[4] << 8 | icmp[5]) == ident &&
                       (icmp[6] << 8 | icmp[7]) == sequence;
        }
    }
    close(fd);
    sendLine(answered ? "echo 1" : "echo 0");
}

void Helper::command(const char *data, std::size_t size)
{
    CaptureCommand command;
    if (const char *refusal = parseCaptureCommand(data, size, Campus::CampusReferenceHost, &command)) {
        sendLine(refusal);
        return;
    }
    switch (command.kind) {
    case CaptureCommand::Open:
        if (!m_stopping)
            open(command.direction, command.address);
        break;
    case CaptureCommand::Flows:
        keepFlows();
        sendLine("flows");
        break;
    case CaptureCommand::Stop:
        if (!m_stopping && m_current.handle)
            m_current.drainAt = Clock::now() + DrainAfter;
        m_stopping = true;
        break;
    case CaptureCommand::Echo:
        echo(command.address);
        break;
    }
}

int Helper::run()
{
    char message[128];
    for (;;) {
        if (m_stopping && !m_current.handle && !m_old.handle) {
            batch();
            // The program waits for these: they go however long it takes.
            sendWaiting(true);
            sendLine("stopped");
            return 0;
        }
        const auto now = Clock::now();
        const bool due = sendDue(now);
        pollfd fds[3] = {{Parent, short(POLLIN | (due ? POLLOUT : 0)), 0},
                         {m_current.fd, POLLIN, 0},
                         {m_old.fd, POLLIN, 0}};
        int timeout = -1;
        const auto until = [&timeout, now](Clock::time_point at) {
            const int left = int(std::max<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1, 0));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        };
        for (Source *source : {&m_old, m_stopping ? &m_current : nullptr}) {
            if (source && source->handle)
                until(source->drainAt);
        }
        if (m_waiting && !due)
            until(m_sentAt + SendLatest);
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
            return 1;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(Parent, message, sizeof message, MSG_DONTWAIT);
            // The parent is gone: nobody is left to count for.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return 0;
            if (n > 0)
                command(message, std::size_t(n));
        }
        if (fds[0].revents & POLLOUT)
            sendWaiting(false);
        int packets = 0;
        if (m_current.handle && (fds[1].revents & (POLLIN | POLLERR))) {
            packets = read(m_current);
            if (packets < 0) {
                // An interface gone over suspend, a replugged cable: the program asks again.
                batch();
                closeSource(m_current);
                sendLine("lost");
            }
        }
        if (m_old.handle && (fds[2].revents & POLLIN))
            packets = std::max(packets, 0) + std::max(read(m_old), 0);
        m_heavy = packets >= HeavyWakeUp;
        const auto later = Clock::now();
        if (!(fds[0].revents & POLLOUT) && sendDue(later))
            sendWaiting(false);
        if (m_old.handle && later >= m_old.drainAt)
            drain(m_old);
        if (m_stopping && m_current.handle && later >= m_current.drainAt)
            drain(m_current);
    }
}

} // namespace

int main(int argc, char **argv)
{
    (void)argv;
    harden(argc);
    return Helper().run();
}
