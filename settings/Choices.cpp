#include "settings/Choices.h"

#include "app/Text.h"
#include "settings/SavedCredentials.h"
#include "settings/Store.h"

namespace {

// As the dialog's fields hold them: at most 8 characters.
QByteArray fieldText(const QByteArray &bytes)
{
    return Text::toCp1252(Text::fromCp1252(bytes).left(8));
}

} // namespace

UserChoices::UserChoices(QObject *parent) : QObject(parent) {}

void UserChoices::load()
{
    m_values.autoLogin = ReadIntSetting(Stored::AutoLogin, 0) != 0;
    const SavedCredentials::Login login = SavedCredentials::load();
    m_values.login = {fieldText(login.loginId), fieldText(login.password)};
    m_values.autoLogout = ReadIntSetting(Stored::AutoLogout, 0) != 0;
    m_values.keepAlive = ReadIntSetting(Stored::KeepAlive, 0) != 0;
    m_values.autoRZText = ReadIntSetting(Stored::AutoRZText, 0) != 0;
    emit changed();
}

void UserChoices::apply(const Values &values)
{
    WriteIntSetting(Stored::AutoLogin, values.autoLogin ? 1 : 0);
    SavedCredentials::save(values.login.loginId, values.login.password);
    WriteIntSetting(Stored::AutoLogout, values.autoLogout ? 1 : 0);
    WriteIntSetting(Stored::KeepAlive, values.keepAlive ? 1 : 0);
    WriteIntSetting(Stored::AutoRZText, values.autoRZText ? 1 : 0);
    m_values = values;
    emit changed();
}

void UserChoices::applyCredentials(const Credentials &login)
{
    Values values = m_values;
    values.login = login;
    apply(values);
}

void UserChoices::takeRecalledPassword(const QByteArray &password)
{
    m_values.login.password = fieldText(password);
    emit changed();
}
