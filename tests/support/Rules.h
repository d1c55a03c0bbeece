#pragma once

#include "access/Http.h"
#include "app/Lifetime.h"
#include "platform/DateTime.h"
#include "platform/Echo.h"
#include "platform/Registry.h"
#include "settings/Options.h"
#include "traffic/Accounting.h"
#include "traffic/Limits.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Readable failure messages for Qt's texts.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// The user's choices as a test sets them, in place of the settings dialog.
struct FakeOptions : Options
{
    bool login = false;
    bool logout = false;
    bool keep = false;
    bool rzText = false;
    Credentials stored;

    bool autoLogin() const override { return login; }
    bool autoLogout() const override { return logout; }
    bool keepAlive() const override { return keep; }
    bool autoRZText() const override { return rzText; }
    Credentials credentials() const override { return stored; }
};

// The rules' services without forms, display or root: an application object for their timers and
// exchanges, fresh XDG directories for the store and the log file, a clock the test sets, the echo
// probe answered by `online`, and the campus names led to a closed port on loopback, so that an
// exchange a test did not mean fails at once and nothing leaves the machine.
class RulesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "rules";
            static char *argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
            Http::globalInit();
        }
        Http::setConnectToForTesting({"login.zepa.example:443:127.0.0.1:1", "ip1.example.net:80:127.0.0.1:1",
                                      "ip2.example.net:80:127.0.0.1:1", "rz.zepa.example:80:127.0.0.1:1"});
    }

    static void TearDownTestSuite() { Http::setConnectToForTesting({}); }

    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
        QDir(m_home.path()).mkpath(QStringLiteral("data/ZEPA_Monitor"));
        Registry::resetForTesting();
        LogFileName = m_home.path() + QStringLiteral("/data/ZEPA_Monitor/ZEPA_Monitor.log");
        DateTime::setClockForTesting([this] { return DateTime::toQDateTime(now); });
        Echo::setProbeForTesting([this](const char *) { return online; });
        Lifetime::resetForTesting();
        Lifetime::setFormsReady(true);
    }

    void TearDown() override
    {
        Lifetime::resetForTesting();
        Echo::setProbeForTesting(nullptr);
        DateTime::setClockForTesting(nullptr);
        Registry::resetForTesting();
    }

    static TDateTime at(int year, int month, int day, int hour, int minute, int second = 0)
    {
        return DateTime::fromQDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second)));
    }

    TDateTime now = 0;
    bool online = false;

private:
    QTemporaryDir m_home;
};
