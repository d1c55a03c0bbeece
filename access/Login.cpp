/*
 * Keeps the campus session: the logged-in state, the external address and two watch timers, and
 * the login and logout exchanges with the login server. Every post goes through postToLoginServer,
 * whose answer or error text ends up in LoginMessage before the callers read it. LogInOut and
 * reloginAfterClosing take the single access flag with beginAccess and must release it with
 * endAccess on every path, which also emits accessEnded. SetLoggedIn changes the state, asking for
 * the external address when going online, and a generation counter makes only its newest call
 * write. Credentials come from the options; while they are held, recallPassword queues its callers
 * until releaseCredentials runs them.
 */
#include "access/Session.h"

#include "access/Answers.h"
#include "access/Http.h"
#include "access/LoginAnswer.h"
#include "app/Lifetime.h"
#include "app/Text.h"
#include "campus/Campus.h"
#include "settings/SavedCredentials.h"

#include <QTimer>

#include <optional>

namespace {

using Answer = std::optional<QByteArray>;

// A form post to the login server: its answer, or nothing when none came (LoginMessage then holds the
// error text of a failed exchange; one that could not start leaves it as it was).
void postToLoginServer(const QByteArray &body, std::chrono::milliseconds limit, QObject *context,
                       std::function<void(const Answer &)> done)
{
    Http::TransferOptions options;
    // Only the overall limit differs from the defaults, so login answers are read as text bodies.
    options.limit = limit;
    Http::Transfer(Campus::LoginURL, &body, options, context,
                   [done = std::move(done)](Http::TransferResult transfer) {
                       // An exchange that could not start leaves LoginAnswer as it was.
                       if (transfer.outcome != HttpOutcome::NotStarted)
                           LoginAnswer = std::move(transfer.body);
                       if (transfer.outcome == HttpOutcome::Failed)
                           LoginMessage = transfer.error;
                       // A completed exchange hands on a copy of LoginAnswer; a failed or
                       // unstarted one hands on nothing.
                       done(transfer.outcome == HttpOutcome::Completed ? Answer(LoginAnswer) : std::nullopt);
                   });
}

// 1 when no answer came, 0 for the title "Logout erfolgreich", 2 for any other page, including one
// without the expected markers, whose message then reads "Fehler".
int readLogoutAnswer(const Answer &answer)
{
    if (!answer)
        return 1;
    const AnswerPage page = ParseAnswerPage(*answer);
    LoginMessage = page.message;
    return page.title == "Logout erfolgreich" ? 0 : 2;
}

} // namespace

CampusSession::CampusSession(QObject *parent) : QObject(parent)
{
    tKeepAlive = new QTimer(this);
    tKeepAlive->setObjectName(QStringLiteral("tKeepAlive"));
    // 600000 ms is 10 minutes, and 1800000 ms below is 30 minutes.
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

void CampusSession::stopKeepAlive()
{
    tKeepAlive->stop();
}

void CampusSession::stopWatches()
{
    tKeepAlive->stop();
    tDisconnected->stop();
}

void CampusSession::startLoggedOut()
{
    m_externalIP = "?.?.?.?";
    emit externalIPChanged();
    m_loggedIn = false;
    emit loggedInChanged(false);
}

// Stopping first makes start count the full interval again; a stopped timer stays stopped.
void CampusSession::restartIfRunning(QTimer *timer)
{
    if (timer->isActive()) {
        timer->stop();
        timer->start();
    }
}

bool CampusSession::beginAccess()
{
    // Only one flag and no queue: a caller that gets false must not call endAccess.
    if (m_accessBusy)
        return false;
    m_accessBusy = true;
    return true;
}

void CampusSession::endAccess()
{
    m_accessBusy = false;
    emit stepped(QStringLiteral("access end"));
    // A limit passed during another operation acts once that one has ended.
    emit accessEnded();
}

// Traffic pushes both watches back by their full interval.
void CampusSession::downloadCounted()
{
    restartIfRunning(tKeepAlive);
    restartIfRunning(tDisconnected);
}

void CampusSession::ApplySettings(bool login, std::function<void()> done)
{
    const bool keepAlive = keepAliveTicked();
    const bool autoLogin = m_options && m_options->autoLogin();
    // The keep-alive timer runs only with keep-alive ticked, and the disconnect watch only without
    // it, so at most one of the two is restarted here.
    if (m_loggedIn || autoLogin) {
        tKeepAlive->stop();
        if (keepAlive)
            tKeepAlive->start();
    }
    if (m_loggedIn) {
        tDisconnected->stop();
        if (!keepAlive)
            tDisconnected->start();
    }
    // The stored credentials replace those in use; without options both become empty.
    const Credentials stored = m_options ? m_options->credentials() : Credentials();
    m_loginId = Text::fixedField(stored.loginId);
    m_password = Text::fixedField(stored.password);
    m_autoLogout = m_options && m_options->autoLogout();
    if (!login) {
        if (done)
            done();
        return;
    }
    // Offline with auto-login ticked goes on to LogInOut; done waits for it, also when the access
    // flag is taken, because LogInOut then answers at once.
    SetLoggedIn(IsOnline(), [this, autoLogin, done = std::move(done)] {
        if (m_loggedIn && autoLogin)
            emit balloon(1, QStringLiteral("Login unnötig"), QStringLiteral("Sie sind jetzt online."));
        if (!m_loggedIn && autoLogin) {
            LogInOut([done](AccessResult) {
                if (done)
                    done();
            });
            return;
        }
        if (done)
            done();
    });
}

void CampusSession::DoLogin(const QByteArray &loginId, const QByteArray &password, bool wantStatistic,
                            LoginDone done)
{
    // Encoded as form fields must be, so "&", "=", "+" and "%" in a password reach the server as typed.
    QByteArray body =
        "username=" + Http::formEncode(loginId) + "&password=" + Http::formEncode(password) + "&action=Login";
    if (wantStatistic)
        body += "&ShowTraffic=1";
    emit stepped(QStringLiteral("login post"));
    postToLoginServer(body, Http::TextExchangeLimit, this,
                      [wantStatistic, done = std::move(done)](const Answer &answer) {
                          // No answer is result 1, with LoginMessage left holding the exchange's
                          // error text.
                          if (!answer) {
                              done(1, {});
                              return;
                          }
                          const LoginReading reading = readLoginAnswer(*answer, wantStatistic);
                          LoginMessage = reading.message;
                          // The statistics address is passed on only for result 0.
                          done(reading.result, reading.result == 0 ? reading.statisticUrl : QByteArray());
                      });
}

void CampusSession::DoLogout(std::function<void(int)> done)
{
    emit stepped(QStringLiteral("logout post"));
    postToLoginServer("action=Logout", Http::TextExchangeLimit, this,
                      [done = std::move(done)](const Answer &answer) { done(readLogoutAnswer(answer)); });
}

// The answer only updates LoginMessage; done runs whatever the outcome.
void CampusSession::logoutAtExit(std::chrono::milliseconds limit, std::function<void()> done)
{
    emit stepped(QStringLiteral("logout post"));
    postToLoginServer("action=Logout", limit, this, [done = std::move(done)](const Answer &answer) {
        readLogoutAnswer(answer);
        done();
    });
}

void CampusSession::SetLoggedIn(bool state, std::function<void()> done)
{
    // The newest call wins: an older one that comes back from its address query writes nothing.
    const quint64 generation = ++m_stateGeneration;
    emit logInOutCaption(state);
    auto finish = [this, state, done = std::move(done)] {
        if (!state)
            tDisconnected->stop();
        m_loggedIn = state;
        emit loggedInChanged(state);
        if (done)
            done();
    };
    // The same state runs finish anyway, so loggedInChanged is emitted again and done still runs.
    if (state == m_loggedIn) {
        finish();
        return;
    }
    // Going offline needs no query, so it completes within this call.
    if (!state) {
        m_externalIP = "?.?.?.?";
        emit externalIPChanged();
        finish();
        return;
    }
    GetExternalIP([this, generation, finish = std::move(finish), done](const QByteArray &address) {
        // An older call whose query returns after a newer SetLoggedIn leaves the address and the
        // state alone.
        if (generation != m_stateGeneration) {
            if (done)
                done();
            return;
        }
        m_externalIP = address;
        emit externalIPChanged();
        finish();
    });
}

void CampusSession::LogInOut(std::function<void(AccessResult)> done)
{
    // A busy session answers with a default AccessResult; every other path ends through end with
    // {true, succeeded}.
    if (!beginAccess()) {
        if (done)
            done({});
        return;
    }
    auto end = [this, done = std::move(done)](bool succeeded) {
        endAccess();
        if (done)
            done({true, succeeded});
    };

    if (m_loggedIn) {
        DoLogout([this, end](int result) {
            if (result != 0) {
                emit balloon(3, QStringLiteral("Logout Fehler"), Text::fromCp1252(LoginMessage));
                end(false);
                return;
            }
            emit stepped(QStringLiteral("echo check"));
            // The logout counts as failed while the echo services still show the connection
            // online.
            if (IsOnline()) {
                emit balloon(3, QStringLiteral("Logout Fehler"),
                             QStringLiteral("Logout-Server interner Fehler."));
                end(false);
                return;
            }
            SetLoggedIn(false, [this, end] {
                emit balloon(1, QStringLiteral("Logout erfolgreich"),
                             QStringLiteral("Sie sind jetzt offline."));
                followKeepAliveSetting();
                end(true);
            });
        });
        return;
    }

    // Declined: nothing was sent and nothing is shown.
    loginWithPrompt(false, [this, end](std::optional<int> result, const QByteArray &) {
        // No result means declined or ending: nothing was sent and nothing is shown.
        if (!result) {
            end(false);
            return;
        }
        ReportLoginResult(*result, QStringLiteral("Sie sind jetzt online."), end);
    });
}

void CampusSession::releaseCredentials()
{
    if (!m_credentialsHeld)
        return;
    m_credentialsHeld = false;
    const Credentials stored = m_options ? m_options->credentials() : Credentials();
    m_loginId = Text::fixedField(stored.loginId);
    m_password = Text::fixedField(stored.password);
    // Taken out first, so a callback that adds to m_afterCredentials does not change the list
    // being walked.
    const std::vector<std::function<void()>> waiting = std::move(m_afterCredentials);
    m_afterCredentials.clear();
    for (const std::function<void()> &next : waiting)
        next();
}

void CampusSession::recallPassword(std::function<void()> done)
{
    // While credentials are held, the call is repeated once releaseCredentials runs it.
    if (m_credentialsHeld) {
        m_afterCredentials.push_back([this, done = std::move(done)] { recallPassword(done); });
        return;
    }
    // A password already present is used without asking the keyring.
    if (!m_password.isEmpty()) {
        done();
        return;
    }
    // The keyring is asked for the password of the current login ID.
    SavedCredentials::recall(m_loginId, this, [this, done = std::move(done)](const QByteArray &password) {
        // A password that the settings brought meanwhile stays.
        if (!password.isEmpty() && m_password.isEmpty()) {
            m_password = Text::fixedField(password);
            emit passwordRecalled(m_password);
        }
        done();
    });
}

void CampusSession::loginWithPrompt(bool wantStatistic,
                                    std::function<void(std::optional<int>, const QByteArray &)> done)
{
    recallPassword([this, wantStatistic, done = std::move(done)] {
        // The end came while the keyring was asked: nothing is sent and nothing is asked.
        if (Lifetime::ending()) {
            done(std::nullopt, {});
            return;
        }
        // A stored password logs in without a prompt; otherwise the prompt is filled with what is
        // known, and no prompt or a declined one gives no result.
        auto report = [done](int result, const QByteArray &url) { done(result, url); };
        if (!m_password.isEmpty()) {
            DoLogin(m_loginId, m_password, wantStatistic, report);
            return;
        }
        const std::optional<Credentials> typed =
            m_prompt ? m_prompt->askCredentials({m_loginId, m_password}) : std::nullopt;
        if (!typed) {
            done(std::nullopt, {});
            return;
        }
        DoLogin(typed->loginId, typed->password, wantStatistic, report);
    });
}

void CampusSession::ReportLoginResult(int result, const QString &onlineText, std::function<void(bool)> done)
{
    if (result != 0) {
        // Result 2 points the user at the credentials; any other error shows the server's or the
        // exchange's text from LoginMessage.
        if (result == 2)
            emit balloon(3, QStringLiteral("Login Fehler"),
                         QStringLiteral("Überprüfen Sie Ihr LoginID und Passwort."));
        else
            emit balloon(3, QStringLiteral("Login Fehler"), Text::fromCp1252(LoginMessage));
        done(false);
        return;
    }
    emit stepped(QStringLiteral("login wait"));
    // After a successful login the echo check waits LoginSettle, and failing it still counts the
    // login as failed.
    QTimer::singleShot(LoginSettle, this, [this, onlineText, done = std::move(done)] {
        emit stepped(QStringLiteral("echo check"));
        if (!IsOnline()) {
            emit balloon(3, QStringLiteral("Login Fehler"), QStringLiteral("Login-Server interner Fehler."));
            done(false);
            return;
        }
        SetLoggedIn(true, [this, onlineText, done] {
            // A running disconnect watch starts its full interval again from the login.
            restartIfRunning(tDisconnected);
            // Staying online means watching the connection from now on.
            followKeepAliveSetting();
            emit balloon(1, QStringLiteral("Login erfolgreich"), onlineText);
            done(true);
        });
    });
}

void CampusSession::prepareRelogin(std::function<void(bool ready)> done)
{
    // Going offline completes within this call, before the password is looked up.
    SetLoggedIn(false);
    recallPassword([this, done = std::move(done)] {
        if (Lifetime::ending()) {
            done(false);
            return;
        }
        // Without a stored password a login could only blame the user's credentials.
        if (!m_password.isEmpty()) {
            done(true);
            return;
        }
        emit balloon(3, QStringLiteral("Verbindung unterbrochen"),
                     QStringLiteral("Bitte manuell wieder einloggen."));
        done(false);
    });
}

void CampusSession::reloginAfterClosing()
{
    // Only a session that was online, or one set to log in by itself, logs in again.
    if (!m_loggedIn && !(m_options && m_options->autoLogin()))
        return;
    // The last hand-over at exit may close the day, but a login now would undo the logout at exit.
    if (Lifetime::ending())
        return;
    // From here every path must reach endAccess, ready or not.
    if (!beginAccess())
        return;
    prepareRelogin([this](bool ready) {
        if (!ready) {
            endAccess();
            return;
        }
        // The credentials in use are sent without a prompt and without asking for statistics.
        DoLogin(m_loginId, m_password, false, [this](int result, const QByteArray &) {
            ReportLoginResult(result, QStringLiteral("Sie sind jetzt wieder online."),
                              [this](bool) { endAccess(); });
        });
    });
}
