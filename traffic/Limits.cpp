#include "traffic/Limits.h"

#include "access/Session.h"
#include "app/Lifetime.h"
#include "settings/Store.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

struct Counter
{
    const char *setting;
    double limitMB;
    double warnMB;
    const char *warnTitle;
    const char *warnText;
    const char *overTitle;
    const char *overText;
};

const Counter Counters[2] = {{"downloaded", Limits::DownloadLimitMB, Limits::DownloadWarnMB,
                              "Vorsicht mit dem Download!", "Sie können nur noch 50MB gefahrlos downloaden!",
                              "Downloadlimit überschritten!", "Sie haben mehr als 700MB gedownloaded!"},
                             {"uploaded", Limits::UploadLimitMB, Limits::UploadWarnMB,
                              "Vorsicht mit dem Upload!", "Sie können nur noch 30MB gefahrlos uploaden!",
                              "Uploadlimit überschritten!", "Sie haben mehr als 350MB geuploaded!"}};

} // namespace

int Limits::barPosition(qint64 bytes, double limitMB)
{
    const double position = std::trunc(double(bytes) / BytesPerMB * 10000.0 / limitMB);
    return int(std::clamp(position, 0.0, 10000.0));
}

Limits::Limits(CampusSession *session, QObject *parent) : QObject(parent), m_session(session)
{
    connect(m_session, &CampusSession::accessEnded, this, &Limits::runPendingAction);
}

void Limits::setState(int direction, LimitState state)
{
    (direction == 0 ? downloadState : uploadState) = state;
    emit stateChanged(direction, state);
}

void Limits::setCounter(int direction, bool warn, qint64 value)
{
    const Counter &counter = Counters[direction];
    (direction == 0 ? Downloaded : Uploaded) = value;
    const LimitState &state = direction == 0 ? downloadState : uploadState;
    WriteInt64Setting(counter.setting, value);
    emit counterChanged(direction, value);
    const double mb = double(value) / BytesPerMB;
    if (value == 0)
        setState(direction, LimitState::Normal);
    if (mb > counter.warnMB && state == LimitState::Normal) {
        setState(direction, LimitState::Warned);
        if (warn)
            emit balloon(2, QString::fromUtf8(counter.warnTitle), QString::fromUtf8(counter.warnText));
    }
    if (mb > counter.limitMB && state == LimitState::Warned) {
        setState(direction, LimitState::Over);
        if (warn)
            emit balloon(2, QString::fromUtf8(counter.overTitle), QString::fromUtf8(counter.overText));
        DoLimitAction();
    }
}

void Limits::SetDownloaded(bool warn, qint64 value)
{
    setCounter(0, warn, value);
}

void Limits::SetUploaded(bool warn, qint64 value)
{
    setCounter(1, warn, value);
}

void Limits::DoLimitAction()
{
    if (!m_choice || m_choice->chosenLimitAction() == LimitAction::Nothing)
        return;
    // A login or check running now would swallow the logout: act as soon as it has ended.
    if (m_session->accessBusy()) {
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
        if (m_session->LoggedIn && !m_session->AutoLogout)
            m_session->DoLogout();
        return;
    }
    if (m_session->LoggedIn) {
        m_session->LogInOut();
        m_session->tKeepAlive->stop();
    }
    const LimitAction action = m_choice ? m_choice->chosenLimitAction() : LimitAction::Nothing;
    if (action == LimitAction::Restart)
        emit countdownRequested(2);
    else if (action == LimitAction::Shutdown)
        emit countdownRequested(8);
}
