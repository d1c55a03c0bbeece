#include "settings/SavedCredentials.h"

#include "platform/Registry.h"
#include "settings/Keyring.h"
#include "settings/Store.h"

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

Keyring::Reading readKeyring(const QByteArray &loginId)
{
    const Keyring::Reading reading = Keyring::read(loginId);
    note(reading.result);
    state().refused = reading.result == Keyring::Result::Refused;
    return reading;
}

// A keyring may report a write it did not make (a prompt that was dismissed): only what reads back counts.
bool keptInKeyring(const QByteArray &loginId, const QByteArray &password)
{
    if (note(Keyring::write(loginId, password)) != Keyring::Result::Stored)
        return false;
    const Keyring::Reading reading = readKeyring(loginId);
    return reading.result == Keyring::Result::Stored && reading.password == password;
}

} // namespace

namespace SavedCredentials {

void migrate(const std::function<void()> &afterKeyringWrite)
{
    if (PasswordInKeyring())
        return;
    const auto [loginId, password] = ReadCredentials();
    if (password.isEmpty() || !keptInKeyring(loginId, password))
        return;
    if (afterKeyringWrite)
        afterKeyringWrite();
    WriteCredentials(loginId, QByteArray(), true);
    Registry::instance().scrub(CredentialTraces(loginId, password));
}

Login load()
{
    const auto [loginId, scrambled] = ReadCredentials();
    if (!PasswordInKeyring()) {
        // The settings dialog says whether a password would be kept only scrambled; asking the bus, not
        // the keyring, shows no prompt to someone who stores no password.
        if (!state().refused)
            note(Keyring::offered() ? Keyring::Result::Absent : Keyring::Result::NoService);
        return {loginId, scrambled};
    }
    if (state().refused)
        return {loginId, {}};
    const Keyring::Reading reading = readKeyring(loginId);
    return {loginId, reading.result == Keyring::Result::Stored ? reading.password : QByteArray()};
}

void save(const QByteArray &loginId, const QByteArray &password)
{
    const bool marked = PasswordInKeyring();
    const auto [oldLoginId, scrambled] = ReadCredentials();
    if (password.isEmpty()) {
        if (marked && state().refused && loginId == oldLoginId) {
            WriteCredentials(loginId, QByteArray(), true);
            return;
        }
        // Only an item of ours is removed: asking a closed KWallet would prompt someone who never stored one.
        if (marked)
            note(Keyring::remove(oldLoginId));
        WriteCredentials(loginId, QByteArray(), false);
        return;
    }
    if (!keptInKeyring(loginId, password)) {
        // Nothing lost: kept as before, and moved into the keyring at a later start.
        WriteCredentials(loginId, password, false);
        return;
    }
    WriteCredentials(loginId, QByteArray(), true);
    if (marked && loginId != oldLoginId)
        Keyring::remove(oldLoginId);
    // Also the traces of this password in a damaged store moved aside, should it be the one typed again.
    std::vector<QByteArray> traces = CredentialTraces(loginId, password);
    if (!marked && !scrambled.isEmpty()) {
        const std::vector<QByteArray> old = CredentialTraces(oldLoginId, scrambled);
        traces.insert(traces.end(), old.begin(), old.end());
    }
    Registry::instance().scrub(traces);
}

QByteArray recall(const QByteArray &loginId)
{
    if (!PasswordInKeyring())
        return {};
    const Keyring::Reading reading = readKeyring(loginId);
    return reading.result == Keyring::Result::Stored ? reading.password : QByteArray();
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
