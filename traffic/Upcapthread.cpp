/*
 * Finds the campus adapter, a device holding a 10.0.x.x IPv4 address, by the same order of devices
 * as the capture helper's library, and runs a thread that counts one direction's traffic through a
 * separate capture helper reached over a socket. The constructor creates an eventfd, starts the
 * helper and asks it to open the local address. run() then polls the helper and the eventfd. It
 * turns batch messages into trafficCounted hand-overs and reports drops, pauses and losses through
 * signals. While counting is paused, it reopens or restarts the helper on a timer. Stop() and
 * follow() only set state and write to the eventfd to wake run().
 */
#include "traffic/Upcapthread.h"

#include "traffic/CaptureProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One campus IPv4 address and the device it belongs to, with any numeric label suffix cut off.
struct CampusAddress
{
    QByteArray device;
    // In network byte order, as getifaddrs gives it.
    in_addr address = {};
    // Network byte order; all ones when the listing gives none.
    quint32 netmask = 0xffffffff;
};

// Whether a device without a link counts as unplugged: a wireless one may still capture in monitor mode,
// and one that cannot say is taken as plugged in.
bool unplugged(const QByteArray &name, unsigned flags, int probe)
{
    // A loopback device never counts as unplugged. preference() ranks it on its own bit.
    if (flags & IFF_LOOPBACK)
        return false;
    const QByteArray sys = "/sys/class/net/" + name;
    // A wireless or phy80211 entry in the device's sysfs directory marks a wireless device.
    if (::access((sys + "/wireless").constData(), F_OK) == 0 ||
        ::access((sys + "/phy80211").constData(), F_OK) == 0)
        return false;
    // An unreadable type file just skips this test.
    if (FILE *type = std::fopen((sys + "/type").constData(), "r")) {
        unsigned arpType = 0;
        const bool read = std::fscanf(type, "%u", &arpType) == 1;
        std::fclose(type);
        // The radio link types; 825 is 6LoWPAN, which the C library's header does not name.
        const unsigned radios[] = {ARPHRD_IRDA,
                                   ARPHRD_IEEE80211,
                                   ARPHRD_IEEE80211_PRISM,
                                   ARPHRD_IEEE80211_RADIOTAP,
                                   ARPHRD_IEEE802154,
                                   ARPHRD_IEEE802154_PHY,
                                   825};
        if (read && std::find(std::begin(radios), std::end(radios), arpType) != std::end(radios))
            return false;
    }
    // ETHTOOL_GLINK asks the driver for the link state. A data value of 0 means no link.
    ethtool_value link = {};
    link.cmd = ETHTOOL_GLINK;
    ifreq request = {};
    std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char *>(&link);
    // Unplugged only when the probe socket exists, the ioctl succeeds and it reports no link. A
    // driver that refuses the ioctl leaves the device counted as plugged in.
    return probe >= 0 && ::ioctl(probe, SIOCETHTOOL, &request) == 0 && link.data == 0;
}

// The order of preference among devices, lowest first, as the capture library sorts its list of devices:
// running, up, plugged in and not a loopback first; equals stay in the kernel's order.
quint32 preference(const QByteArray &name, unsigned flags, int probe)
{
    // Each missing property sets a higher bit, so a numeric comparison orders devices first by not
    // running, then not up, then unplugged, then loopback. For example, an up but not running
    // device (0x80000000) comes after a running, unplugged one (0x20000000).
    quint32 rank = 0;
    if (!(flags & IFF_RUNNING))
        rank |= 0x80000000u;
    if (!(flags & IFF_UP))
        rank |= 0x40000000u;
    if (unplugged(name, flags, probe))
        rank |= 0x20000000u;
    if (flags & IFF_LOOPBACK)
        rank |= 0x10000000u;
    return rank;
}

// Every 10.0.x.x IPv4 address with its device, in the order the capture helper's library lists devices
// and addresses, so that the adapter chosen here is the one the helper opens: devices in the order they
// first appear in the kernel's listing, stably sorted by preference(), each with its addresses in the
// listing's order. An address label ("eth0:1") stands for its device.
std::vector<CampusAddress> campusAddresses()
{
    // If getifaddrs fails there are no addresses, and FindCampusAdapter reports none.
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    // Devices in the order the listing first mentions them.
    struct Device
    {
        QByteArray name;
        unsigned flags = 0;
        std::vector<CampusAddress> addresses;
        quint32 rank = 0;
    };
    std::vector<Device> devices;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name)
            continue;
        // "eth0:1" becomes "eth0". A suffix with a non-digit keeps the whole name.
        QByteArray name(entry->ifa_name);
        const qsizetype colon = name.indexOf(':');
        if (colon >= 0 &&
            std::all_of(name.cbegin() + colon + 1, name.cend(), [](char c) { return c >= '0' && c <= '9'; }))
            name.truncate(colon);
        auto device =
            std::find_if(devices.begin(), devices.end(), [&name](const Device &d) { return d.name == name; });
        // A device is recorded at its first entry even when that entry has no IPv4 address, so its
        // place follows the listing's first mention.
        if (device == devices.end()) {
            devices.push_back({name, entry->ifa_flags, {}, 0});
            device = devices.end() - 1;
        }
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        const auto *octets = reinterpret_cast<const unsigned char *>(&address.s_addr);
        if (octets[0] != 10 || octets[1] != 0)
            continue;
        CampusAddress found;
        found.device = name;
        found.address = address;
        // Without a netmask in the listing, the all-ones default stays.
        if (entry->ifa_netmask && entry->ifa_netmask->sa_family == AF_INET)
            found.netmask = reinterpret_cast<const sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr;
        device->addresses.push_back(found);
    }
    ::freeifaddrs(list);
    // Only the devices with a campus address are ranked: the others' place changes nothing.
    std::erase_if(devices, [](const Device &d) { return d.addresses.empty(); });
    // With one device there is nothing to sort, and neither a socket nor sysfs is touched.
    if (devices.size() > 1) {
        // The socket serves only the ethtool ioctl. If it cannot be made, unplugged() takes every
        // device as plugged in.
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (Device &device : devices)
            device.rank = preference(device.name, device.flags, probe);
        if (probe >= 0)
            ::close(probe);
        // A stable sort keeps the listing's order among equal ranks.
        std::stable_sort(devices.begin(), devices.end(),
                         [](const Device &a, const Device &b) { return a.rank < b.rank; });
    }
    // Flattened in device order, so the first element is the preferred device's first address.
    std::vector<CampusAddress> addresses;
    for (const Device &device : devices)
        addresses.insert(addresses.end(), device.addresses.begin(), device.addresses.end());
    return addresses;
}

QByteArray dottedAddress(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return QByteArray(text);
}

} // namespace

// Each output pointer may be null to skip it. On false, none of them is written.
bool FindCampusAdapter(QByteArray *device, QByteArray *localIp, quint32 *netmask)
{
    const std::vector<CampusAddress> addresses = campusAddresses();
    if (addresses.empty())
        return false;
    if (device)
        *device = addresses.front().device;
    if (localIp)
        *localIp = dottedAddress(addresses.front().address);
    if (netmask)
        *netmask = addresses.front().netmask;
    return true;
}

// Reads the listing again on each call. True when the device still holds that dotted address at
// any position, not only the first.
bool CampusAdapterHolds(const QByteArray &device, const QByteArray &localIp)
{
    const std::vector<CampusAddress> addresses = campusAddresses();
    return std::any_of(addresses.begin(), addresses.end(), [&](const CampusAddress &a) {
        return a.device == device && dottedAddress(a.address) == localIp;
    });
}

namespace {

// Process-wide values read by every capture thread's run(), hence atomic. The test setters below
// change them.
std::atomic<int> reopenIntervalMs{TPcapThread::ReopenIntervalMs};
std::atomic<int> lostNoticeMs{TPcapThread::LostNoticeMs};
// When set, run() calls it on the capture thread before each retry.
std::function<void(TPcapThread *)> beforeReopen;
// The helper's answer to an open, a command it takes at once.
constexpr int AnswerWaitMs = 10000;

using Clock = std::chrono::steady_clock;

} // namespace

// Running threads see the new values at their next read.
void TPcapThread::setReopenTimesForTesting(int intervalMs, int noticeMs)
{
    reopenIntervalMs = intervalMs;
    lostNoticeMs = noticeMs;
}

void TPcapThread::setBeforeReopenForTesting(std::function<void(TPcapThread *)> hook)
{
    beforeReopen = std::move(hook);
}

// On failure m_openFailed is set and the thread is never started, so a later start() makes run()
// return at once.
TPcapThread::TPcapThread(bool createSuspended, const QByteArray &source, const QByteArray &localIp,
                         int direction)
    : m_source(source), m_localIp(localIp)
{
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
    // Sized once, so every recv() has room for the protocol's largest message.
    m_message.resize(qsizetype(CaptureProtocol::MaxMessage));
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Non-blocking, so run() draining the counter and wakeUp() writing to it never block. The &&
    // order means a failed eventfd skips the helper, and a failed helper skips the open.
    return m_wakeFd >= 0 && startHelper() && askToOpen(m_localIp);
}

bool TPcapThread::startHelper()
{
    // A new helper starts with "stop" unsent and a drop count compared from zero.
    m_helper = CaptureHelper::start();
    m_helperPid = m_helper.pid;
    m_stopSent = false;
    m_dropsSeen = 0;
    return m_helper.running();
}

bool TPcapThread::askToOpen(const QByteArray &localIp)
{
    // When flows are attributed, a new helper must first be switched to flow announcements and
    // echo "flows".
    if (m_announce && (!CaptureHelper::send(m_helper, "flows") ||
                       CaptureHelper::receive(m_helper, AnswerWaitMs) != "flows"))
        return false;
    if (!CaptureHelper::send(m_helper, (Direction == 0 ? "open down " : "open up ") + localIp))
        return false;
    const QByteArray answer = CaptureHelper::receive(m_helper, AnswerWaitMs);
    // Any answer not starting with "opened " fails. "failed rights" also sets m_noRights.
    m_noRights = answer == "failed rights";
    return answer.startsWith("opened ");
}

TPcapThread::~TPcapThread()
{
    // The thread is stopped and joined before the helper is finished, since run() uses it until it
    // returns.
    if (isRunning()) {
        Stop();
        wait();
    }
    CaptureHelper::finish(&m_helper);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void TPcapThread::wakeUp()
{
    if (m_wakeFd >= 0) {
        const quint64 one = 1;
        // The result is not needed: a counter that is already nonzero still wakes the poll.
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

void TPcapThread::Stop()
{
    // run() then sends "stop" and keeps handing over until the helper answers "stopped" or is
    // gone, so the last counts are not dropped.
    m_stopRequested = true;
    requestInterruption();
    wakeUp();
}

void TPcapThread::follow(const QByteArray &localIp)
{
    {
        // Under the lock because run() reads the address and the flag on the capture thread.
        std::lock_guard lock(m_followLock);
        m_localIp = localIp;
        m_followRequested = true;
    }
    wakeUp();
}

void TPcapThread::attributeFlows(std::function<void(const FlowKey &)> announce)
{
    // Called on the capture thread for each flow announcement.
    m_announce = std::move(announce);
    // Before start(): the helper is this thread's alone from then on.
    if (m_helper.running() && (!CaptureHelper::send(m_helper, "flows") ||
                               CaptureHelper::receive(m_helper, AnswerWaitMs) != "flows"))
        CaptureHelper::finish(&m_helper);
}

void TPcapThread::handOver(quint64 bytes)
{
    // What waited in the helper while this process was stopped can pass 4 GiB: the counts go first in
    // pieces, the flows with the last.
    const FlowBatch flows = std::move(m_batch);
    // A moved-from container is only valid, not known to be empty.
    m_batch.clear();
    while (bytes > std::numeric_limits<quint32>::max()) {
        PendingBytes = std::numeric_limits<quint32>::max();
        emit trafficCounted(PendingBytes, Direction, m_batch);
        bytes -= PendingBytes;
    }
    m_batch = flows;
    PendingBytes = quint32(bytes);
    emit trafficCounted(PendingBytes, Direction, m_batch);
    // Reset so that nothing outside a hand-over sees a stale count.
    PendingBytes = 0;
}

void TPcapThread::received(const QByteArray &message)
{
    using namespace CaptureProtocol;
    // The flow count is capped by what the message holds: a header claiming 100 flows with room
    // for 3 gives 3.
    if (message.startsWith(BatchTag) && size_t(message.size()) >= sizeof(BatchHeader)) {
        BatchHeader header;
        // memcpy rather than a cast, as the message bytes need not be aligned.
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
        // The drop count is cumulative per helper, so only its growth is reported. startHelper()
        // resets m_dropsSeen to 0 for a new helper.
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
        // The answer to an open that run() sent without waiting. It ends a pause, allows a new
        // lost notice and counts a reopen.
        if (m_paused) {
            m_paused = false;
            m_lostTold = false;
            ++m_reopened;
            emit countingPaused(Direction, false);
        }
    } else if (message == "lost" || message.startsWith("failed")) {
        // Pauses only once, but every "lost" or "failed" answer moves the next retry a full
        // interval away.
        if (!m_paused) {
            m_paused = true;
            m_pausedSince = Clock::now();
            emit countingPaused(Direction, true);
        }
        m_retryAt = Clock::now() + std::chrono::milliseconds(int(reopenIntervalMs));
    } else if (message == "stopped") {
        // Ends run()'s loop after the helper's last messages.
        m_stopped = true;
    }
}

void TPcapThread::run()
{
    if (m_openFailed)
        return;
    // Read afresh each time, so the test setters take effect.
    const auto interval = [] { return std::chrono::milliseconds(int(reopenIntervalMs)); };
    while (!m_stopped) {
        // "stop" is sent once. A failed send leaves m_stopSent false, so it is tried again on the
        // next pass.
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
            // exchange() clears the request, so each follow() sends one open.
            follow = std::exchange(m_followRequested, false);
            localIp = m_localIp;
        }
        // The answer arrives later through received() like any other message.
        if (follow && !m_stopRequested && m_helper.running())
            CaptureHelper::send(m_helper, (Direction == 0 ? "open down " : "open up ") + localIp);
        const bool retrying = !m_stopRequested && (m_paused || !m_helper.running());
        if (retrying && Clock::now() >= m_retryAt) {
            if (beforeReopen)
                beforeReopen(this);
            // Scheduled before trying, so a failed attempt waits a full interval.
            m_retryAt = Clock::now() + interval();
            if (!m_stopRequested) {
                if (!m_helper.running()) {
                    // A restarted helper is opened synchronously. askToOpen() consumes the
                    // "opened" answer, so the pause is ended here instead of in received().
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
                    // The helper lives but counting is paused: open again, and received() takes
                    // the answer.
                    CaptureHelper::send(m_helper, (Direction == 0 ? "open down " : "open up ") + localIp);
                }
            }
            // countingLost fires once per pause, after lostNoticeMs. An "opened" answer clears
            // m_lostTold.
            if (m_paused && !m_lostTold &&
                Clock::now() - m_pausedSince >= std::chrono::milliseconds(int(lostNoticeMs))) {
                m_lostTold = true;
                emit countingLost(Direction);
            }
            // Back to the top, so stop and follow requests are handled before the poll.
            continue;
        }
        // Without a retry due, poll() waits until a message or a wake-up. Otherwise it waits the
        // time left plus 1 ms, so truncation to milliseconds cannot wake it just before m_retryAt.
        // For example, 2.4 ms left gives 3.
        int timeout = -1;
        if (retrying)
            timeout = int(std::max<qint64>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - Clock::now()).count() + 1));
        pollfd fds[2] = {{m_helper.fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // EINTR just loops. Any other poll error ends the thread.
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            quint64 count = 0;
            // Draining the counter lets the next poll() block again.
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
        // POLLHUP and POLLERR are included so that a vanished helper shows up as recv() returning
        // 0 or an error.
        if (m_helper.running() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(m_helper.fd, m_message.data(), size_t(m_message.size()), MSG_DONTWAIT);
            if (n > 0) {
                // fromRawData does not copy, so received() must not keep the array: the buffer is
                // reused by the next recv().
                received(QByteArray::fromRawData(m_message.constData(), n));
                continue;
            }
            // Nothing to read yet, or an interrupted call: not a lost helper.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // The helper is gone (killed, crashed): a new one at once; what it had not sent is lost.
            CaptureHelper::finish(&m_helper);
            m_helperPid = -1;
            // During a stop, a vanished helper simply ends the thread.
            if (m_stopRequested)
                break;
            // A drop count of 0 with the flag set reports a loss of unknown size.
            emit possibleLoss(Direction, 0, true);
            if (!m_paused) {
                m_paused = true;
                m_pausedSince = Clock::now();
                emit countingPaused(Direction, true);
            }
            // Makes the retry due at once, so a new helper is started on the next pass.
            m_retryAt = Clock::now();
        }
    }
    // Every exit path finishes the helper, and its pid no longer counts.
    CaptureHelper::finish(&m_helper);
    m_helperPid = -1;
}
