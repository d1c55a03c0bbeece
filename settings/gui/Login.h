#pragma once

#include "platform/gui/Layer.h"

#include "platform/gui/FormDialog.h"
#include "settings/Options.h"

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class CampusSession;
class UserChoices;

// Asks for the login ID and password when a login is due and no password is stored.
class TFrmLogin : public FormDialog, public CredentialsPrompt
{
    Q_OBJECT
public:
    TFrmLogin(UserChoices *choices, CampusSession *session);

    QLabel *JvLabel1 = nullptr;
    QLabel *JvLabel2 = nullptr;
    QLineEdit *editLoginID = nullptr;
    QLineEdit *editPassword = nullptr;
    QCheckBox *boxSave = nullptr;
    QPushButton *btnCancel = nullptr;
    QPushButton *btnOK = nullptr;

    // `done` runs once what was to be remembered is stored.
    void btnOKClick(std::function<void()> done = {});
    std::optional<Credentials> askCredentials(const Credentials &known) override;

protected:
    void FormShow() override;

private:
    UserChoices *m_choices;
    CampusSession *m_session;
};
