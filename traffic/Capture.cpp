#include "app/Monitor.h"

#include "app/Application.h"
#include "platform/Wake.h"
#include "traffic/Upcapthread.h"

bool TFrmMonitor::startCapture(const QByteArray &device, quint32 netmask)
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
        connect(thread, &TPcapThread::trafficCounted, this, &TFrmMonitor::AddTraffic,
                Qt::BlockingQueuedConnection);
        connect(thread, &TPcapThread::countingLost, this, [this](int direction) {
            ShowBalloon(3, QStringLiteral("Zählung unterbrochen"),
                        QStringLiteral("Der %1 kann seit einer Minute nicht mehr gezählt werden. "
                                       "ZEPA-Monitor versucht es weiter.")
                            .arg(direction == 0 ? QStringLiteral("Download") : QStringLiteral("Upload")));
        });
        connect(thread, &QThread::finished, this, [this, thread] { captureThreadEnded(thread); });
        thread->start();
    }
    m_captureFollows = true;
    return true;
}

void TFrmMonitor::followCampusAdapter()
{
    const Application *app = Application::get();
    if (!m_captureFollows || m_destroyed || (app && app->exiting()))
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
    UpdateTrayTip();
    m_wake->setInterface(device);
    // Not there after all (gone again, or not yet capturable): the next change tries again.
    if (!startCapture(device, netmask))
        dropCaptureThreads();
}

void TFrmMonitor::captureThreadEnded(TPcapThread *thread)
{
    // The exit sequence waits for the threads itself.
    if (m_destroyed)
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

void TFrmMonitor::dropCaptureThreads()
{
    for (TPcapThread *thread : {DownloadThread, UploadThread}) {
        // Past its last hand-over: the wait is short.
        thread->wait();
        delete thread;
    }
    DownloadThread = nullptr;
    UploadThread = nullptr;
}
