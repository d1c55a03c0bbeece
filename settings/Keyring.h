#pragma once

#include <QByteArray>
#include <QString>

// The desktop's keyring (the Secret Service, or KWallet on Plasma) through QtKeychain: one item per
// login ID. Every call waits for the keyring in a local event loop, so the GUI keeps running, as it does
// during an exchange; handlers may run nested inside it.
namespace Keyring {

enum class Result
{
    Stored,     // read: found; write: kept; remove: gone (or never there)
    Absent,     // read only: no item for this login ID
    NoService,  // nothing on the session bus keeps secrets
    Refused,    // the keyring is locked, or the user declined to unlock it
    Failed,     // any other failure of a keyring that is there
    Unfinished, // the program's exit ended the wait: the keyring may still do it, or not
};

struct Reading
{
    Result result = Result::Failed;
    QByteArray password; // Windows-1252, filled when Stored
};

// The item's label, as the keyring's own tool shows it.
QString label(const QByteArray &loginId);

// Whether the session bus runs or can start a keyring, asked of the bus alone: no keyring is touched, so
// no prompt to unlock or create one appears.
bool offered();

Reading read(const QByteArray &loginId);
Result write(const QByteArray &loginId, const QByteArray &password);
Result remove(const QByteArray &loginId);

} // namespace Keyring
