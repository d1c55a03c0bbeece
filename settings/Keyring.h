#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QObject;

// The desktop's keyring (the Secret Service, or KWallet on Plasma) through QtKeychain: one item per
// login ID. Every call returns at once; its `done` runs later from the event loop, never inside the call
// and never once `context` has gone. The program's exit ends every call still waiting: its `done` then
// runs from the exit with Unfinished.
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
void offered(QObject *context, std::function<void(bool)> done);

void read(const QByteArray &loginId, QObject *context, std::function<void(const Reading &)> done);
void write(const QByteArray &loginId, const QByteArray &password, QObject *context,
           std::function<void(Result)> done);
void remove(const QByteArray &loginId, QObject *context, std::function<void(Result)> done);

// Calls that have not answered yet.
int waiting();

} // namespace Keyring
