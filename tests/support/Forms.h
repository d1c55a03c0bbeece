#pragma once

#include "access/Http.h"
#include "access/Session.h"
#include "app/gui/Application.h"
#include "app/gui/Entry.h"
#include "app/program/Program.h"
#include "notices/NoticeCheck.h"
#include "notices/gui/Rztext.h"
#include "notices/gui/Statistic.h"
#include "platform/Echo.h"
#include "platform/Registry.h"
#include "platform/gui/TrayIcon.h"
#include "settings/Choices.h"
#include "settings/Keyring.h"
#include "settings/gui/Login.h"
#include "settings/gui/Settings.h"
#include "traffic/Accounting.h"
#include "traffic/Capture.h"
#include "traffic/Limits.h"
#include "traffic/gui/Shutdown.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The six forms in their order over fresh XDG directories, with message boxes answered by a hook.
// Tests run inside a network namespace whose veth holds 10.0.1.23 (tests/netns-run.sh).
class FormsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        for (const char *dir : {"config", "data", "runtime"})
            QDir(m_home.path()).mkpath(QLatin1String(dir));
        // A runtime directory others may enter is passed over, as /run/user/UID never is.
        QFile::setPermissions(runtimeDir(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (m_home.path() + QStringLiteral("/runtime")).toUtf8());
        Registry::resetForTesting();
        // The offscreen platform has no tray: the window would show after a few seconds, with a notice.
        // The tests that concern that say so.
        TrayIcon::setShownForTesting(true);
        MessageBoxForTesting::setHook([this](QMessageBox::Icon, const QString &text) {
            messages << text;
            return QMessageBox::Abort;
        });
        Echo::setProbeForTesting([this](const char *) { return online; });
    }

    void TearDown() override
    {
        DestroyForms();
        MessageBoxForTesting::setHook(nullptr);
        TrayIcon::setShownForTesting(std::nullopt);
        Echo::setProbeForTesting(nullptr);
        Registry::resetForTesting();
    }

    // The forms as the start leaves them once the stored settings are read, which the keyring answers.
    void createForms()
    {
        ::createForms();
        EXPECT_TRUE(QTest::qWaitFor([] { return FrmSettings->loaded(); }, 60000))
            << "the stored settings were never read";
    }

    void DestroyForms()
    {
        runExitSequence();
        endForms();
        Application::get()->resetForTesting();
    }

    // What an action started has ended: no access, exchange or fetch runs any more.
    static void settle()
    {
        const bool settled = QTest::qWaitFor(
            [] {
                return Http::running() == 0 && Keyring::waiting() == 0 &&
                       !(TheProgram && TheProgram->session()->accessBusy()) &&
                       !(TheProgram && TheProgram->choices()->applying()) &&
                       !(TheProgram && TheProgram->noticeCheck()->isFetching()) &&
                       !(FrmStatistic && FrmStatistic->fetching());
            },
            60000);
        EXPECT_TRUE(settled) << "what the action started never ended";
    }

    // The monitor's exit sequence to its end, as the program's last loop runs it.
    static void runExitSequence()
    {
        if (!TheProgram || TheProgram->exitStarted())
            return;
        auto done = std::make_shared<bool>(false);
        TheProgram->exit([done] { *done = true; });
        EXPECT_TRUE(QTest::qWaitFor([done] { return *done; }, 10000)) << "the exit sequence did not end";
    }

    QString configDir() const { return m_home.path() + QStringLiteral("/config"); }
    QString runtimeDir() const { return m_home.path() + QStringLiteral("/runtime"); }

    QStringList messages;
    bool online = false;

private:
    QTemporaryDir m_home;
};

// The monitor window's components as the user meets them, found by their names.
namespace Monitor {

inline QWidget *window()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->objectName() == QLatin1String("FrmMonitor"))
            return widget;
    }
    return nullptr;
}

template <typename Child> Child *child(const char *name)
{
    QWidget *monitor = window();
    Child *found = monitor ? monitor->findChild<Child *>(QLatin1String(name)) : nullptr;
    EXPECT_NE(found, nullptr) << "no " << name << " in the monitor window";
    return found;
}

// A tray menu item: miLogInOut, miStatistic, miOLlogout, …
inline QAction *item(const char *name)
{
    return child<QAction>(name);
}

// The user chooses the item, as a click in the menu does (a disabled item does nothing).
inline void click(const char *name)
{
    item(name)->trigger();
}

inline TrayIcon *tray()
{
    QWidget *monitor = window();
    return monitor ? monitor->findChild<TrayIcon *>() : nullptr;
}

inline const TrayIcon::Balloon &balloon()
{
    return tray()->lastBalloon();
}

// A tray event as the tray reports it, with the callback message the icon holds at the moment.
inline void trayEvent(quint32 event)
{
    emit tray()->trayEvent(tray()->callbackMessage(), event);
}

} // namespace Monitor

// Readable failure messages for Qt's texts.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray &bytes, std::ostream *out)
{
    *out << '"' << bytes.toStdString() << '"';
}

// Runs body once, ms from now, for checks while a modal dialog or a blocking call runs. The count says
// whether it ran: a dialog that never opens must fail the test, not skip its checks.
inline std::shared_ptr<int> Later(int ms, QObject *context, std::function<void()> body)
{
    auto ran = std::make_shared<int>(0);
    QTimer::singleShot(ms, context, [ran, body = std::move(body)] {
        ++*ran;
        body();
    });
    return ran;
}
