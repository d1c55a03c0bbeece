#pragma once

#include "settings/Options.h"

#include <QObject>

#include <deque>
#include <functional>

// What the user chose in the settings: loaded from the store at start and changed only by a command,
// which stores the choice before it takes it over. The rules ask here; the settings and login dialogs
// show these values and send what the user changed.
class UserChoices : public QObject, public Options
{
    Q_OBJECT
public:
    struct Values
    {
        bool autoLogin = false;
        bool autoLogout = false;
        bool keepAlive = false;
        bool autoRZText = false;
        Credentials login;
    };

    explicit UserChoices(QObject *parent = nullptr);

    // From the store; the password from the keyring where it keeps it, once it answers: `done` runs then.
    void load(std::function<void()> done = {});
    // The settings dialog's OK: everything stored, then taken over; `done` runs then. One that comes while
    // another waits for the keyring follows it.
    void apply(const Values &values, std::function<void()> done = {});
    // The login dialog's "save": the credentials stored as the settings dialog stores them.
    void applyCredentials(const Credentials &login, std::function<void()> done = {});
    // Some apply waits for the keyring.
    bool applying() const { return !m_applies.empty(); }
    // The keyring gave the password after all: it is the password in memory from now on.
    void takeRecalledPassword(const QByteArray &password);

    const Values &values() const { return m_values; }
    bool autoLogin() const override { return m_values.autoLogin; }
    bool autoLogout() const override { return m_values.autoLogout; }
    bool keepAlive() const override { return m_values.keepAlive; }
    bool autoRZText() const override { return m_values.autoRZText; }
    Credentials credentials() const override { return m_values.login; }

signals:
    void changed();

private:
    struct Apply
    {
        Values values;
        std::function<void()> done;
    };
    void applyFirst();

    Values m_values;
    std::deque<Apply> m_applies;
};
