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

bool Capture::startCapture(const QByteArray &device)
{
    // Created suspended: a thread runs only once its hand-over reaches the monitor.
    DownloadThread = new TPcapThread(true, device, m_localIp, 0);
    UploadThread = new TPcapThread(true, device, m_localIp, 1);
    if (DownloadThread->OpenFailed() || UploadThread->OpenFailed()) {
        m_noRights = DownloadThread->NoRights() || UploadThread->NoRights();
        return false;
    }
    m_captureDevice = device;
    for (TPcapThread *thread : {DownloadThread, UploadThread}) {
        if (m_resolver)
            thread->attributeFlows([resolver = m_resolver](const FlowKey &key) { resolver->announce(key); });
        connect(thread, &TPcapThread::trafficCounted, m_accounting, &Accounting::AddTraffic,
                Qt::BlockingQueuedConnection);
        connect(thread, &TPcapThread::countingLost, this, &Capture::countingLost);
        connect(thread, &TPcapThread::countingPaused, this, [this](int direction, bool paused) {
            const int before = m_pausedDirections;
            if (paused)
                m_pausedDirections |= 1 << direction;
            else
                m_pausedDirections &= ~(1 << direction);
            if (before != m_pausedDirections)
                emit pausedChanged();
        });
        connect(thread, &TPcapThread::possibleLoss, this,
                [this](int, quint64 droppedPackets, bool helperRestarted) {
                    m_droppedPackets += droppedPackets;
                    m_helperRestarts += helperRestarted ? 1 : 0;
                    emit possibleLoss();
                });
        thread->start();
    }
    m_captureFollows = true;
    return true;
}

bool Capture::findCampusAdapter(QByteArray *device)
{
    QByteArray address;
    if (!FindCampusAdapter(device, &address, nullptr))
        return false;
    if (address != m_localIp) {
        m_localIp = address;
        emit adapterChanged();
    }
    return true;
}

void Capture::followCampusAdapter()
{
    if (!m_captureFollows || m_stopped || Lifetime::exiting())
        return;
    // A second campus address elsewhere (cable and Wi-Fi at once) does not move the counting.
    if (CampusAdapterHolds(m_captureDevice, m_localIp))
        return;
    QByteArray device;
    QByteArray address;
    // No campus address anywhere: the captures pause, and the address watch says when one comes.
    if (!FindCampusAdapter(&device, &address, nullptr))
        return;
    m_captureDevice = device;
    m_wake->setInterface(device);
    if (address != m_localIp) {
        m_localIp = address;
        emit adapterChanged();
    }
    // The helpers open the new captures before they drain the old ones: nothing sent to the new
    // address is missed, and the bytes up to the change still count.
    DownloadThread->follow(address);
    UploadThread->follow(address);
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
    // Both drain at once, download asked first: each helper waits for its ring's last block, and one
    // after the other would double that wait at the exit.
    auto left = std::make_shared<int>(2);
    auto oneEnded = [left, done = std::move(done)] {
        if (--*left == 0)
            done();
    };
    stopCaptureThread(DownloadThread, oneEnded);
    stopCaptureThread(UploadThread, oneEnded);
}
