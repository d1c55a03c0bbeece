#pragma once

#include <QByteArray>
#include <functional>

class QObject;

// The remembered login: the login ID in the store, the password in the desktop's keyring where one
// answers (the store marks it so), otherwise scrambled in the store as before. Every call returns at once
// and goes on as the keyring answers; its `done` runs from the event loop, never once `context` has gone.
namespace SavedCredentials {

struct Login
{
    QByteArray loginId;
    QByteArray password; // empty: none stored, or the keyring did not give it
};

// At start: a password kept scrambled in the store moves into the keyring. The store gives it up only
// after the keyring has handed it back, so a kill in between loses nothing; `afterKeyringWrite` runs there.
void migrate(QObject *context, std::function<void()> done, std::function<void()> afterKeyringWrite = {});

// What the settings dialog shows. A keyring that refused is not asked again before a login needs it.
void load(QObject *context, std::function<void(const Login &)> done);

// What the settings dialog stores. An empty password removes the keyring's item too, except one that a
// locked keyring kept from us: the student never saw it, so an untouched field says nothing about it.
void save(const QByteArray &loginId, const QByteArray &password, QObject *context,
          std::function<void()> done);

// The password for a login that found none: asks a keyring that refused before once more. `done` runs at
// once when the store keeps no password in the keyring.
void recall(const QByteArray &loginId, QObject *context, std::function<void(const QByteArray &)> done);

// Whether a password given now would be kept only scrambled in the store: the keyring did not take or
// answer the last request.
bool scrambledOnly();

void resetForTesting();

} // namespace SavedCredentials
