#include "traffic/Capture.h"

#include "app/Lifetime.h"
#include "platform/Wake.h"
#include "traffic/Accounting.h"
#include "traffic/FlowResolver.h"
#include "traffic/Upcapthread.h"

#include <memory>
#include <utility>

Capture::Capture(Accounting *accounting, Wake *wake, QObject *parent)
    : QObject(parent), m_accounting(accounting), m_wake(wake)
{
}

bool Capture::startCapture(const QByteArray &device, quint32 netmask)
{
    // Created suspended: a thread runs only once its hand-over reaches the monitor.
    DownloadThread = new TPcapThread(true, device, downloadFilter(LocalIP), netmask, 0);
    UploadThread = new TPcapThread(true, device, uploadFilter(LocalIP), netmask, 1);
    if (DownloadThread->OpenFailed || UploadThread->OpenFailed)
        return false;
    m_captureDevice = device;
    m_downloadEnded = false;
    m_uploadEnded = false;
    for (TPcapThread *thread : {DownloadThread, UploadThread}) {
        if (m_resolver)
            thread->attributeFlows([resolver = m_resolver](const FlowKey &key) { resolver->announce(key); });
        connect(thread, &TPcapThread::trafficCounted, m_accounting, &Accounting::AddTraffic,
                Qt::BlockingQueuedConnection);
        connect(thread, &TPcapThread::countingLost, this, &Capture::countingLost);
        connect(thread, &QThread::finished, this, [this, thread] { captureThreadEnded(thread); });
        thread->start();
    }
    m_captureFollows = true;
    return true;
}

void Capture::followCampusAdapter()
{
    if (!m_captureFollows || m_stopped || Lifetime::exiting())
        return;
    // The old captures are still handing over their last bytes; their end looks again.
    if (m_captureStopping)
        return;
    if (DownloadThread) {
        // A second campus address elsewhere (cable and Wi-Fi at once) does not move the counting.
        if (CampusAdapterHolds(m_captureDevice, LocalIP))
            return;
        // Drained as at the exit: the bytes up to the change still count. Stopped without waiting here,
        // as the GUI thread has to take their last hand-overs.
        m_captureStopping = true;
        DownloadThread->Stop();
        UploadThread->Stop();
        if (m_downloadEnded && m_uploadEnded)
            captureThreadEnded(nullptr);
        return;
    }
    QByteArray device;
    QByteArray address;
    quint32 netmask = 0;
    // No campus address anywhere: the address watch says when one comes.
    if (!FindCampusAdapter(&device, &address, &netmask))
        return;
    LocalIP = address;
    emit adapterChanged();
    m_wake->setInterface(device);
    // Not there after all (gone again, or not yet capturable): the next change tries again.
    if (!startCapture(device, netmask))
        dropCaptureThreads();
}

void Capture::captureThreadEnded(TPcapThread *thread)
{
    // The exit sequence waits for the threads itself.
    if (m_stopped || Lifetime::exiting())
        return;
    if (thread && thread == DownloadThread)
        m_downloadEnded = true;
    else if (thread && thread == UploadThread)
        m_uploadEnded = true;
    if (!m_captureStopping || !m_downloadEnded || !m_uploadEnded)
        return;
    dropCaptureThreads();
    m_captureStopping = false;
    followCampusAdapter();
}

void Capture::dropCaptureThreads()
{
    for (TPcapThread *thread : {DownloadThread, UploadThread}) {
        // Past its last hand-over: the wait is short.
        thread->wait();
        delete thread;
    }
    DownloadThread = nullptr;
    UploadThread = nullptr;
}

void Capture::stopCaptureThread(TPcapThread *thread, std::function<void()> done)
{
    if (!thread) {
        done();
        return;
    }
    // The GUI thread goes on serving the last hand-over until finished comes; then the wait is short. A
    // thread whose capture never opened was never started and never finishes; one that ends between
    // the connection and the check reports once only.
    auto reported = std::make_shared<bool>(false);
    auto ended = [thread, reported, done = std::move(done)] {
        if (std::exchange(*reported, true))
            return;
        thread->wait();
        done();
    };
    connect(thread, &QThread::finished, this, ended, Qt::SingleShotConnection);
    thread->Stop();
    if (!thread->isRunning())
        ended();
}

void Capture::stopAtExit(std::function<void()> done)
{
    m_stopped = true;
    // Download first, then upload, each to its end.
    stopCaptureThread(DownloadThread,
                      [this, done = std::move(done)] { stopCaptureThread(UploadThread, done); });
}
