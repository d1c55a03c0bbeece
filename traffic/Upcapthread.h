#pragma once

#include "platform/CaptureHelper.h"
#include "traffic/Flows.h"

#include <QByteArray>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

// The adapter with the first 10.0.x.x address, in the capture library's order of devices and
// addresses. Outputs that are null are skipped; on false they are left untouched.
bool FindCampusAdapter(QByteArray *device, QByteArray *localIp, quint32 *netmask);
// Whether device still holds the 10.0.x.x address localIp.
bool CampusAdapterHolds(const QByteArray &device, const QByteArray &localIp);

// Counts the IP bytes that pass its direction's filter and hands them to the GUI thread in batches. The
// capture itself runs in the capture helper (capture/), which holds the right to capture and sends its
// batches over; this process holds no capability and reads no packet.
class TPcapThread : public QThread
{
    Q_OBJECT
public:
    TPcapThread(bool createSuspended, const QByteArray &source, const QByteArray &localIp, int direction);
    ~TPcapThread() override;

    // Keeps the bytes per flow beside the count and announces each new flow, on this thread, so that its
    // program can be found while it lives. Before start().
    void attributeFlows(std::function<void(const FlowKey &)> announce);

    // The campus address moved: the helper opens the new capture before it drains the old one.
    void follow(const QByteArray &localIp);
    // The last packets are still counted before the final hand-over.
    void Stop();

    // The capture could not be opened at construction.
    bool OpenFailed() const { return m_openFailed; }
    // The helper was there but could not hold the right to capture.
    bool NoRights() const { return m_noRights; }

    static constexpr quint32 BatchBytes = 100000;
    static constexpr int ReopenIntervalMs = 3000;
    static constexpr int LostNoticeMs = 60000;

    // Tests shorten the waits of the reopening.
    static void setReopenTimesForTesting(int intervalMs, int noticeMs);
    // Tests run this on the capture thread just before a reopening asks the helper again.
    static void setBeforeReopenForTesting(std::function<void(TPcapThread *)> hook);
    int reopenCount() const { return m_reopened; }
    qint64 helperPid() const { return m_helperPid; }

signals:
    // A batch of counted bytes, and the same bytes per flow when flows are attributed. Connect it with
    // Qt::BlockingQueuedConnection: the hand-over is synchronous, and the bytes belong to the thread
    // until the receiver has taken them.
    void trafficCounted(quint32 count, int direction, const FlowBatch &flows);
    // Counting in this direction has not come back for a minute after a capture error.
    void countingLost(int direction);
    // Counting in this direction stopped (a capture error, a roam that could not open) or came back.
    void countingPaused(int direction, bool paused);
    // Bytes may have gone uncounted: the kernel dropped packets, or the helper died and was started again.
    void possibleLoss(int direction, quint64 droppedPackets, bool helperRestarted);

protected:
    void run() override;

private:
    bool Open();
    bool startHelper();
    bool askToOpen(const QByteArray &localIp);
    void handOver(quint64 bytes);
    void received(const QByteArray &message);
    void wakeUp();

    quint32 PendingBytes = 0;
    int Direction = 0;
    bool m_openFailed = false;
    bool m_noRights = false;
    QByteArray m_source;
    QByteArray m_localIp;
    std::function<void(const FlowKey &)> m_announce;
    FlowBatch m_batch;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<int> m_reopened{0};
    std::atomic<qint64> m_helperPid{-1};
    // Guards m_localIp and m_followRequested between the GUI thread and this one.
    std::mutex m_followLock;
    bool m_followRequested = false;
    // Used by this thread alone once it runs.
    CaptureHelper::Connection m_helper;
    int m_wakeFd = -1;
    bool m_stopSent = false;
    bool m_paused = false;
    bool m_lostTold = false;
    bool m_stopped = false;
    std::chrono::steady_clock::time_point m_pausedSince;
    std::chrono::steady_clock::time_point m_retryAt;
    quint64 m_dropsSeen = 0;
    QByteArray m_message;
};
