#pragma once

#include <QByteArray>

#include <optional>

// A login ID and password as Windows-1252 bytes, each cut to the store's 8 characters.
struct Credentials
{
    QByteArray loginId;
    QByteArray password;
};

// What the user chose in the settings dialog. The dialog's controls hold it; the rules ask here when
// they need it, so they never read a widget.
class Options
{
public:
    virtual ~Options() = default;
    virtual bool autoLogin() const = 0;
    virtual bool autoLogout() const = 0;
    virtual bool keepAlive() const = 0;
    virtual bool autoRZText() const = 0;
    virtual Credentials credentials() const = 0;
};

// Asks the user for the credentials of a login that has no stored password; nothing when declined.
class CredentialsPrompt
{
public:
    virtual ~CredentialsPrompt() = default;
    virtual std::optional<Credentials> askCredentials(const Credentials &known) = 0;
};
