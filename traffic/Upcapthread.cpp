#include "traffic/Upcapthread.h"

#include "campus/Campus.h"

#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

namespace {

// Calls visit(device, address) for every 10.0.x.x IPv4 address in the capture library's order of
// devices and addresses, until it returns true. False when the listing fails or no visit returned true.
template <typename Visit> bool forEachCampusAddress(Visit visit)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errbuf) == -1)
        return false;
    bool done = false;
    for (pcap_if_t *d = devices; d && !done; d = d->next) {
        for (pcap_addr_t *a = d->addresses; a && !done; a = a->next) {
            if (!a->addr || a->addr->sa_family != AF_INET)
                continue;
            const auto *in = reinterpret_cast<const sockaddr_in *>(a->addr);
            const auto *octets = reinterpret_cast<const unsigned char *>(&in->sin_addr.s_addr);
            if (octets[0] == 10 && octets[1] == 0)
                done = visit(d, a);
        }
    }
    pcap_freealldevs(devices);
    return done;
}

QByteArray dottedAddress(const sockaddr *address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    return QByteArray(text);
}

} // namespace

bool FindCampusAdapter(QByteArray *device, QByteArray *localIp, quint32 *netmask)
{
    return forEachCampusAddress([&](const pcap_if_t *d, const pcap_addr_t *a) {
        if (device)
            *device = QByteArray(d->name);
        if (localIp)
            *localIp = dottedAddress(a->addr);
        if (netmask) {
            *netmask = PCAP_NETMASK_UNKNOWN;
            if (a->netmask && a->netmask->sa_family == AF_INET)
                *netmask = reinterpret_cast<const sockaddr_in *>(a->netmask)->sin_addr.s_addr;
        }
        return true;
    });
}

bool CampusAdapterHolds(const QByteArray &device, const QByteArray &localIp)
{
    return forEachCampusAddress([&](const pcap_if_t *d, const pcap_addr_t *a) {
        return device == d->name && localIp == dottedAddress(a->addr);
    });
}

QByteArray downloadFilter(const QByteArray &localIp)
{
    return "ip dst host " + localIp + " and not src net ( " + QByteArray(Campus::CampusNetPrefix) +
           " or 10.0 )";
}

QByteArray uploadFilter(const QByteArray &localIp)
{
    return "ip src host " + localIp + " and not dst net ( " + QByteArray(Campus::CampusNetPrefix) +
           " or 10.0 )";
}

namespace {

std::atomic<int> reopenIntervalMs{TPcapThread::ReopenIntervalMs};
std::atomic<int> lostNoticeMs{TPcapThread::LostNoticeMs};
std::function<void(TPcapThread *)> beforeReopen;

} // namespace

void TPcapThread::setReopenTimesForTesting(int intervalMs, int noticeMs)
{
    reopenIntervalMs = intervalMs;
    lostNoticeMs = noticeMs;
}

void TPcapThread::setBeforeReopenForTesting(std::function<void(TPcapThread *)> hook)
{
    beforeReopen = std::move(hook);
}

TPcapThread::TPcapThread(bool createSuspended, const QByteArray &device, const QByteArray &filter,
                         quint32 netmask, int direction)
    : m_device(device), m_filter(filter), m_netmask(netmask)
{
    m_isFile = device.startsWith("file://");
    if (!Open()) {
        OpenFailed = true;
        return;
    }
    Direction = direction;
    if (!createSuspended)
        start();
}

bool TPcapThread::Open()
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = nullptr;
    if (m_isFile) {
        handle = pcap_open_offline(m_device.mid(7).constData(), errbuf);
    } else {
        handle = pcap_create(m_device.constData(), errbuf);
        // At least 34 bytes: the filter reads the addresses of packets already in the ring again.
        // The ring's size: see RingBytes.
        if (handle && (pcap_set_snaplen(handle, SnapshotLength) != 0 || pcap_set_promisc(handle, 1) != 0 ||
                       pcap_set_timeout(handle, ReadTimeoutMs) != 0 ||
                       pcap_set_buffer_size(handle, RingBytes) != 0 || pcap_activate(handle) < 0)) {
            pcap_close(handle);
            handle = nullptr;
        }
    }
    if (!handle)
        return false;
    bpf_program program = {};
    if (pcap_compile(handle, &program, m_filter.constData(), 1, m_netmask) < 0) {
        pcap_close(handle);
        return false;
    }
    const int set = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (set < 0) {
        pcap_close(handle);
        return false;
    }
    std::lock_guard lock(m_handleLock);
    PcapHandle = handle;
    m_linkType = pcap_datalink(handle);
    return true;
}

TPcapThread::~TPcapThread()
{
    if (isRunning()) {
        Stop();
        wait();
    }
    if (PcapHandle)
        pcap_close(PcapHandle);
}

void TPcapThread::Stop()
{
    m_stopRequested = true;
    requestInterruption();
    std::lock_guard lock(m_handleLock);
    if (PcapHandle)
        pcap_breakloop(PcapHandle);
}

void TPcapThread::attributeFlows(std::function<void(const FlowKey &)> announce)
{
    m_announce = std::move(announce);
}

void TPcapThread::ReportTraffic()
{
    m_flows.takeInto(&m_batch);
    // Synchronous through the receiver's blocking queued connection: the thread waits until the GUI
    // thread has counted the batch.
    emit trafficCounted(PendingBytes, Direction, m_batch);
}

namespace {

// A plain IPv4 frame over Ethernet, no options, not a later fragment: its flow is in bytes 23 and 26-37.
bool plainFrame(const unsigned char *frame, quint32 capturedLength)
{
    return capturedLength >= 38 && frame[12] == 0x08 && frame[13] == 0x00 && frame[14] == 0x45 &&
           (frame[20] & 0x1f) == 0 && frame[21] == 0;
}

} // namespace

void TPcapThread::addFlow(const unsigned char *frame, quint32 capturedLength, quint32 bytes)
{
    // Most packets continue the flow of the one before: the same bytes name it, without reading it again.
    if (m_lastPlain && plainFrame(frame, capturedLength) && frame[23] == m_lastFlow[0] &&
        std::memcmp(frame + 26, m_lastFlow + 1, 12) == 0 && m_flows.addToLast(bytes))
        return;
    m_lastPlain = m_linkType == 1 && plainFrame(frame, capturedLength);
    if (m_lastPlain) {
        m_lastFlow[0] = frame[23];
        std::memcpy(m_lastFlow + 1, frame + 26, 12);
    }
    FlowKey key;
    readFlow(frame, capturedLength, m_linkType, Direction, &key);
    bool added = false;
    if (!m_flows.add(key, bytes, &added)) {
        // More flows than a hand-over holds: the batch goes first, so every byte keeps its flow.
        ReportTraffic();
        PendingBytes = 0;
        m_flows.add(key, bytes, &added);
    }
    if (!added || !key.readable())
        return;
    constexpr auto AnnounceAgain = std::chrono::seconds(60);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_announcedSince > AnnounceAgain || m_announced.size() >= 4096) {
        m_announced.clear();
        m_announcedSince = now;
    }
    if (m_announced.insert(key).second)
        m_announce(key);
}

void TPcapThread::Count(quint32 wireLength, const unsigned char *frame, quint32 capturedLength)
{
    // The Ethernet header is not counted; a runt frame adds nothing.
    if (wireLength > 14) {
        const quint32 bytes = wireLength - 14;
        // A record of a damaged capture file can claim almost 4 GiB: the batch goes first, so that the
        // sum cannot wrap around and lose what was pending.
        if (bytes > std::numeric_limits<quint32>::max() - PendingBytes) {
            ReportTraffic();
            PendingBytes = 0;
        }
        // The flow first: a full table hands the batch over without these bytes.
        if (m_announce)
            addFlow(frame, capturedLength, bytes);
        PendingBytes += bytes;
    }
    if (PendingBytes >= BatchBytes) {
        ReportTraffic();
        PendingBytes = 0;
    }
}

void TPcapThread::drainAfterStop()
{
    // The ring hands a partly filled block over only after its time-out; wait for it, then take what
    // is there without blocking.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    QThread::msleep(ReadTimeoutMs + 50);
    if (pcap_setnonblock(PcapHandle, 1, errbuf) != 0)
        return;
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    // A break that the capture loop did not take is reported once more here; the packets come after it.
    bool breakSeen = false;
    for (;;) {
        const int result = pcap_next_ex(PcapHandle, &header, &data);
        if (result == 1)
            Count(header->len, data, header->caplen);
        else if (result == PCAP_ERROR_BREAK && !breakSeen)
            breakSeen = true;
        else
            break;
    }
}

int TPcapThread::capture()
{
    for (;;) {
        // A stop that came while the capture was being reopened found no handle to break: without this
        // the read below would wait for the next packet, which may never come.
        if (m_stopRequested)
            return PCAP_ERROR_BREAK;
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        const int result = pcap_next_ex(PcapHandle, &header, &data);
        if (result < 0)
            return result;
        if (m_stopRequested) {
            // Counted all the same: the count has to match the kernel's to the byte.
            if (result == 1)
                Count(header->len, data, header->caplen);
            return PCAP_ERROR_BREAK;
        }
        if (result == 1)
            Count(header->len, data, header->caplen);
    }
}

bool TPcapThread::reopen()
{
    {
        std::lock_guard lock(m_handleLock);
        pcap_close(PcapHandle);
        PcapHandle = nullptr;
    }
    int waited = 0;
    bool noticed = false;
    while (!m_stopRequested) {
        for (int slept = 0; slept < reopenIntervalMs && !m_stopRequested; slept += 50)
            QThread::msleep(50);
        waited += reopenIntervalMs;
        if (m_stopRequested)
            break;
        if (beforeReopen)
            beforeReopen(this);
        if (Open()) {
            ++m_reopened;
            return true;
        }
        if (!noticed && waited >= lostNoticeMs) {
            noticed = true;
            emit countingLost(Direction);
        }
    }
    return false;
}

void TPcapThread::run()
{
    if (OpenFailed)
        return;
    PendingBytes = 0;
    for (;;) {
        const int end = capture();
        if (m_stopRequested) {
            if (!m_isFile && PcapHandle)
                drainAfterStop();
            break;
        }
        // Only a capture error (an interface gone over suspend, a replugged cable) reopens; the end of
        // a capture file ends the thread.
        if (end != PCAP_ERROR || m_isFile)
            break;
        if (PendingBytes != 0) {
            ReportTraffic();
            PendingBytes = 0;
        }
        if (!reopen())
            break;
    }
    if (PendingBytes != 0)
        ReportTraffic();
}
