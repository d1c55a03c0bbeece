#include "app/Monitor.h"

#include "app/Application.h"
#include "platform/DailyAlarm.h"
#include "platform/Wake.h"

#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

// A wake brings the resume signal and the address's return close together, and an address may flap:
// the check waits until things have been quiet for a moment, but comes at the latest this long after
// the first of them, so the re-login is there within seconds.
constexpr int WakeSettleMs = 1500;
constexpr qint64 WakeLatestMs = 3000;

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void TFrmMonitor::watchWake()
{
    m_wakeCheck = new QTimer(this);
    m_wakeCheck->setSingleShot(true);
    connect(m_wakeCheck, &QTimer::timeout, this, &TFrmMonitor::wakeCheck);
    connect(m_wake, &Wake::suspending, this, &TFrmMonitor::wakeBefore);
    connect(m_wake, &Wake::campusAddressLost, this, &TFrmMonitor::wakeBefore);
    connect(m_wake, &Wake::resumed, this, &TFrmMonitor::wakeAfter);
    connect(m_wake, &Wake::campusAddressReturned, this, &TFrmMonitor::wakeAfter);
    // After the two above: a move to another interface is then seen as a loss and a return.
    connect(m_wake, &Wake::addressesChanged, this, &TFrmMonitor::followCampusAdapter);
}

bool TFrmMonitor::wakeAllowed() const
{
    const Application *app = Application::get();
    return m_formsReady && !m_destroyed && !(app && (app->terminationRequested() || app->exiting()));
}

void TFrmMonitor::wakeBefore()
{
    // Remembered now: by the time the computer is back, a closing's failed re-login or a right click
    // without a network may have marked the user as logged out.
    if (wakeAllowed() && LoggedIn && tKeepAlive->isActive())
        m_wakeKeepOnline = true;
}

void TFrmMonitor::wakeAfter()
{
    if (!wakeAllowed())
        return;
    // A sleep whose start went unseen still finds the state as it was.
    wakeBefore();
    // Events that the check's own exchange lets through belong to that check.
    if (m_wakeChecking)
        return;
    if (!m_wakeCheck->isActive()) {
        m_wakeFirstEventMs = monotonicMs();
        m_wakeCheck->start(WakeSettleMs);
    } else {
        const qint64 left = WakeLatestMs - (monotonicMs() - m_wakeFirstEventMs);
        m_wakeCheck->start(int(std::clamp<qint64>(left, 0, WakeSettleMs)));
    }
    AlarmAlarm(DateTime::now());
}

void TFrmMonitor::wakeCheck()
{
    if (!wakeAllowed() || !m_wakeKeepOnline)
        return;
    // Unticked meanwhile, or stopped by a logout or a limit action: nothing to restore.
    if (!tKeepAlive->isActive()) {
        m_wakeKeepOnline = false;
        return;
    }
    // Without its address the check could only fail; the address's return brings it back here.
    if (!m_wake->campusAddressPresent())
        return;
    // Another login, logout or check is under way: look again once it has had its time.
    if (accessBusy()) {
        m_wakeCheck->start(WakeSettleMs);
        return;
    }
    m_wakeKeepOnline = false;
    m_wakeChecking = true;
    CheckConnection();
    m_wakeChecking = false;
}
