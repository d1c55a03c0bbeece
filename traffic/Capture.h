#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

class Accounting;
class FlowResolver;
class TPcapThread;
class Wake;

// The two captures on the campus adapter, handing their counts to the accounting. They follow the
// adapter when its 10.0 address changes or moves to another interface, and pause while there is none.
class Capture : public QObject
{
    Q_OBJECT
public:
    Capture(Accounting *accounting, Wake *wake, QObject *parent = nullptr);

    // The campus adapter's address the captures follow.
    const QByteArray &LocalIP() const { return m_localIp; }
    // Looks for the campus adapter and takes its address; false while there is none.
    bool findCampusAdapter(QByteArray *device);
    TPcapThread *captureThreadForTesting(int direction) const
    {
        return direction == 0 ? DownloadThread : UploadThread;
    }

    // The captures from now on keep their bytes per flow and announce new flows to resolver.
    void attributeFlows(FlowResolver *resolver) { m_resolver = resolver; }
    // False when a capture could not be opened; noRights() then says whether the right was missing.
    bool startCapture(const QByteArray &device);
    bool noRights() const { return m_noRights; }
    void followCampusAdapter();
    // At exit: the last hand-overs are taken before the threads go; `done` runs once both have ended.
    void stopAtExit(std::function<void()> done);

    // Counting waits for a capture to open again.
    bool paused() const { return m_pausedDirections != 0; }
    // Possible losses since the start: packets the kernel dropped, helpers that died.
    quint64 droppedPackets() const { return m_droppedPackets; }
    int helperRestarts() const { return m_helperRestarts; }

signals:
    void countingLost(int direction);
    void pausedChanged();
    // Some bytes may have gone uncounted.
    void possibleLoss();
    // LocalIP names another address.
    void adapterChanged();

private:
    void stopCaptureThread(TPcapThread *thread, std::function<void()> done);

    Accounting *m_accounting;
    Wake *m_wake;
    FlowResolver *m_resolver = nullptr;
    QByteArray m_localIp;
    TPcapThread *DownloadThread = nullptr;
    TPcapThread *UploadThread = nullptr;
    QByteArray m_captureDevice;
    bool m_captureFollows = false;
    bool m_stopped = false;
    bool m_noRights = false;
    int m_pausedDirections = 0;
    quint64 m_droppedPackets = 0;
    int m_helperRestarts = 0;
};
