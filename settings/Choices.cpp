/*
 * Keeps the settings choices in memory and in the store. `load` reads the flags and the saved
 * credentials once they answer. `apply` queues whole value sets in `m_applies` and writes them one
 * at a time, front first. `m_values` and the `changed` signal follow only after the credentials
 * save has answered.
 */
#include "settings/Choices.h"

#include "app/Text.h"
#include "settings/SavedCredentials.h"
#include "settings/Store.h"

namespace {

// As the dialog's fields hold them: at most 8 characters.
QByteArray fieldText(const QByteArray &bytes)
{
    // Decodes, keeps the first 8 characters and encodes again, so a 10-character ID keeps its
    // first 8.
    return Text::toCp1252(Text::fromCp1252(bytes).left(8));
}

} // namespace

UserChoices::UserChoices(QObject *parent) : QObject(parent) {}

void UserChoices::load(std::function<void()> done)
{
    SavedCredentials::load(this, [this, done = std::move(done)](const SavedCredentials::Login &login) {
        m_values.autoLogin = ReadIntSetting(Stored::AutoLogin, 0) != 0;
        m_values.login = {fieldText(login.loginId), fieldText(login.password)};
        m_values.autoLogout = ReadIntSetting(Stored::AutoLogout, 0) != 0;
        m_values.keepAlive = ReadIntSetting(Stored::KeepAlive, 0) != 0;
        m_values.autoRZText = ReadIntSetting(Stored::AutoRZText, 0) != 0;
        emit changed();
        if (done)
            done();
    });
}

void UserChoices::apply(const Values &values, std::function<void()> done)
{
    m_applies.push_back({values, std::move(done)});
    // Only an apply that finds the queue empty starts writing; later ones wait until the ones
    // before them finish.
    if (m_applies.size() == 1)
        applyFirst();
}

void UserChoices::applyFirst()
{
    const Values &values = m_applies.front().values;
    // AutoLogin is written before the credentials save, the other flags only once it answers.
    WriteIntSetting(Stored::AutoLogin, values.autoLogin ? 1 : 0);
    SavedCredentials::save(values.login.loginId, values.login.password, this, [this] {
        // Moved out of the deque before the pop, so that `values` and `done` remain valid
        // afterwards.
        Apply applied = std::move(m_applies.front());
        m_applies.pop_front();
        const Values &values = applied.values;
        WriteIntSetting(Stored::AutoLogout, values.autoLogout ? 1 : 0);
        WriteIntSetting(Stored::KeepAlive, values.keepAlive ? 1 : 0);
        WriteIntSetting(Stored::AutoRZText, values.autoRZText ? 1 : 0);
        m_values = values;
        emit changed();
        if (applied.done)
            applied.done();
        if (!m_applies.empty())
            applyFirst();
    });
}

void UserChoices::applyCredentials(const Credentials &login, std::function<void()> done)
{
    // On top of what waits to be applied, so that its other choices are not undone.
    Values values = m_applies.empty() ? m_values : m_applies.back().values;
    values.login = login;
    apply(values, std::move(done));
}

void UserChoices::takeRecalledPassword(const QByteArray &password)
{
    // The password changes in memory only; nothing is written to the store.
    m_values.login.password = fieldText(password);
    emit changed();
}
