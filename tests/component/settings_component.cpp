/*
 * Drives the settings and login dialogs through the tray menu, their fields and their buttons,
 * then checks what reaches the registry, the session and the autostart desktop entry. Edits are
 * scheduled with Later before a dialog opens, so they run while it is shown. InDialog wraps this
 * for the settings dialog and also checks that the tray callback message changes to disabled and
 * back. raw reads a stored value's bytes and returns "absent" for a missing value. Most tests call
 * createForms, then setFormsReady, before opening a dialog.
 */
#include "platform/Autostart.h"
#include "settings/Store.h"
#include "support/Forms.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {

using SettingsTest = FormsTest;

// Typing as a keyboard would, also characters that QTest's key tables do not know.
void Type(QWidget *widget, const QString &text)
{
    // Only a KeyPress is sent, with Key_unknown and the character as its text, so a line edit
    // takes the text even for characters QTest cannot map to a key.
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

QByteArray raw(const char *name)
{
    const auto value = Registry::instance().read(SettingsKey, name);
    return value ? value->data : QByteArray("absent");
}

// Opens the settings dialog from the tray menu and lets `edit` work in it while it is shown.
void InDialog(const std::function<void()> &edit)
{
    // Scheduled before the menu click, with a 100 ms delay, so it runs while the dialog that the
    // click opens is shown.
    const auto ran = Later(100, FrmSettings, [edit] {
        EXPECT_TRUE(FrmSettings->isVisible());
        // The tray ignores input while the dialog is open.
        EXPECT_EQ(Monitor::tray()->callbackMessage(), WM_TRAY_DISABLED);
        edit();
    });
    Monitor::click("miSettings");
    // The test expects the edit to have run exactly once by the time the click returns.
    EXPECT_EQ(*ran, 1);
    EXPECT_EQ(Monitor::tray()->callbackMessage(), WM_TRAY_NOTIFY);
}

TEST_F(SettingsTest, OkStoresEverySettingAndTheCredentials)
{
    createForms();
    TheProgram->setFormsReady();
    InDialog([] {
        EXPECT_TRUE(FrmSettings->btnOK->hasFocus());
        QTest::keyClicks(FrmSettings->editLoginID, QStringLiteral("abc"));
        QTest::keyClicks(FrmSettings->editPassword, QStringLiteral("xyz"));
        FrmSettings->boxAutoStart->setChecked(true);
        FrmSettings->boxAutoLogin->setChecked(true);
        FrmSettings->boxAutoLogout->setChecked(true);
        FrmSettings->boxKeepAlive->setChecked(true);
        FrmSettings->boxAutoRZText->setChecked(true);
        FrmSettings->btnOK->click();
    });
    // The stored credentials are compared as hex against fixed bytes, not against the typed text.
    EXPECT_EQ(raw("s_loginid").toHex(), QByteArray("78797a00") + QByteArray(28, char(0xaa)).toHex());
    EXPECT_EQ(raw("s_passwd").toHex(),
              QByteArray("7ce577fcd874cb4329a38a8e800c353749db421ec6997ac637a6fb24bb68003c"));
    // Each ticked box is stored as four bytes holding 1, low byte first.
    for (const char *name : {"s_autologin", "s_autologout", "s_keepalive", "s_autorztext"})
        EXPECT_EQ(raw(name), QByteArray("\x01\x00\x00\x00", 4)) << name;
    EXPECT_EQ(TheProgram->session()->LoginID(), QByteArray("abc"));
    EXPECT_EQ(TheProgram->session()->Password(), QByteArray("xyz"));
    EXPECT_TRUE(TheProgram->session()->AutoLogout());

    QFile entry(Autostart::entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // The Exec line is execValue of this binary followed by /AUTOSTART, and /LOGIN must not appear
    // even with auto-login ticked.
    EXPECT_TRUE(text.contains(
        "Exec=" + Autostart::execValue(QCoreApplication::applicationFilePath()).toUtf8() + " /AUTOSTART\n"))
        << text.constData();
    EXPECT_FALSE(text.contains("/LOGIN"));

    // Unticked and OK: the entry goes; again with no entry: nothing to complain about.
    for (int i = 0; i < 2; ++i) {
        InDialog([] {
            FrmSettings->boxAutoStart->setChecked(false);
            FrmSettings->btnOK->click();
        });
        EXPECT_FALSE(QFile::exists(Autostart::entryPath()));
    }
    EXPECT_EQ(messages, QStringList());
}

TEST_F(SettingsTest, CancelAndEscapeStoreNothingAndTheNextShowShowsTheStoredState)
{
    WriteIntSetting(Stored::KeepAlive, 1);
    createForms();
    TheProgram->setFormsReady();
    InDialog([] {
        FrmSettings->boxKeepAlive->setChecked(false);
        FrmSettings->editLoginID->setText(QStringLiteral("neu"));
        // Cancel must discard both the untick and the typed ID.
        FrmSettings->btnCancel->click();
    });
    InDialog([] {
        // Reopening shows the stored state, not the discarded edits.
        EXPECT_TRUE(FrmSettings->boxKeepAlive->isChecked());
        EXPECT_EQ(FrmSettings->editLoginID->text(), QString());
        FrmSettings->boxKeepAlive->setChecked(false);
        // Escape must act like Cancel.
        QTest::keyClick(FrmSettings, Qt::Key_Escape);
    });
    EXPECT_EQ(ReadIntSetting(Stored::KeepAlive, 0), 1);
    EXPECT_TRUE(FrmSettings->boxKeepAlive->isChecked());
    EXPECT_EQ(raw("s_loginid"), QByteArray("absent"));
    EXPECT_FALSE(QFile::exists(Autostart::entryPath()));
}

TEST_F(SettingsTest, AutostartEntryOfAnotherPathTicksTheBoxAndIsRewritten)
{
    // An entry already present but naming another path.
    QDir().mkpath(QFileInfo(Autostart::entryPath()).absolutePath());
    QFile old(Autostart::entryPath());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("[Desktop Entry]\nExec=/opt/alt/zepa-monitor\n");
    old.close();
    createForms();
    TheProgram->setFormsReady();
    // The box is ticked for any existing entry, and OK rewrites it with this binary's path.
    EXPECT_TRUE(FrmSettings->boxAutoStart->isChecked());
    InDialog([] { FrmSettings->btnOK->click(); });
    QFile entry(Autostart::entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_FALSE(entry.readAll().contains("/opt/alt"));
}

TEST_F(SettingsTest, AutostartFolderThatCannotBeWrittenChangesNothingElse)
{
    // A file where the folder should be: the entry cannot be written, the rest of OK still runs.
    QDir().mkpath(configDir());
    // A file named autostart where the folder should be, so the folder cannot be made.
    QFile blocker(configDir() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    createForms();
    TheProgram->setFormsReady();
    InDialog([] {
        FrmSettings->boxAutoStart->setChecked(true);
        FrmSettings->boxAutoLogin->setChecked(true);
        FrmSettings->btnOK->click();
    });
    // Auto-login is still stored despite the failed autostart entry.
    EXPECT_EQ(ReadIntSetting(Stored::AutoLogin, 0), 1);
    EXPECT_EQ(messages, QStringList());
}

TEST_F(SettingsTest, ExecValueQuotesWhatTheDesktopWouldSplit)
{
    // A plain path stays as it is, and a space makes the value quoted. Inside quotes, $ gets two
    // backslashes before it and % is doubled.
    const std::pair<const char *, const char *> cases[] = {
        {"/usr/bin/zepa-monitor", "/usr/bin/zepa-monitor"},
        {"/opt/ZEPA Monitor/zepa-monitor", "\"/opt/ZEPA Monitor/zepa-monitor\""},
        {"/home/a$b/100%/x", "\"/home/a\\\\$b/100%%/x\""},
    };
    for (const auto &[path, exec] : cases)
        EXPECT_EQ(Autostart::execValue(QString::fromUtf8(path)), QString::fromUtf8(exec)) << path;
}

TEST_F(SettingsTest, EditFieldsTakeEightWindows1252Characters)
{
    createForms();
    QTest::keyClicks(FrmSettings->editLoginID, QStringLiteral("abcdefghij"));
    EXPECT_EQ(FrmSettings->editLoginID->text(), QStringLiteral("abcdefgh"));
    FrmSettings->editPassword->clear();
    // ł is not in Windows-1252 and is dropped, while ä and € are kept.
    Type(FrmSettings->editPassword, QStringLiteral("äł€"));
    EXPECT_EQ(FrmSettings->editPassword->text(), QStringLiteral("ä€"));
    EXPECT_EQ(FrmSettings->editPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(FrmLogin->editLoginID->maxLength(), 8);
}

using LoginDialogTest = FormsTest;

TEST_F(LoginDialogTest, FocusRuleAndRememberingThePassword)
{
    WriteIntSetting(Stored::KeepAlive, 1);
    createForms();
    TheProgram->setFormsReady();
    // With an empty ID the ID field gets focus; with an ID filled in it does not.
    const std::pair<QString, bool> cases[] = {{QString(), true}, {QStringLiteral("demo"), false}};
    for (const auto &[id, focusOnId] : cases) {
        FrmLogin->editLoginID->setText(id);
        FrmLogin->editPassword->clear();
        // An init-capture, because a structured binding cannot be captured directly by a lambda in
        // C++17.
        const auto ran = Later(100, FrmLogin, [focusOnId = focusOnId] {
            EXPECT_EQ(FrmLogin->editLoginID->hasFocus(), focusOnId);
            // The save box is unticked on each show, even though the previous round ticked it
            // before cancelling.
            EXPECT_FALSE(FrmLogin->boxSave->isChecked());
            EXPECT_EQ(Monitor::tray()->callbackMessage(), WM_TRAY_DISABLED);
            FrmLogin->boxSave->setChecked(true);
            FrmLogin->btnCancel->click();
        });
        // exec returns 2 after Cancel and 1 after OK.
        EXPECT_EQ(FrmLogin->exec(), 2);
        EXPECT_EQ(*ran, 1);
    }

    // OK without the tick: nothing stored.
    FrmLogin->editLoginID->setText(QStringLiteral("demo"));
    auto ran = Later(100, FrmLogin, [] {
        FrmLogin->editPassword->setText(QStringLiteral("geheim"));
        FrmLogin->btnOK->click();
    });
    EXPECT_EQ(FrmLogin->exec(), 1);
    EXPECT_EQ(*ran, 1);
    EXPECT_EQ(raw("s_passwd"), QByteArray("absent"));
    EXPECT_TRUE(TheProgram->session()->Password().isEmpty());

    // With the tick: the credentials and every other setting as the settings dialog shows them.
    ran = Later(100, FrmLogin, [] {
        EXPECT_FALSE(FrmLogin->boxSave->isChecked());
        FrmLogin->editPassword->setText(QStringLiteral("geheim"));
        FrmLogin->boxSave->setChecked(true);
        FrmLogin->btnOK->click();
    });
    EXPECT_EQ(FrmLogin->exec(), 1);
    EXPECT_EQ(*ran, 1);
    // With the tick, the credentials are stored. KeepAlive keeps its 1, and AutoLogin is written
    // as 0, which the -1 default shows.
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("demo"), QByteArray("geheim")));
    EXPECT_EQ(TheProgram->session()->Password(), QByteArray("geheim"));
    EXPECT_EQ(ReadIntSetting(Stored::KeepAlive, 0), 1);
    EXPECT_EQ(ReadIntSetting(Stored::AutoLogin, -1), 0);
    EXPECT_EQ(Monitor::tray()->callbackMessage(), WM_TRAY_NOTIFY);
}

} // namespace
