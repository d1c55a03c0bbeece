#include "traffic/Upcapthread.h"

#include "campus/Campus.h"

#include "traffic/CaptureProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
// The helper's answer to an open, a command it takes at once.
constexpr int AnswerWaitMs = 10000;

using Clock = std::chrono::steady_clock;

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

TPcapThread::TPcapThread(bool createSuspended, const QByteArray &source, const QByteArray &localIp,
                         int direction)
    : m_source(source), m_localIp(localIp)
{
    m_isFile = source.startsWith("file://");
    // Set before the open: the helper is told which direction to count.
    Direction = direction;
    if (!Open()) {
        m_openFailed = true;
        return;
    }
    if (!createSuspended)
        start();
}

bool TPcapThread::Open()
{
    if (m_isFile)
        return openFile();
    m_message.resize(qsizetype(CaptureProtocol::MaxMessage));
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd >= 0 && startHelper() && askToOpen(m_localIp);
}

bool TPcapThread::openFile()
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_open_offline(m_source.mid(7).constData(), errbuf);
    if (!handle)
        return false;
    bpf_program program = {};
    const QByteArray filter = Direction == 0 ? downloadFilter(m_localIp) : uploadFilter(m_localIp);
    if (pcap_compile(handle, &program, filter.constData(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
        pcap_close(handle);
        return false;
    }
    const int set = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (set < 0) {
        pcap_close(handle);
        return false;
    }
    PcapHandle = handle;
    m_linkType = pcap_datalink(handle);
    return true;
}

bool TPcapThread::startHelper()
{
    m_helper = CaptureHelper::start();
    m_helperPid = m_helper.pid;
    m_stopSent = false;
    m_dropsSeen = 0;
    return m_helper.running();
}

bool TPcapThread::askToOpen(const QByteArray &localIp)
{
    if (m_announce && (!CaptureHelper::send(m_helper, "flows") ||
                       CaptureHelper::receive(m_helper, AnswerWaitMs) != "flows"))
        return false;
    if (!CaptureHelper::send(m_helper, (Direction == 0 ? "open down " : "open up ") + localIp))
        return false;
    const QByteArray answer = CaptureHelper::receive(m_helper, AnswerWaitMs);
    m_noRights = answer == "failed rights";
    return answer.startsWith("opened ");
}

TPcapThread::~TPcapThread()
{
    if (isRunning()) {
        Stop();
        wait();
    }
    CaptureHelper::finish(&m_helper);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (PcapHandle)
        pcap_close(PcapHandle);
}

void TPcapThread::wakeUp()
{
    if (m_wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

void TPcapThread::Stop()
{
    m_stopRequested = true;
    requestInterruption();
    wakeUp();
}

void TPcapThread::follow(const QByteArray &localIp)
{
    {
        std::lock_guard lock(m_followLock);
        m_localIp = localIp;
        m_followRequested = true;
    }
    wakeUp();
}

void TPcapThread::attributeFlows(std::function<void(const FlowKey &)> announce)
{
    m_announce = std::move(announce);
    // Before start(): the helper is this thread's alone from then on.
    if (m_helper.running() && (!CaptureHelper::send(m_helper, "flows") ||
                               CaptureHelper::receive(m_helper, AnswerWaitMs) != "flows"))
        CaptureHelper::finish(&m_helper);
}

void TPcapThread::ReportTraffic()
{
    if (!m_isFile || !m_flows.empty())
        m_flows.takeInto(&m_batch);
    // Synchronous through the receiver's blocking queued connection: the thread waits until the GUI
    // thread has counted the batch.
    emit trafficCounted(PendingBytes, Direction, m_batch);
}

void TPcapThread::handOver(quint64 bytes)
{
    // What waited in the helper while this process was stopped can pass 4 GiB: the counts go first in
    // pieces, the flows with the last.
    const FlowBatch flows = std::move(m_batch);
    m_batch.clear();
    while (bytes > std::numeric_limits<quint32>::max()) {
        PendingBytes = std::numeric_limits<quint32>::max();
        emit trafficCounted(PendingBytes, Direction, m_batch);
        bytes -= PendingBytes;
    }
    m_batch = flows;
    PendingBytes = quint32(bytes);
    emit trafficCounted(PendingBytes, Direction, m_batch);
    PendingBytes = 0;
}

void TPcapThread::received(const QByteArray &message)
{
    using namespace CaptureProtocol;
    if (message.startsWith(BatchTag) && size_t(message.size()) >= sizeof(BatchHeader)) {
        BatchHeader header;
        std::memcpy(&header, message.constData(), sizeof header);
        const size_t flows =
            std::min<size_t>(header.flowCount, (size_t(message.size()) - sizeof header) / sizeof(FlowRecord));
        m_batch.clear();
        for (size_t i = 0; i < flows; ++i) {
            FlowRecord record;
            std::memcpy(&record, message.constData() + sizeof header + i * sizeof record, sizeof record);
            FlowKey key;
            key.localAddress = record.localAddress;
            key.remoteAddress = record.remoteAddress;
            key.localPort = record.localPort;
            key.remotePort = record.remotePort;
            key.protocol = record.protocol;
            m_batch.push_back({key, record.bytes});
        }
        handOver(header.bytes);
        if (header.drops > m_dropsSeen) {
            emit possibleLoss(Direction, header.drops - m_dropsSeen, false);
            m_dropsSeen = header.drops;
        }
    } else if (message.startsWith(FlowTag) && size_t(message.size()) >= sizeof(FlowAnnouncement)) {
        FlowAnnouncement announcement;
        std::memcpy(&announcement, message.constData(), sizeof announcement);
        FlowKey key;
        key.localAddress = announcement.flow.localAddress;
        key.remoteAddress = announcement.flow.remoteAddress;
        key.localPort = announcement.flow.localPort;
        key.remotePort = announcement.flow.remotePort;
        key.protocol = announcement.flow.protocol;
        if (m_announce)
            m_announce(key);
    } else if (message.startsWith("opened ")) {
        if (m_paused) {
            m_paused = false;
            m_lostTold = false;
            ++m_reopened;
            emit countingPaused(Direction, false);
        }
    } else if (message == "lost" || message.startsWith("failed")) {
        if (!m_paused) {
            m_paused = true;
            m_pausedSince = Clock::now();
            emit countingPaused(Direction, true);
        }
        m_retryAt = Clock::now() + std::chrono::milliseconds(int(reopenIntervalMs));
    } else if (message == "stopped") {
        m_stopped = true;
    }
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
        if (m_announce) {
            FlowKey key;
            readFlow(frame, capturedLength, m_linkType, Direction, &key);
            bool added = false;
            if (!m_flows.add(key, bytes, &added)) {
                // More flows than a hand-over holds: the batch goes first, so every byte keeps its flow.
                ReportTraffic();
                PendingBytes = 0;
                m_flows.add(key, bytes, &added);
            }
            if (added && key.readable())
                m_announce(key);
        }
        PendingBytes += bytes;
    }
    if (PendingBytes >= BatchBytes) {
        ReportTraffic();
        PendingBytes = 0;
    }
}

void TPcapThread::runFile()
{
    PendingBytes = 0;
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    // The end of the file, a damaged record or a stop ends the replay.
    while (!m_stopRequested && pcap_next_ex(PcapHandle, &header, &data) == 1)
        Count(header->len, data, header->caplen);
    if (PendingBytes != 0)
        ReportTraffic();
}

void TPcapThread::run()
{
    if (m_openFailed)
        return;
    if (m_isFile) {
        runFile();
        return;
    }
    const auto interval = [] { return std::chrono::milliseconds(int(reopenIntervalMs)); };
    while (!m_stopped) {
        if (m_stopRequested && !m_stopSent) {
            // Without a helper there is nothing left to hand over.
            if (!m_helper.running())
                break;
            m_stopSent = CaptureHelper::send(m_helper, "stop");
        }
        bool follow = false;
        QByteArray localIp;
        {
            std::lock_guard lock(m_followLock);
            follow = std::exchange(m_followRequested, false);
            localIp = m_localIp;
        }
        if (follow && !m_stopRequested && m_helper.running())
            CaptureHelper::send(m_helper, (Direction == 0 ? "open down " : "open up ") + localIp);
        const bool retrying = !m_stopRequested && (m_paused || !m_helper.running());
        if (retrying && Clock::now() >= m_retryAt) {
            if (beforeReopen)
                beforeReopen(this);
            m_retryAt = Clock::now() + interval();
            if (!m_stopRequested) {
                if (!m_helper.running()) {
                    if (startHelper() && askToOpen(localIp)) {
                        if (m_paused) {
                            m_paused = false;
                            ++m_reopened;
                            emit countingPaused(Direction, false);
                        }
                    } else {
                        CaptureHelper::finish(&m_helper);
                    }
                } else {
                    CaptureHelper::send(m_helper, (Direction == 0 ? "open down " : "open up ") + localIp);
                }
            }
            if (m_paused && !m_lostTold &&
                Clock::now() - m_pausedSince >= std::chrono::milliseconds(int(lostNoticeMs))) {
                m_lostTold = true;
                emit countingLost(Direction);
            }
            continue;
        }
        int timeout = -1;
        if (retrying)
            timeout = int(std::max<qint64>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - Clock::now()).count() + 1));
        pollfd fds[2] = {{m_helper.fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
        if (m_helper.running() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(m_helper.fd, m_message.data(), size_t(m_message.size()), MSG_DONTWAIT);
            if (n > 0) {
                received(QByteArray::fromRawData(m_message.constData(), n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // The helper is gone (killed, crashed): a new one at once; what it had not sent is lost.
            CaptureHelper::finish(&m_helper);
            m_helperPid = -1;
            if (m_stopRequested)
                break;
            emit possibleLoss(Direction, 0, true);
            if (!m_paused) {
                m_paused = true;
                m_pausedSince = Clock::now();
                emit countingPaused(Direction, true);
            }
            m_retryAt = Clock::now();
        }
    }
    CaptureHelper::finish(&m_helper);
    m_helperPid = -1;
}
