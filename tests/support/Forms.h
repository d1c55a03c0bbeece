#pragma once

#include "access/Http.h"
#include "app/gui/Application.h"
#include "app/gui/Entry.h"
#include "app/gui/Monitor.h"
#include "notices/gui/Rztext.h"
#include "notices/gui/Statistic.h"
#include "platform/Echo.h"
#include "platform/Registry.h"
#include "settings/Choices.h"
#include "settings/Keyring.h"
#include "settings/gui/Login.h"
#include "settings/gui/Settings.h"
#include "traffic/gui/Shutdown.h"

#include <QFile>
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
                       !(FrmMonitor && FrmMonitor->session->accessBusy()) &&
                       !(FrmMonitor && FrmMonitor->choices->applying()) &&
                       !(FrmMonitor && FrmMonitor->noticeCheck->isFetching()) &&
                       !(FrmStatistic && FrmStatistic->fetching());
            },
            60000);
        EXPECT_TRUE(settled) << "what the action started never ended";
    }

    // The monitor's exit sequence to its end, as the program's last loop runs it.
    static void runExitSequence()
    {
        if (!FrmMonitor || FrmMonitor->destroyed())
            return;
        auto done = std::make_shared<bool>(false);
        FrmMonitor->FormDestroy([done] { *done = true; });
        EXPECT_TRUE(QTest::qWaitFor([done] { return *done; }, 10000)) << "the exit sequence did not end";
    }

    QString configDir() const { return m_home.path() + QStringLiteral("/config"); }
    QString runtimeDir() const { return m_home.path() + QStringLiteral("/runtime"); }

    QStringList messages;
    bool online = false;

private:
    QTemporaryDir m_home;
};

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
