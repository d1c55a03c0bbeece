#pragma once

#include <QByteArray>
#include <QThread>
#include <atomic>
#include <functional>
#include <mutex>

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

    // Ends a blocked read at once; the last packets are still counted before the final hand-over.
    void Stop();

    pcap *PcapHandle = nullptr;
    quint32 PendingBytes = 0;
    int Direction = 0;
    bool OpenFailed = false;

    static constexpr quint32 BatchBytes = 100000;
    static constexpr int SnapshotLength = 64;
    static constexpr int ReadTimeoutMs = 500;
    // The kernel's ring holds what arrives while the thread waits for the GUI thread to take a batch.
    // The longest such wait is the echo probe's 100 ms (the exchanges pump events, a store write waits
    // at most 10 ms for a lock). A 2.5 Gbit/s link (the simulated campus's top rate too) brings 203,000
    // full-size frames a second, 20,300 in that time; with the 64-byte snapshot each takes a 160-byte
    // slot, 1,638 to a 256 KiB block: 13 blocks, and the one the thread holds while it waits. 4 MB make
    // 16 blocks, which hold 15 x 1,638 = 24,570 packets: 121 ms at that rate, 300 ms at a gigabit.
    static constexpr int RingBytes = 4 * 1024 * 1024;
    static constexpr int ReopenIntervalMs = 3000;
    static constexpr int LostNoticeMs = 60000;

    // Tests shorten the waits of the reopening.
    static void setReopenTimesForTesting(int intervalMs, int noticeMs);
    // Tests run this on the capture thread just before a reopening opens the capture again, the moment
    // a stop request meets no handle to break.
    static void setBeforeReopenForTesting(std::function<void(TPcapThread *)> hook);
    int reopenCount() const { return m_reopened; }

signals:
    // A batch of counted bytes. Connect it with Qt::BlockingQueuedConnection: the hand-over is
    // synchronous, and the bytes belong to the thread until the receiver has taken them.
    void trafficCounted(quint32 count, int direction);
    // Counting in this direction has not come back for a minute after a capture error.
    void countingLost(int direction);

protected:
    void run() override;

private:
    bool Open();
    int capture();
    bool reopen();
    void ReportTraffic();
    void Count(quint32 wireLength);
    void drainAfterStop();

    QByteArray m_device;
    QByteArray m_filter;
    quint32 m_netmask = 0;
    bool m_isFile = false;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_reopened{0};
    // Guards PcapHandle between the stop request and a reopening.
    std::mutex m_handleLock;
};
