#include "access/WakeWatch.h"

#include "access/Session.h"
#include "app/Lifetime.h"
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

WakeWatch::WakeWatch(Wake *wake, CampusSession *session, QObject *parent)
    : QObject(parent), m_wake(wake), m_session(session)
{
    m_wakeCheck = new QTimer(this);
    m_wakeCheck->setSingleShot(true);
    connect(m_wakeCheck, &QTimer::timeout, this, &WakeWatch::wakeCheck);
    connect(m_wake, &Wake::suspending, this, &WakeWatch::wakeBefore);
    connect(m_wake, &Wake::campusAddressLost, this, &WakeWatch::wakeBefore);
    connect(m_wake, &Wake::resumed, this, &WakeWatch::wakeAfter);
    connect(m_wake, &Wake::campusAddressReturned, this, &WakeWatch::wakeAfter);
}

bool WakeWatch::wakeAllowed() const
{
    return Lifetime::formsReady() && !Lifetime::ending();
}

void WakeWatch::wakeBefore()
{
    // Remembered now: by the time the computer is back, a closing's failed re-login or a right click
    // without a network may have marked the user as logged out.
    if (wakeAllowed() && m_session->LoggedIn() && m_session->keepAliveTimer()->isActive())
        m_wakeKeepOnline = true;
}

void WakeWatch::wakeAfter()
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
    emit closingDue(DateTime::now());
}

void WakeWatch::wakeCheck()
{
    if (!wakeAllowed() || !m_wakeKeepOnline)
        return;
    // Unticked meanwhile, or stopped by a logout or a limit action: nothing to restore.
    if (!m_session->keepAliveTimer()->isActive()) {
        m_wakeKeepOnline = false;
        return;
    }
    // Without its address the check could only fail; the address's return brings it back here.
    if (!m_wake->campusAddressPresent())
        return;
    // Another login, logout or check is under way: look again once it has had its time.
    if (m_session->accessBusy()) {
        m_wakeCheck->start(WakeSettleMs);
        return;
    }
    m_wakeKeepOnline = false;
    m_wakeChecking = true;
    m_session->CheckConnection([this] { m_wakeChecking = false; });
}
