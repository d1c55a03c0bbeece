#pragma once

#include "settings/Options.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QTimer;

// The campus session: whether the user is logged in, the login and logout at the login server, the
// connection watch of "Bleib ständig online" and the re-logins after a drop and after the daily closing.
// One access operation (login, logout, connection check, re-login, statistics login) runs at a time.
class CampusSession : public QObject
{
    Q_OBJECT
public:
    explicit CampusSession(QObject *parent = nullptr);

    // The user's choices and the login dialog; until they are set, nothing is ticked and nothing is asked.
    void setOptions(const Options *options) { m_options = options; }
    void setPrompt(CredentialsPrompt *prompt) { m_prompt = prompt; }

    // The session's state: it alone changes it, and says so (loggedInChanged, externalIPChanged).
    bool LoggedIn() const { return m_loggedIn; }
    const QByteArray &ExternalIP() const { return m_externalIP; }
    // As the last reading of the settings left them, or the keyring's later answer.
    const QByteArray &LoginID() const { return m_loginId; }
    const QByteArray &Password() const { return m_password; }
    bool AutoLogout() const { return m_autoLogout; }
    // The watches: tKeepAlive of "Bleib ständig online", tDisconnected for a session the server ended.
    const QTimer *keepAliveTimer() const { return tKeepAlive; }
    const QTimer *disconnectedTimer() const { return tDisconnected; }
    void stopKeepAlive();
    // The program ends: neither watch runs again.
    void stopWatches();
    // The counting starts logged out, with no public address known.
    void startLoggedOut();

    // A state without the exchange that leads to it, for tests of what follows from it.
    void setLoggedInForTesting(bool loggedIn) { m_loggedIn = loggedIn; }
    void setPasswordForTesting(const QByteArray &password) { m_password = password; }
    void setAutoLogoutForTesting(bool autoLogout) { m_autoLogout = autoLogout; }
    QTimer *keepAliveTimerForTesting() const { return tKeepAlive; }
    QTimer *disconnectedTimerForTesting() const { return tDisconnected; }

    // Every exchange runs on the event loop: these start a sequence and return; `done` runs at its end.
    // Each sequence is a chain of small steps, each started by the previous one's result.

    // Login and logout (access/Login.cpp)
    void ApplySettings(bool login, std::function<void()> done = {});
    // The login post and its reading; the statistics address only when asked for.
    using LoginDone = std::function<void(int result, const QByteArray &statisticUrl)>;
    void DoLogin(const QByteArray &loginId, const QByteArray &password, bool wantStatistic, LoginDone done);
    void DoLogout(std::function<void(int result)> done);
    // The logout of the exit: given at most `limit`, then the exit goes on whatever the answer.
    void logoutAtExit(std::chrono::milliseconds limit, std::function<void()> done);
    // The caption follows at once; the state once the public address is known.
    void SetLoggedIn(bool state, std::function<void()> done = {});

    // The login or logout of the tray item: whether it ran at all, and whether it succeeded.
    struct AccessResult
    {
        bool ran = false;
        bool succeeded = false;
    };
    void LogInOut(std::function<void(AccessResult)> done = {});
    // DoLogin with the stored credentials, or with those the login dialog asks for when no password is
    // stored; nothing when the dialog was declined.
    void loginWithPrompt(bool wantStatistic,
                         std::function<void(std::optional<int>, const QByteArray &)> done);
    // A login that finds no password asks the keyring again: it may have been locked until now. `done`
    // runs once it has answered.
    void recallPassword(std::function<void()> done);
    // The balloons of a login's result, after the echo's confirmation of a success; true when online.
    // The success text differs between the tray's login and the re-login after the daily closing.
    void ReportLoginResult(int result, const QString &onlineText, std::function<void(bool online)> done);
    // After the daily closing: logged in again when the user was or wants to be.
    void reloginAfterClosing();

    // While the start reads the stored login: a login, re-login or check that needs the password waits
    // for the reading instead of asking for one. The release takes the credentials read and lets them go on.
    void holdCredentials() { m_credentialsHeld = true; }
    void releaseCredentials();

    // False when another access operation runs; the caller then does nothing.
    bool beginAccess();
    void endAccess();
    bool accessBusy() const { return m_accessBusy; }

    // tKeepAlive runs exactly when "Bleib ständig online" is ticked.
    void followKeepAliveSetting();
    // Stop and start, so that the full interval begins again; a stopped timer stays stopped.
    static void restartIfRunning(QTimer *timer);
    // Counted download traffic proves the connection: both watches begin their interval again.
    void downloadCounted();

    // Connection watch (access/Watch.cpp)
    bool IsOnline();
    void GetExternalIP(std::function<void(const QByteArray &address)> done);
    void CheckConnection(std::function<void()> done = {});
    void tKeepAliveTimer();
    void tDisconnectedTimer();

    // How long a login waits before the echo may confirm it: the portal opens a moment after its answer.
    static constexpr std::chrono::milliseconds LoginSettle{1500};

signals:
    void balloon(int kind, const QString &title, const QString &text);
    // The tray item's caption follows at once; the rest when the state is set.
    void logInOutCaption(bool loggedIn);
    void loggedInChanged(bool loggedIn);
    void externalIPChanged();
    // The echo probe runs: tray input waits meanwhile.
    void probing(bool running);
    // An access operation ended: a limit action that waited for it may run now.
    void accessEnded();
    // A step of an access sequence began ("login post", "login wait", "echo check", "public address",
    // "logout post", "access end"): the order is the sequence's.
    void stepped(const QString &step);
    // The keyring gave the password after all: the settings in memory hold it too, as after a reading at
    // start.
    void passwordRecalled(const QByteArray &password);

private:
    // Logged out, and the password recalled; false, with the balloon that says so, when there is none.
    void prepareRelogin(std::function<void(bool ready)> done);
    bool keepAliveTicked() const { return m_options && m_options->keepAlive(); }

    const Options *m_options = nullptr;
    CredentialsPrompt *m_prompt = nullptr;
    bool m_loggedIn = false;
    QByteArray m_externalIP;
    QByteArray m_loginId;
    QByteArray m_password;
    bool m_autoLogout = false;
    QTimer *tKeepAlive = nullptr;
    QTimer *tDisconnected = nullptr;
    bool m_accessBusy = false;
    bool m_credentialsHeld = false;
    std::vector<std::function<void()>> m_afterCredentials;
    quint64 m_stateGeneration = 0;
};
