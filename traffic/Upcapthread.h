#pragma once

#include "traffic/Flows.h"

#include <QByteArray>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_set>

struct pcap;

// The adapter with the first 10.0.x.x address, in the capture library's order of devices and
// addresses. Outputs that are null are skipped; on false they are left untouched.
bool FindCampusAdapter(QByteArray *device, QByteArray *localIp, quint32 *netmask);
// Whether device still holds the 10.0.x.x address localIp.
bool CampusAdapterHolds(const QByteArray &device, const QByteArray &localIp);

QByteArray downloadFilter(const QByteArray &localIp);
QByteArray uploadFilter(const QByteArray &localIp);

// Counts the IP bytes that pass its filter and hands them to the GUI thread in batches.
// A device name "file://PATH" replays a capture file instead.
class TPcapThread : public QThread
{
    Q_OBJECT
public:
    TPcapThread(bool createSuspended, const QByteArray &device, const QByteArray &filter, quint32 netmask,
                int direction);
    ~TPcapThread() override;

    // Keeps the bytes per flow beside the count and announces each new flow, on this thread, so that its
    // program can be found while it lives. Before start().
    void attributeFlows(std::function<void(const FlowKey &)> announce);

    // Ends a blocked read at once; the last packets are still counted before the final hand-over.
    void Stop();

    pcap *PcapHandle = nullptr;
    quint32 PendingBytes = 0;
    int Direction = 0;
    bool OpenFailed = false;

    static constexpr quint32 BatchBytes = 100000;
    // The Ethernet and IPv4 headers and the ports after them (frame bytes 34-37): libpcap filters the
    // packets already in the ring again in user space, which needs the addresses, and the flows need the
    // ports. Every byte more makes each packet's slot larger.
    static constexpr int SnapshotLength = 38;
    static constexpr int ReadTimeoutMs = 500;
    // The kernel's ring holds what arrives while the thread waits for the GUI thread to take a batch.
    // The longest such wait is the echo probe's 100 ms (the exchanges pump events, a store write waits
    // at most 10 ms for a lock; at the top rate no hand-over waited longer than 35 ms). The simulated
    // campus's top rate, 2.2 to 2.4 Gbit/s, brings 182,000 to 198,000 full-size frames a second. The
    // ring is made of 256 KiB blocks, each with a 48-byte header; a packet's slot is the kernel's and
    // libpcap's 86 bytes of headers and the snapshot, rounded up to 8: 128 bytes, 2,047 to a block. The
    // thread holds one block while it waits, so 10 blocks hold 9 x 2,047 = 18,423 packets: 93 to 101 ms
    // at that rate, 220 ms at a gigabit. They counted exactly at 2.4 Gbit/s, and 8 blocks at 2.2 Gbit/s;
    // 6 lost 0.2 % at 1.8 Gbit/s though no hand-over waited longer than 22 ms: a block takes about 30
    // hand-overs, and their waits add up.
    static constexpr int RingBytes = 10 * 256 * 1024;
    static constexpr int ReopenIntervalMs = 3000;
    static constexpr int LostNoticeMs = 60000;

    // Tests shorten the waits of the reopening.
    static void setReopenTimesForTesting(int intervalMs, int noticeMs);
    // Tests run this on the capture thread just before a reopening opens the capture again, the moment
    // a stop request meets no handle to break.
    static void setBeforeReopenForTesting(std::function<void(TPcapThread *)> hook);
    int reopenCount() const { return m_reopened; }

signals:
    // A batch of counted bytes, and the same bytes per flow when flows are attributed. Connect it with
    // Qt::BlockingQueuedConnection: the hand-over is synchronous, and the bytes belong to the thread
    // until the receiver has taken them.
    void trafficCounted(quint32 count, int direction, const FlowBatch &flows);
    // Counting in this direction has not come back for a minute after a capture error.
    void countingLost(int direction);

protected:
    void run() override;

private:
    bool Open();
    int capture();
    bool reopen();
    void ReportTraffic();
    void Count(quint32 wireLength, const unsigned char *frame, quint32 capturedLength);
    void addFlow(const unsigned char *frame, quint32 capturedLength, quint32 bytes);
    void drainAfterStop();

    QByteArray m_device;
    QByteArray m_filter;
    quint32 m_netmask = 0;
    bool m_isFile = false;
    int m_linkType = 0;
    std::function<void(const FlowKey &)> m_announce;
    FlowTable m_flows;
    // The protocol, addresses and ports of the last plain frame, whose flow the table added to last.
    unsigned char m_lastFlow[13] = {};
    bool m_lastPlain = false;
    FlowBatch m_batch;
    // Flows announced lately: announced again when the set is emptied, so a flow that lives on is named
    // again should its port have gone to another program.
    std::unordered_set<FlowKey, FlowKeyHash> m_announced;
    std::chrono::steady_clock::time_point m_announcedSince;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_reopened{0};
    // Guards PcapHandle between the stop request and a reopening.
    std::mutex m_handleLock;
};
