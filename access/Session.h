#pragma once

#include "settings/Options.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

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

    bool AutoLogout = false;
    QByteArray ExternalIP;
    QByteArray LoginID;
    QByteArray Password;
    bool LoggedIn = false;
    QTimer *tKeepAlive = nullptr;
    QTimer *tDisconnected = nullptr;

    // Login and logout (access/Login.cpp)
    void ApplySettings(bool login);
    int DoLogin(const QByteArray &loginId, const QByteArray &password, QByteArray *statisticUrl = nullptr);
    int DoLogout();
    void SetLoggedIn(bool state);

    // The login or logout of the tray item: whether it ran at all, and whether it succeeded.
    struct AccessResult
    {
        bool ran = false;
        bool succeeded = false;
    };
    AccessResult LogInOut();
    // DoLogin with the stored credentials, or with those the login dialog asks for when no password is
    // stored; nothing when the dialog was declined.
    std::optional<int> loginWithPrompt(QByteArray *statisticUrl = nullptr);
    // A login that finds no password asks the keyring again: it may have been locked until now.
    void recallPassword();
    // The balloons of a login's result, after the echo's confirmation of a success; true when online.
    // The success text differs between the tray's login and the re-login after the daily closing.
    bool ReportLoginResult(int result, const QString &onlineText);
    // After the daily closing: logged in again when the user was or wants to be.
    void reloginAfterClosing();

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
    QByteArray GetExternalIP();
    void CheckConnection();
    void tKeepAliveTimer();
    void tDisconnectedTimer();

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
    // The keyring gave the password after all: the settings in memory hold it too, as after a reading at
    // start.
    void passwordRecalled(const QByteArray &password);

private:
    bool keepAliveTicked() const { return m_options && m_options->keepAlive(); }

    const Options *m_options = nullptr;
    CredentialsPrompt *m_prompt = nullptr;
    bool m_accessBusy = false;
    quint64 m_stateGeneration = 0;
};
