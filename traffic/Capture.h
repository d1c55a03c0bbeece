#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

class Accounting;
class FlowResolver;
class TPcapThread;
class Wake;

// The two captures on the campus adapter, handing their counts to the accounting. They follow the
// adapter when its 10.0 address changes or moves to another interface, and wait while there is none.
class Capture : public QObject
{
    Q_OBJECT
public:
    Capture(Accounting *accounting, Wake *wake, QObject *parent = nullptr);

    QByteArray LocalIP;
    TPcapThread *DownloadThread = nullptr;
    TPcapThread *UploadThread = nullptr;

    // The captures from now on keep their bytes per flow and announce new flows to resolver.
    void attributeFlows(FlowResolver *resolver) { m_resolver = resolver; }
    bool startCapture(const QByteArray &device, quint32 netmask);
    void followCampusAdapter();
    // At exit: the last hand-overs are taken before the threads go; `done` runs once both have ended.
    void stopAtExit(std::function<void()> done);

signals:
    void countingLost(int direction);
    // LocalIP names another address.
    void adapterChanged();

private:
    void captureThreadEnded(TPcapThread *thread);
    void dropCaptureThreads();
    void stopCaptureThread(TPcapThread *thread, std::function<void()> done);

    Accounting *m_accounting;
    Wake *m_wake;
    FlowResolver *m_resolver = nullptr;
    QByteArray m_captureDevice;
    bool m_captureFollows = false;
    bool m_captureStopping = false;
    bool m_downloadEnded = false;
    bool m_uploadEnded = false;
    bool m_stopped = false;
};
