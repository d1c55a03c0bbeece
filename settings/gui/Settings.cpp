#include "settings/gui/Settings.h"

#include "access/Session.h"
#include "app/Lifetime.h"
#include "app/Text.h"
#include "platform/Autostart.h"
#include "platform/gui/Pictures.h"
#include "settings/SavedCredentials.h"
#include "settings/Store.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

QValidator::State Cp1252Validator::validate(QString &input, int &) const
{
    return Text::isCp1252(input) ? Acceptable : Invalid;
}

QLineEdit *newCredentialEdit(QWidget *parent, const char *name, bool masked)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setMaxLength(8);
    edit->setValidator(new Cp1252Validator(edit));
    if (masked) {
        edit->setEchoMode(QLineEdit::Password);
        // Asterisks: eight of the style's round marks do not fit the narrow field.
        edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    }
    return edit;
}

TFrmSettings::TFrmSettings(CampusSession *session, UserChoices *choices)
    : FormDialog(nullptr), m_session(session), m_choices(choices)
{
    setObjectName(QStringLiteral("FrmSettings"));
    setWindowTitle(QStringLiteral("Einstellungen"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);
    setFixedSize(190, 210);

    JvLabel1 = new QLabel(QStringLiteral("LoginID"), this);
    JvLabel1->setObjectName(QStringLiteral("JvLabel1"));
    JvLabel1->setGeometry(8, 6, 80, 16);
    editLoginID = newCredentialEdit(this, "editLoginID", false);
    editLoginID->setGeometry(8, 22, 82, 22);
    JvLabel2 = new QLabel(QStringLiteral("Passwort"), this);
    JvLabel2->setObjectName(QStringLiteral("JvLabel2"));
    JvLabel2->setGeometry(100, 6, 80, 16);
    editPassword = newCredentialEdit(this, "editPassword", true);
    editPassword->setGeometry(100, 22, 82, 22);

    auto box = [this](const char *name, const QString &caption, int top) {
        auto *check = new QCheckBox(caption, this);
        check->setObjectName(QLatin1String(name));
        check->setGeometry(8, top, 176, 20);
        return check;
    };
    boxAutoStart = box("boxAutoStart", QStringLiteral("Start mit Windows"), 54);
    boxAutoLogin = box("boxAutoLogin", QStringLiteral("Login beim Starten"), 76);
    boxAutoLogout = box("boxAutoLogout", QStringLiteral("Logout beim Beenden"), 98);
    boxKeepAlive = box("boxKeepAlive", QStringLiteral("Bleib ständig online"), 120);
    boxAutoRZText = box("boxAutoRZText", QStringLiteral("Zeig neue RZTexte"), 142);

    btnOK = new QPushButton(Pictures::icon("ok"), QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(8, 176, 84, 26);
    btnOK->setDefault(true);
    btnCancel = new QPushButton(Pictures::icon("cancel"), QStringLiteral("Abbrechen"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(98, 176, 84, 26);
    btnCancel->setAutoDefault(false);

    labScrambled = new QLabel(QStringLiteral("Passwort nur verschleiert gespeichert."), this);
    labScrambled->setObjectName(QStringLiteral("labScrambled"));
    labScrambled->setToolTip(QStringLiteral("Kein Schlüsselbund des Desktops erreichbar: das Passwort liegt "
                                            "nur verschleiert in den Einstellungen."));
    labScrambled->setWordWrap(true);
    labScrambled->setGeometry(8, 164, 174, 30);
    labScrambled->hide();

    setTabOrder(editLoginID, editPassword);
    setTabOrder(editPassword, btnOK);
    setTabOrder(btnOK, btnCancel);
    setTabOrder(btnCancel, boxAutoStart);
    setTabOrder(boxAutoStart, boxAutoLogin);
    setTabOrder(boxAutoLogin, boxAutoLogout);
    setTabOrder(boxAutoLogout, boxKeepAlive);
    setTabOrder(boxKeepAlive, boxAutoRZText);

    connect(btnOK, &QPushButton::clicked, this, [this] {
        // A second click while the keyring takes the first would store and apply twice.
        btnOK->setEnabled(false);
        btnOKClick([this, showing = m_showings] {
            enableOK();
            // The dialog stays until the keyring has answered, unless it was closed meanwhile.
            if (isVisible() && showing == m_showings)
                done(1);
        });
    });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });

    // A password the keyring gave later shows up here too; an open dialog keeps the user's edits.
    connect(m_choices, &UserChoices::changed, this, [this] {
        if (!isVisible())
            showChoices();
        enableOK();
    });
    enableOK();
    auto loaded = [this] {
        m_loaded = true;
        m_session->releaseCredentials();
        enableOK();
        const std::vector<std::function<void()>> waiting = std::move(m_afterLoad);
        m_afterLoad.clear();
        for (const std::function<void()> &next : waiting)
            next();
    };
    if (PasswordInKeyring()) {
        // The login waits for the keyring, which may wait for a prompt nobody answers: the tray, the count
        // and the exit do not. A login meanwhile would find no password and ask for one, so it waits too.
        m_session->holdCredentials();
        LoadSettings(loaded);
        return;
    }
    // A password kept scrambled serves the start's login at once; it moves into the keyring whenever one
    // answers. OK stores nothing meanwhile: a save could cross the move.
    m_migrating = true;
    LoadSettings(loaded);
    SavedCredentials::migrate(this, [this] {
        m_migrating = false;
        // The line about a password kept only scrambled follows what the keyring answered.
        if (!isVisible())
            showChoices();
        enableOK();
    });
}

void TFrmSettings::enableOK()
{
    btnOK->setEnabled(m_loaded && !m_migrating && !m_choices->applying());
}

void TFrmSettings::showScrambledLine(bool shown)
{
    // The dialog grows by the line, so the check boxes and buttons keep their places otherwise.
    const int extra = shown ? 34 : 0;
    labScrambled->setVisible(shown);
    btnOK->move(btnOK->x(), 176 + extra);
    btnCancel->move(btnCancel->x(), 176 + extra);
    setFixedSize(190, 210 + extra);
}

void TFrmSettings::LoadSettings(std::function<void()> done)
{
    m_choices->load([this, done = std::move(done)] {
        // Also into a dialog opened meanwhile: it had nothing the user could store.
        showChoices();
        if (done)
            done();
    });
}

void TFrmSettings::showChoices()
{
    const UserChoices::Values &values = m_choices->values();
    boxAutoStart->setChecked(Autostart::exists());
    boxAutoLogin->setChecked(values.autoLogin);
    editLoginID->setText(Text::fromCp1252(values.login.loginId));
    editPassword->setText(Text::fromCp1252(values.login.password));
    showScrambledLine(SavedCredentials::scrambledOnly());
    boxAutoLogout->setChecked(values.autoLogout);
    boxKeepAlive->setChecked(values.keepAlive);
    boxAutoRZText->setChecked(values.autoRZText);
}

void TFrmSettings::btnOKClick(std::function<void()> done)
{
    // A folder that cannot be written changes nothing and reports nothing.
    if (boxAutoStart->isChecked())
        Autostart::write(QCoreApplication::applicationFilePath());
    else
        Autostart::remove();
    UserChoices::Values values;
    values.autoLogin = boxAutoLogin->isChecked();
    values.login = {Text::toCp1252(editLoginID->text()), Text::toCp1252(editPassword->text())};
    values.autoLogout = boxAutoLogout->isChecked();
    values.keepAlive = boxKeepAlive->isChecked();
    values.autoRZText = boxAutoRZText->isChecked();
    m_choices->apply(values, [this, done = std::move(done)] {
        m_session->ApplySettings(false);
        if (done)
            done();
    });
}

void TFrmSettings::applyAtStart(std::function<void()> done)
{
    auto apply = [this, done = std::move(done)] {
        // The end came while the keyring was asked: no login any more.
        if (Lifetime::ending()) {
            if (done)
                done();
            return;
        }
        m_session->ApplySettings(true, done);
    };
    if (m_loaded)
        apply();
    else
        m_afterLoad.push_back(std::move(apply));
}

void TFrmSettings::FormShow()
{
    ++m_showings;
    enableOK();
    btnOK->setFocus();
}

void TFrmSettings::FormHide()
{
    // Edits that were not stored are thrown away.
    showChoices();
}
