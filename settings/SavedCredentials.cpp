#include "settings/SavedCredentials.h"

#include "platform/Registry.h"
#include "settings/Keyring.h"
#include "settings/Store.h"

#include <QCoreApplication>

namespace {

struct State
{
    Keyring::Result last = Keyring::Result::Absent;
    // The keyring refused to read the password: it stays unasked until a login needs it.
    bool refused = false;
};

State &state()
{
    static State s;
    return s;
}

bool answered(Keyring::Result result)
{
    return result == Keyring::Result::Stored || result == Keyring::Result::Absent;
}

Keyring::Result note(Keyring::Result result)
{
    state().last = result;
    return result;
}

void readKeyring(const QByteArray &loginId, QObject *context,
                 std::function<void(const Keyring::Reading &)> done)
{
    Keyring::read(loginId, context, [done = std::move(done)](const Keyring::Reading &reading) {
        note(reading.result);
        state().refused = reading.result == Keyring::Result::Refused;
        done(reading);
    });
}

// A keyring may report a write it did not make (a prompt that was dismissed): only what reads back counts.
void keptInKeyring(const QByteArray &loginId, const QByteArray &password, QObject *context,
                   std::function<void(bool)> done)
{
    Keyring::write(loginId, password, context,
                   [loginId, password, context, done = std::move(done)](Keyring::Result result) {
                       if (note(result) != Keyring::Result::Stored) {
                           done(false);
                           return;
                       }
                       readKeyring(loginId, context, [password, done](const Keyring::Reading &reading) {
                           done(reading.result == Keyring::Result::Stored && reading.password == password);
                       });
                   });
}

// From the event loop, as every answer of the keyring comes.
void later(QObject *context, std::function<void()> done)
{
    QMetaObject::invokeMethod(context ? context : QCoreApplication::instance(), std::move(done),
                              Qt::QueuedConnection);
}

} // namespace

namespace SavedCredentials {

void migrate(QObject *context, std::function<void()> done, std::function<void()> afterKeyringWrite)
{
    if (PasswordInKeyring()) {
        later(context, std::move(done));
        return;
    }
    // Plain copies: clang 14 cannot capture a structured binding.
    const std::pair<QByteArray, QByteArray> stored = ReadCredentials();
    const QByteArray loginId = stored.first;
    const QByteArray password = stored.second;
    if (password.isEmpty()) {
        later(context, std::move(done));
        return;
    }
    keptInKeyring(loginId, password, context,
                  [loginId, password, done = std::move(done),
                   afterKeyringWrite = std::move(afterKeyringWrite)](bool kept) {
                      if (kept) {
                          if (afterKeyringWrite)
                              afterKeyringWrite();
                          WriteCredentials(loginId, QByteArray(), true);
                          Registry::instance().scrub(CredentialTraces(loginId, password));
                      }
                      done();
                  });
}

void load(QObject *context, std::function<void(const Login &)> done)
{
    const auto [loginId, scrambled] = ReadCredentials();
    const Login stored{loginId, scrambled};
    if (!PasswordInKeyring()) {
        if (state().refused) {
            later(context, [done = std::move(done), stored] { done(stored); });
            return;
        }
        // The settings dialog says whether a password would be kept only scrambled; asking the bus, not
        // the keyring, shows no prompt to someone who stores no password.
        Keyring::offered(context, [done = std::move(done), stored](bool offered) {
            note(offered ? Keyring::Result::Absent : Keyring::Result::NoService);
            done(stored);
        });
        return;
    }
    if (state().refused) {
        later(context, [done = std::move(done), stored] { done({stored.loginId, {}}); });
        return;
    }
    readKeyring(loginId, context, [stored, done = std::move(done)](const Keyring::Reading &reading) {
        done({stored.loginId, reading.result == Keyring::Result::Stored ? reading.password : QByteArray()});
    });
}

void save(const QByteArray &loginId, const QByteArray &password, QObject *context, std::function<void()> done)
{
    const bool marked = PasswordInKeyring();
    const std::pair<QByteArray, QByteArray> old = ReadCredentials();
    const QByteArray oldLoginId = old.first;
    const QByteArray scrambled = old.second;
    if (password.isEmpty()) {
        if (marked && state().refused && loginId == oldLoginId) {
            WriteCredentials(loginId, QByteArray(), true);
            later(context, std::move(done));
            return;
        }
        // Only an item of ours is removed: asking a closed KWallet would prompt someone who never stored one.
        if (!marked) {
            WriteCredentials(loginId, QByteArray(), false);
            later(context, std::move(done));
            return;
        }
        Keyring::remove(oldLoginId, context, [loginId, done = std::move(done)](Keyring::Result result) {
            note(result);
            WriteCredentials(loginId, QByteArray(), false);
            done();
        });
        return;
    }
    keptInKeyring(
        loginId, password, context,
        [loginId, password, marked, oldLoginId, scrambled, context, done = std::move(done)](bool kept) {
            if (!kept) {
                // Nothing lost: kept as before, and moved into the keyring at a later start.
                WriteCredentials(loginId, password, false);
                done();
                return;
            }
            WriteCredentials(loginId, QByteArray(), true);
            if (marked && loginId != oldLoginId)
                Keyring::remove(oldLoginId, context, [](Keyring::Result) {});
            // Also the traces of this password in a damaged store moved aside, should it be the one typed
            // again.
            std::vector<QByteArray> traces = CredentialTraces(loginId, password);
            if (!marked && !scrambled.isEmpty()) {
                const std::vector<QByteArray> oldTraces = CredentialTraces(oldLoginId, scrambled);
                traces.insert(traces.end(), oldTraces.begin(), oldTraces.end());
            }
            Registry::instance().scrub(traces);
            done();
        });
}

void recall(const QByteArray &loginId, QObject *context, std::function<void(const QByteArray &)> done)
{
    // Nothing to ask: a re-login's balloon that says so comes with the loss it follows.
    if (!PasswordInKeyring()) {
        done({});
        return;
    }
    readKeyring(loginId, context, [done = std::move(done)](const Keyring::Reading &reading) {
        done(reading.result == Keyring::Result::Stored ? reading.password : QByteArray());
    });
}

bool scrambledOnly()
{
    return !answered(state().last);
}

void resetForTesting()
{
    state() = State{};
}

} // namespace SavedCredentials
