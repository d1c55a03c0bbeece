#pragma once

#include "platform/gui/Layer.h"

#include "platform/gui/FormDialog.h"
#include "settings/Choices.h"

#include <QValidator>

#include <functional>
#include <vector>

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

// The settings dialog: it shows the user's choices and sends what the user changed on OK.
class TFrmSettings : public FormDialog
{
    Q_OBJECT
public:
    TFrmSettings(CampusSession *session, UserChoices *choices);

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

    // `done` runs once the keyring has given the password, or said it has none.
    void LoadSettings(std::function<void()> done = {});
    // `done` runs once everything is stored and taken over.
    void btnOKClick(std::function<void()> done = {});
    // Once all six forms exist: the stored settings reach the monitor, with the start-up login; `done`
    // runs once that login has its outcome. The login waits for the reading of the stored settings, which
    // waits for the keyring only when the password is kept there.
    void applyAtStart(std::function<void()> done = {});
    bool loaded() const { return m_loaded; }

protected:
    void FormShow() override;
    void FormHide() override;

private:
    void showScrambledLine(bool shown);
    // The choices as they are, edits thrown away.
    void showChoices();
    // OK takes nothing before the stored settings are read, nor while a save waits for the keyring.
    void enableOK();

    CampusSession *m_session;
    UserChoices *m_choices;
    bool m_loaded = false;
    bool m_migrating = false;
    int m_showings = 0;
    std::vector<std::function<void()>> m_afterLoad;
};
