/*
 * Keeps the day's two counters against their limits. setCounter stores each new value, emits it
 * and moves the limit state from Normal to Warned to Over, raising a balloon at each step when
 * asked to. Passing the limit calls DoLimitAction. That action waits while the session is busy and
 * runs from runPendingAction once accessEnded arrives. runLimitAction logs out if needed and then
 * requests the restart or power-off countdown. The texts take the direction's three word forms
 * from the Directions table.
 */
#include "traffic/Limits.h"

#include "access/Session.h"
#include "app/Lifetime.h"
#include "settings/Store.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// The texts name the direction in three forms.
struct Direction
{
    Stored::Int64 setting;
    const char *noun;
    const char *infinitive;
    const char *participle;
};

// Indexed by direction, so every caller must pass 0 (download) or 1 (upload).
const Direction Directions[2] = {{Stored::Downloaded, "Download", "downloaden", "gedownloaded"},
                                 {Stored::Uploaded, "Upload", "uploaden", "geuploaded"}};

QString megabytes(double mb)
{
    return QString::number(mb, 'f', 0);
}

} // namespace

QString Limits::warnTitle(int direction)
{
    return QStringLiteral("Vorsicht mit dem %1!").arg(QLatin1String(Directions[direction].noun));
}

QString Limits::warnText(int direction)
{
    // The safe remainder is limit minus warning mark: 700 − 650 gives "50MB" for the download, 350
    // − 320 gives "30MB" for the upload.
    return QStringLiteral("Sie können nur noch %1MB gefahrlos %2!")
        .arg(megabytes(limitMB(direction) - warnMB(direction)),
             QLatin1String(Directions[direction].infinitive));
}

QString Limits::limitName(int direction)
{
    return QStringLiteral("%1limit").arg(QLatin1String(Directions[direction].noun));
}

QString Limits::overTitle(int direction)
{
    return QStringLiteral("%1 überschritten!").arg(limitName(direction));
}

QString Limits::overText(int direction)
{
    return QStringLiteral("Sie haben mehr als %1MB %2!")
        .arg(megabytes(limitMB(direction)), QLatin1String(Directions[direction].participle));
}

QString Limits::limitLabel(int direction)
{
    return QStringLiteral("%1 MB").arg(megabytes(limitMB(direction)));
}

QString Limits::glanceLabel(qint64 downloaded, qint64 uploaded)
{
    // Compares each counter as a fraction of its own limit. With 350 MB of 700 (0.5) against 200
    // MB of 350 (about 0.57), the upload is shown. A tie goes to the download.
    const int direction = double(downloaded) / limitMB(0) >= double(uploaded) / limitMB(1) ? 0 : 1;
    const qint64 bytes = std::max<qint64>(direction == 0 ? downloaded : uploaded, 0);
    // Integer division floors, so 312.9 MB shows as 312.
    return QStringLiteral("%1/%2 MB").arg(bytes / qint64(BytesPerMB)).arg(megabytes(limitMB(direction)));
}

int Limits::barPosition(qint64 bytes, double limitMB)
{
    // Truncated, not rounded. 350 MB against 700 gives 5000. Counts past the limit clamp to 10000,
    // and negative counts clamp to 0.
    const double position = std::trunc(double(bytes) / BytesPerMB * 10000.0 / limitMB);
    return int(std::clamp(position, 0.0, 10000.0));
}

Limits::Limits(CampusSession *session, QObject *parent) : QObject(parent), m_session(session)
{
    // A limit action deferred by DoLimitAction needs this signal to run at all.
    connect(m_session, &CampusSession::accessEnded, this, &Limits::runPendingAction);
}

void Limits::setState(int direction, LimitState state)
{
    (direction == 0 ? m_downloadState : m_uploadState) = state;
    emit stateChanged(direction, state);
}

void Limits::setCounter(int direction, bool warn, qint64 value)
{
    (direction == 0 ? m_downloaded : m_uploaded) = value;
    // A reference, so it sees setState's change within this call. A jump from 0 straight to 720 MB
    // download first becomes Warned, then Over, and raises both balloons.
    const LimitState &state = direction == 0 ? m_downloadState : m_uploadState;
    WriteInt64Setting(Directions[direction].setting, value);
    emit counterChanged(direction, value);
    const double mb = double(value) / BytesPerMB;
    // Only a counter back at 0 leaves Warned or Over. A lower non-zero value keeps the state, so
    // each balloon and action fires once per day.
    if (value == 0)
        setState(direction, LimitState::Normal);
    if (mb > warnMB(direction) && state == LimitState::Normal) {
        setState(direction, LimitState::Warned);
        if (warn)
            emit balloon(2, warnTitle(direction), warnText(direction));
    }
    if (mb > limitMB(direction) && state == LimitState::Warned) {
        setState(direction, LimitState::Over);
        if (warn)
            emit balloon(2, overTitle(direction), overText(direction));
        DoLimitAction();
    }
}

void Limits::loadCounters()
{
    // A negative stored value reads as 0.
    m_downloaded = std::max<qint64>(0, ReadInt64Setting(Stored::Downloaded, 0));
    m_uploaded = std::max<qint64>(0, ReadInt64Setting(Stored::Uploaded, 0));
}

void Limits::clearCounters()
{
    m_downloaded = 0;
    m_uploaded = 0;
    WriteInt64Setting(Stored::Downloaded, 0);
    WriteInt64Setting(Stored::Uploaded, 0);
}

void Limits::SetDownloaded(bool warn, qint64 value)
{
    setCounter(0, warn, value);
}

void Limits::SetUploaded(bool warn, qint64 value)
{
    setCounter(1, warn, value);
}

void Limits::setLimitAction(LimitAction action)
{
    if (action == m_limitAction)
        return;
    m_limitAction = action;
    emit limitActionChanged(action);
}

void Limits::DoLimitAction()
{
    if (m_limitAction == LimitAction::Nothing)
        return;
    // A login or check running now would swallow the logout: act as soon as it has ended.
    if (m_session->accessBusy()) {
        // Runs later from runPendingAction; the flag keeps it to one run however often the limit
        // is passed meanwhile.
        m_limitActionPending = true;
        return;
    }
    runLimitAction();
}

void Limits::runPendingAction()
{
    if (!m_limitActionPending)
        return;
    m_limitActionPending = false;
    runLimitAction();
}

void Limits::runLimitAction()
{
    // The program is ending: no countdown and no dialog any more, and the exit has already logged out
    // when its setting asks for it; only a student who would stay logged in past the limit is logged out.
    if (Lifetime::exiting()) {
        // The exit's own logout already ran when AutoLogout is set, so only a session it would
        // leave logged in is ended here.
        if (m_session->LoggedIn() && !m_session->AutoLogout())
            m_session->DoLogout([](int) {});
        return;
    }
    const LimitAction action = m_limitAction;
    // The countdown begins once the logout has had its answer.
    auto countdown = [this, action] {
        if (action == LimitAction::Restart)
            emit countdownRequested(2);
        else if (action == LimitAction::Shutdown)
            emit countdownRequested(8);
    };
    if (!m_session->LoggedIn()) {
        // Without a login there is nothing to end. The Logout action then does nothing, since
        // countdown only acts on Restart and Shutdown.
        countdown();
        return;
    }
    m_session->stopKeepAlive();
    // The countdown follows whatever the access result is.
    m_session->LogInOut([this, countdown](CampusSession::AccessResult) {
        m_session->stopKeepAlive();
        countdown();
    });
}
