#pragma once

#include "platform/gui/Layer.h"

#include "platform/gui/FormDialog.h"
#include "settings/Options.h"

#include <QValidator>

class CampusSession;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Accepts only what the store's Windows-1252 credential blocks can hold.
class Cp1252Validator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &pos) const override;
};

// An edit field for a login ID or password: at most 8 Windows-1252 characters.
QLineEdit *newCredentialEdit(QWidget *parent, const char *name, bool masked);

// The settings dialog; its controls are the settings in memory, which the rules ask for.
class TFrmSettings : public FormDialog, public Options
{
    Q_OBJECT
public:
    explicit TFrmSettings(CampusSession *session);

    QLabel *JvLabel1 = nullptr;
    QLabel *JvLabel2 = nullptr;
    QLineEdit *editLoginID = nullptr;
    QLineEdit *editPassword = nullptr;
    QCheckBox *boxAutoStart = nullptr;
    QCheckBox *boxAutoLogin = nullptr;
    QCheckBox *boxAutoLogout = nullptr;
    QCheckBox *boxKeepAlive = nullptr;
    QCheckBox *boxAutoRZText = nullptr;
    // Shown while no keyring takes the password.
    QLabel *labScrambled = nullptr;
    QPushButton *btnOK = nullptr;
    QPushButton *btnCancel = nullptr;

    void LoadSettings();
    void btnOKClick();
    // Once all six forms exist: the stored settings reach the monitor, with the start-up login.
    void applyAtStart();

    bool autoLogin() const override;
    bool autoLogout() const override;
    bool keepAlive() const override;
    bool autoRZText() const override;
    Credentials credentials() const override;

protected:
    void FormShow() override;
    void FormHide() override;

private:
    void showScrambledLine(bool shown);

    CampusSession *m_session;
};
