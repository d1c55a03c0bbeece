#include "access/Session.h"

#include "access/Answers.h"
#include "access/Http.h"
#include "access/LoginAnswer.h"
#include "app/Lifetime.h"
#include "app/Text.h"
#include "campus/Campus.h"
#include "settings/SavedCredentials.h"

#include <QThread>
#include <QTimer>

#include <optional>

namespace {

// A form post to the login server: its answer, or nothing when none came (LoginMessage then holds the
// error text of a failed exchange; one that could not start leaves it as it was).
std::optional<QByteArray> PostToLoginServer(const QByteArray &body)
{
    const HttpResult result = HttpRequest(Campus::LoginURL, &body);
    if (result.outcome == HttpOutcome::Failed)
        LoginMessage = result.error;
    if (result.outcome != HttpOutcome::Completed)
        return std::nullopt;
    return LoginAnswer;
}

} // namespace

CampusSession::CampusSession(QObject *parent) : QObject(parent)
{
    tKeepAlive = new QTimer(this);
    tKeepAlive->setObjectName(QStringLiteral("tKeepAlive"));
    tKeepAlive->setInterval(600000);
    connect(tKeepAlive, &QTimer::timeout, this, &CampusSession::tKeepAliveTimer);
    tDisconnected = new QTimer(this);
    tDisconnected->setObjectName(QStringLiteral("tDisconnected"));
    tDisconnected->setInterval(1800000);
    connect(tDisconnected, &QTimer::timeout, this, &CampusSession::tDisconnectedTimer);
}

void CampusSession::followKeepAliveSetting()
{
    if (keepAliveTicked())
        tKeepAlive->start();
    else
        tKeepAlive->stop();
}

void CampusSession::restartIfRunning(QTimer *timer)
{
    if (timer->isActive()) {
        timer->stop();
        timer->start();
    }
}

bool CampusSession::beginAccess()
{
    if (m_accessBusy)
        return false;
    m_accessBusy = true;
    return true;
}

void CampusSession::endAccess()
{
    m_accessBusy = false;
    // A limit passed during another operation acts once that one has ended.
    emit accessEnded();
}

void CampusSession::downloadCounted()
{
    restartIfRunning(tKeepAlive);
    restartIfRunning(tDisconnected);
}

void CampusSession::ApplySettings(bool login)
{
    const bool keepAlive = keepAliveTicked();
    const bool autoLogin = m_options && m_options->autoLogin();
    if (LoggedIn || autoLogin) {
        tKeepAlive->stop();
        if (keepAlive)
            tKeepAlive->start();
    }
    if (LoggedIn) {
        tDisconnected->stop();
        if (!keepAlive)
            tDisconnected->start();
    }
    const Credentials stored = m_options ? m_options->credentials() : Credentials();
    LoginID = Text::fixedField(stored.loginId);
    Password = Text::fixedField(stored.password);
    AutoLogout = m_options && m_options->autoLogout();
    if (!login)
        return;
    SetLoggedIn(IsOnline());
    if (LoggedIn && autoLogin)
        emit balloon(1, QStringLiteral("Login unnötig"), QStringLiteral("Sie sind jetzt online."));
    if (!LoggedIn && autoLogin)
        LogInOut();
}

int CampusSession::DoLogin(const QByteArray &loginId, const QByteArray &password, QByteArray *statisticUrl)
{
    // Encoded as form fields must be, so "&", "=", "+" and "%" in a password reach the server as typed.
    QByteArray body =
        "username=" + Http::formEncode(loginId) + "&password=" + Http::formEncode(password) + "&action=Login";
    if (statisticUrl)
        body += "&ShowTraffic=1";
    const std::optional<QByteArray> answer = PostToLoginServer(body);
    if (!answer)
        return 1;
    const LoginReading reading = readLoginAnswer(*answer, statisticUrl != nullptr);
    LoginMessage = reading.message;
    if (reading.result == 0 && statisticUrl)
        *statisticUrl = reading.statisticUrl;
    return reading.result;
}

int CampusSession::DoLogout()
{
    const std::optional<QByteArray> answer = PostToLoginServer("action=Logout");
    if (!answer)
        return 1;
    const AnswerPage page = ParseAnswerPage(*answer);
    LoginMessage = page.message;
    return page.title == "Logout erfolgreich" ? 0 : 2;
}

void CampusSession::SetLoggedIn(bool state)
{
    // The newest call wins: an older one that resumes after its address query writes nothing back.
    const quint64 generation = ++m_stateGeneration;
    emit logInOutCaption(state);
    if (state != LoggedIn) {
        if (state) {
            const QByteArray address = GetExternalIP();
            if (generation != m_stateGeneration)
                return;
            ExternalIP = address;
        } else {
            ExternalIP = "?.?.?.?";
        }
        emit externalIPChanged();
    }
    if (!state)
        tDisconnected->stop();
    LoggedIn = state;
    emit loggedInChanged(state);
}

CampusSession::AccessResult CampusSession::LogInOut()
{
    if (!beginAccess())
        return {};
    AccessResult outcome{true, false};

    if (LoggedIn) {
        if (DoLogout() != 0) {
            emit balloon(3, QStringLiteral("Logout Fehler"), Text::fromCp1252(LoginMessage));
        } else if (IsOnline()) {
            emit balloon(3, QStringLiteral("Logout Fehler"),
                         QStringLiteral("Logout-Server interner Fehler."));
        } else {
            SetLoggedIn(false);
            emit balloon(1, QStringLiteral("Logout erfolgreich"), QStringLiteral("Sie sind jetzt offline."));
            followKeepAliveSetting();
            outcome.succeeded = true;
        }
        endAccess();
        return outcome;
    }

    // Declined: nothing was sent and nothing is shown.
    if (const std::optional<int> result = loginWithPrompt())
        outcome.succeeded = ReportLoginResult(*result, QStringLiteral("Sie sind jetzt online."));
    endAccess();
    return outcome;
}

void CampusSession::recallPassword()
{
    if (!Password.isEmpty())
        return;
    const QByteArray password = SavedCredentials::recall(LoginID);
    if (password.isEmpty())
        return;
    Password = Text::fixedField(password);
    emit passwordRecalled(Password);
}

std::optional<int> CampusSession::loginWithPrompt(QByteArray *statisticUrl)
{
    recallPassword();
    if (!Password.isEmpty())
        return DoLogin(LoginID, Password, statisticUrl);
    const std::optional<Credentials> typed =
        m_prompt ? m_prompt->askCredentials({LoginID, Password}) : std::nullopt;
    if (!typed)
        return std::nullopt;
    return DoLogin(typed->loginId, typed->password, statisticUrl);
}

bool CampusSession::ReportLoginResult(int result, const QString &onlineText)
{
    if (result == 0) {
        QThread::msleep(1500);
        if (!IsOnline()) {
            emit balloon(3, QStringLiteral("Login Fehler"), QStringLiteral("Login-Server interner Fehler."));
            return false;
        }
        SetLoggedIn(true);
        restartIfRunning(tDisconnected);
        // Staying online means watching the connection from now on.
        followKeepAliveSetting();
        emit balloon(1, QStringLiteral("Login erfolgreich"), onlineText);
        return true;
    }
    if (result == 2)
        emit balloon(3, QStringLiteral("Login Fehler"),
                     QStringLiteral("Überprüfen Sie Ihr LoginID und Passwort."));
    else
        emit balloon(3, QStringLiteral("Login Fehler"), Text::fromCp1252(LoginMessage));
    return false;
}

void CampusSession::reloginAfterClosing()
{
    if (!LoggedIn && !(m_options && m_options->autoLogin()))
        return;
    // The last hand-over at exit may close the day, but a login now would undo the logout at exit.
    if (Lifetime::ending())
        return;
    if (!beginAccess())
        return;
    SetLoggedIn(false);
    recallPassword();
    // Without a stored password a login could only blame the user's credentials.
    if (Password.isEmpty())
        emit balloon(3, QStringLiteral("Verbindung unterbrochen"),
                     QStringLiteral("Bitte manuell wieder einloggen."));
    else
        ReportLoginResult(DoLogin(LoginID, Password), QStringLiteral("Sie sind jetzt wieder online."));
    endAccess();
}
