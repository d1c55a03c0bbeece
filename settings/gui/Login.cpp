/*
 * Shows a fixed-size modal login prompt. askCredentials fills it with the known pair, runs it and
 * returns the edited login ID and password as Windows-1252 bytes, or nothing when the dialog ends
 * any other way than through OK. With "remember" checked, OK first stores the pair through
 * UserChoices::applyCredentials and lets the session apply settings; without it, the dialog closes
 * at once. FormShow clears the checkbox on every showing, so remembering is chosen anew for each
 * prompt.
 */
#include "settings/gui/Login.h"

#include "access/Session.h"
#include "app/Text.h"
#include "platform/gui/Pictures.h"
#include "settings/Choices.h"
#include "settings/gui/Settings.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

TFrmLogin::TFrmLogin(UserChoices *choices, CampusSession *session)
    : FormDialog(nullptr), m_choices(choices), m_session(session)
{
    setObjectName(QStringLiteral("FrmLogin"));
    setWindowTitle(QStringLiteral("ZEPA Login"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);
    // Every child below is placed at absolute coordinates inside this fixed size.
    setFixedSize(190, 157);

    JvLabel1 = new QLabel(QStringLiteral("LoginID"), this);
    JvLabel1->setObjectName(QStringLiteral("JvLabel1"));
    JvLabel1->setGeometry(8, 14, 70, 16);
    // newCredentialEdit limits the field to 8 characters the Windows-1252 blocks can hold, and
    // masks the password field.
    editLoginID = newCredentialEdit(this, "editLoginID", false);
    editLoginID->setGeometry(80, 10, 100, 22);
    JvLabel2 = new QLabel(QStringLiteral("Passwort"), this);
    JvLabel2->setObjectName(QStringLiteral("JvLabel2"));
    JvLabel2->setGeometry(8, 46, 70, 16);
    editPassword = newCredentialEdit(this, "editPassword", true);
    editPassword->setGeometry(80, 42, 100, 22);
    boxSave = new QCheckBox(QStringLiteral("Passwort merken"), this);
    boxSave->setObjectName(QStringLiteral("boxSave"));
    boxSave->setGeometry(8, 78, 172, 20);
    btnCancel = new QPushButton(Pictures::icon("cancel"), QStringLiteral("Abbrechen"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(8, 120, 84, 26);
    btnCancel->setAutoDefault(false);
    btnOK = new QPushButton(Pictures::icon("ok"), QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(98, 120, 84, 26);
    // Enter triggers OK, and Cancel never becomes the default through focus.
    btnOK->setDefault(true);

    setTabOrder(editLoginID, editPassword);
    setTabOrder(editPassword, boxSave);
    setTabOrder(boxSave, btnCancel);
    setTabOrder(btnCancel, btnOK);

    connect(btnOK, &QPushButton::clicked, this, [this] {
        // The login follows once the keyring has the password to remember; one click stores it once.
        btnOK->setEnabled(false);
        btnOKClick([this] {
            // The dialog closes with 1 only while it is still shown, so a store that finishes
            // after the dialog was closed ends nothing.
            btnOK->setEnabled(true);
            if (isVisible())
                done(1);
        });
    });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
}

void TFrmLogin::btnOKClick(std::function<void()> done)
{
    // Nothing is stored, and `done` runs within the click, so OK closes the dialog at once.
    if (!boxSave->isChecked()) {
        if (done)
            done();
        return;
    }
    m_choices->applyCredentials({Text::toCp1252(editLoginID->text()), Text::toCp1252(editPassword->text())},
                                [this, done = std::move(done)] {
                                    // The session takes over the stored choices before the dialog
                                    // is released.
                                    m_session->ApplySettings(false);
                                    if (done)
                                        done();
                                });
}

void TFrmLogin::FormShow()
{
    // The cursor lands in the first field still to be filled.
    if (editLoginID->text().isEmpty())
        editLoginID->setFocus();
    else
        editPassword->setFocus();
    boxSave->setChecked(false);
}

std::optional<Credentials> TFrmLogin::askCredentials(const Credentials &known)
{
    editLoginID->setText(Text::fromCp1252(known.loginId));
    editPassword->setText(Text::fromCp1252(known.password));
    // Cancel gives 2, and the window's close button gives another result; only OK's 1 returns a
    // pair.
    if (exec() != 1)
        return std::nullopt;
    // The pair is returned whether or not it was remembered, read again from the fields after any
    // edits.
    return Credentials{Text::toCp1252(editLoginID->text()), Text::toCp1252(editPassword->text())};
}
