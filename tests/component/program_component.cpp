/*
 * Tests the Program object inside a QCoreApplication, with no forms and no display, against campus
 * servers started once in this process for the whole suite. Each test gets its own temporary home
 * with XDG config, data and runtime directories, fresh registry and lifetime state, servers reset
 * to normal with no sessions or recorded requests, and an echo probe that answers only while the
 * servers hold a session. The helpers start the program, run forwarded commands and the exit, each
 * waiting on its completion callback. ClockedProgramTest adds a clock the test sets and checks how
 * the accounting day, which turns at 07:00 and is closed from 07:01, writes log records, resets
 * counters, sends balloons and forecasts.
 */
#include "access/Http.h"
#include "access/Session.h"
#include "app/Lifetime.h"
#include "app/program/Program.h"
#include "notices/NoticeCheck.h"
#include "platform/CaptureHelper.h"
#include "platform/Echo.h"
#include "platform/Registry.h"
#include "settings/Choices.h"
#include "settings/Store.h"
#include "sim/CampusServers.h"
#include "support/Routes.h"
#include "support/Session.h"
#include "traffic/Accounting.h"
#include "traffic/Capture.h"
#include "traffic/Limits.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

using CampusSim::FailMode;
using CampusSim::Server;

namespace {

// Writes a QString in quotes, converted with toStdString.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// The program object alone, as a core application runs it: no forms and no display. The namespace of
// tests/netns-run.sh gives it its campus adapter (10.0.1.23); the campus servers run in-process.
class ProgramTest : public ::testing::Test
{
protected:
    // Runs once for the suite; the servers are shared by every test, so SetUp resets their state
    // each time. A failed start stops the suite setup with the error text.
    static void SetUpTestSuite()
    {
        std::string error;
        servers = startCampusServers(&error);
        ASSERT_NE(servers, nullptr) << error;
    }

    static void TearDownTestSuite() { stopCampusServers(servers); }

    void SetUp() override
    {
        // Every setting and file the program writes lands under this directory, which is removed
        // with the fixture.
        ASSERT_TRUE(m_home.isValid());
        for (const char *dir : {"config", "data", "runtime"})
            QDir(m_home.path()).mkpath(QLatin1String(dir));
        // Owner-only access, as the XDG base directory rules require for the runtime directory.
        QFile::setPermissions(m_home.path() + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_CONFIG_HOME", (m_home.path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (m_home.path() + QStringLiteral("/runtime")).toUtf8());
        Registry::resetForTesting();
        Lifetime::resetForTesting();
        // Resets every server to normal, drops their sessions and clears recorded requests, so
        // request counts in each test start at zero.
        for (Server s : CampusSim::AllServers)
            servers->setFailMode(s, FailMode{});
        servers->dropAll();
        servers->clearRequests();
        // The campus host answers exactly while someone is logged in, as the portal lets it.
        Echo::setProbeForTesting([](const char *) { return !servers->sessions().empty(); });
    }

    void TearDown() override
    {
        // A test that left the program running still gets its exit sequence, so no timer or
        // request reaches the next test.
        if (m_program && !m_program->exitStarted())
            exitProgram();
        m_program.reset();
        Registry::setTroubleHook(nullptr);
        Echo::setProbeForTesting(nullptr);
        Lifetime::resetForTesting();
        Registry::resetForTesting();
    }

    // Started with the stored choices taken over, as the settings' reading at start does.
    Program &start()
    {
        m_program = std::make_unique<Program>();
        m_program->start();
        auto loaded = std::make_shared<bool>(false);
        m_program->choices()->load([loaded] { *loaded = true; });
        EXPECT_TRUE(QTest::qWaitFor([loaded] { return *loaded; }, 10000));
        auto applied = std::make_shared<bool>(false);
        m_program->session()->ApplySettings(false, [applied] { *applied = true; });
        EXPECT_TRUE(QTest::qWaitFor([applied] { return *applied; }, 10000));
        return *m_program;
    }

    // A forwarded command to its end.
    void command(quint32 wParam)
    {
        // The flag is shared, so a callback that fires after a timed-out wait still writes to live
        // memory and not to a finished stack frame.
        auto done = std::make_shared<bool>(false);
        m_program->runCommand(wParam, 0, [done] { *done = true; });
        EXPECT_TRUE(QTest::qWaitFor([done] { return *done; }, 60000))
            << "command " << wParam << " never ended";
    }

    // The exit to its end; the milliseconds it took.
    qint64 exitProgram()
    {
        QElapsedTimer clock;
        clock.start();
        auto done = std::make_shared<bool>(false);
        m_program->exit([done] { *done = true; });
        EXPECT_TRUE(QTest::qWaitFor([done] { return *done; }, 20000)) << "the exit sequence did not end";
        return clock.elapsed();
    }

    // Parses the program's status JSON each time, so every call shows the current state.
    QJsonObject status() const { return QJsonDocument::fromJson(m_program->statusJson()).object(); }

    // The "action" field of each post the login server received, in order; a post without one
    // gives an empty string.
    std::vector<std::string> loginActions() const
    {
        std::vector<std::string> actions;
        for (const auto &post : servers->requests(Server::Login))
            actions.push_back(post.formValue("action").value_or(""));
        return actions;
    }

    // Shared by all tests; set in SetUpTestSuite.
    static inline CampusSim::CampusServers *servers = nullptr;
    std::unique_ptr<Program> m_program;

private:
    QTemporaryDir m_home;
};

TEST_F(ProgramTest, StartFindsTheCampusAdapterAndCounts)
{
    m_program = std::make_unique<Program>();
    Program &program = *m_program;
    QStringList events;
    QObject::connect(&program, &Program::started, [&] { events << QStringLiteral("started"); });
    QObject::connect(&program, &Program::waitingForCampusChanged,
                     [&] { events << QStringLiteral("waiting"); });
    QObject::connect(&program, &Program::fatalError, [&](const QString &text) { events << text; });
    EXPECT_FALSE(program.isStarted());
    EXPECT_EQ(program.capture(), nullptr);

    // start() emits started synchronously; events receives no waiting change and no fatal error.
    program.start();
    EXPECT_EQ(events, QStringList{QStringLiteral("started")});
    EXPECT_TRUE(program.isStarted());
    EXPECT_FALSE(program.startupFailed());
    EXPECT_FALSE(program.waitingForCampus());
    EXPECT_EQ(program.localAddress(), QByteArray("10.0.1.23"));
    // The public address stays unknown until a login reaches the public address step.
    EXPECT_EQ(program.publicAddress(), QByteArray("?.?.?.?"));
    EXPECT_NE(program.wakeWatch(), nullptr);
    EXPECT_FALSE(program.countingPaused());
    bool ranAtOnce = false;
    // Called after the start has finished, so the callback runs at once rather than being queued.
    program.whenStarted([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);

    auto downloaded = [this] {
        return status()
            .value(QStringLiteral("download"))
            .toObject()
            .value(QStringLiteral("bytes"))
            .toInteger();
    };
    EXPECT_FALSE(status().value(QStringLiteral("loggedIn")).toBool());
    EXPECT_EQ(status().value(QStringLiteral("publicAddress")).toString(), QStringLiteral("?.?.?.?"));
    EXPECT_TRUE(status().value(QStringLiteral("lastTransfer")).isNull());
    // Counted only while logged in; the status follows the counters.
    program.accounting()->AddTraffic(7000, 0);
    EXPECT_EQ(downloaded(), 0);
    SessionSteps::setLoggedIn(*program.session(), true);
    program.accounting()->AddTraffic(7000, 0);
    EXPECT_EQ(downloaded(), 7000);
    EXPECT_TRUE(status().value(QStringLiteral("loggedIn")).toBool());
    EXPECT_FALSE(status().value(QStringLiteral("lastTransfer")).isNull());
}

// The campus address of the namespace's adapter taken away, and given back at the latest at the end.
class WithoutCampusAddress
{
public:
    // Removes the address with the ip tool and remembers whether it succeeded; giveBack uses
    // exchange, so the address is added back at most once, whether by the test or by the
    // destructor.
    WithoutCampusAddress() { m_removed = std::system("ip addr del 10.0.1.23/16 dev zc0") == 0; }
    ~WithoutCampusAddress() { giveBack(); }
    bool removed() const { return m_removed; }
    void giveBack()
    {
        if (std::exchange(m_removed, false)) {
            EXPECT_EQ(std::system("ip addr add 10.0.1.23/16 dev zc0"), 0);
        }
    }

private:
    bool m_removed = false;
};

TEST_F(ProgramTest, StartWaitsForTheCampusAddressAndCountsOnceItComes)
{
    WithoutCampusAddress noAddress;
    // If the address could not be removed, the test cannot run and is skipped.
    if (!noAddress.removed())
        GTEST_SKIP() << "needs the namespace of tests/netns-run.sh";
    m_program = std::make_unique<Program>();
    Program &program = *m_program;
    QList<bool> waiting;
    QObject::connect(&program, &Program::waitingForCampusChanged, [&](bool wait) { waiting << wait; });
    QStringList errors;
    QObject::connect(&program, &Program::fatalError, [&](const QString &text) { errors << text; });
    bool started = false;

    program.start();
    program.whenStarted([&] { started = true; });
    EXPECT_TRUE(program.waitingForCampus());
    EXPECT_FALSE(program.isStarted());
    // Only a single change to waiting has been emitted so far.
    EXPECT_EQ(waiting, QList<bool>{true});

    noAddress.giveBack();
    // Waits up to 10 s for the program to see the address come back and finish the start.
    EXPECT_TRUE(QTest::qWaitFor([&] { return started; }, 10000)) << "the returning address was missed";
    EXPECT_EQ(waiting, (QList<bool>{true, false}));
    EXPECT_EQ(program.localAddress(), QByteArray("10.0.1.23"));
    EXPECT_NE(program.wakeWatch(), nullptr);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ProgramTest, EndWhileWaitingForTheCampusAddressEndsTheWaitWithoutAMessage)
{
    WithoutCampusAddress noAddress;
    if (!noAddress.removed())
        GTEST_SKIP() << "needs the namespace of tests/netns-run.sh";
    m_program = std::make_unique<Program>();
    Program &program = *m_program;
    QStringList errors;
    QObject::connect(&program, &Program::fatalError, [&](const QString &text) { errors << text; });
    bool started = false;
    program.start();
    program.whenStarted([&] { started = true; });
    ASSERT_TRUE(program.waitingForCampus());

    // The termination request is set first, so the stopped wait ends silently instead of reporting
    // a failed start.
    Lifetime::setTerminationRequested(true);
    program.stopWaitingForCampus();
    EXPECT_FALSE(program.waitingForCampus());
    // The address that comes now starts nothing.
    noAddress.giveBack();
    QTest::qWait(500);
    EXPECT_FALSE(started);
    EXPECT_FALSE(program.isStarted());
    EXPECT_TRUE(errors.isEmpty());
    exitProgram();
}

TEST_F(ProgramTest, ForwardedLoginAndLogoutRunTheirSteps)
{
    WriteCredentials("demo", "demo1234");
    Program &program = start();
    QStringList steps;
    QObject::connect(program.session(), &CampusSession::stepped, [&](const QString &step) { steps << step; });
    QStringList balloons;
    QObject::connect(&program, &Program::balloon,
                     [&](int, const QString &title, const QString &) { balloons << title; });

    // Until all forms exist, a command is answered without being carried out.
    command(0);
    EXPECT_TRUE(loginActions().empty());

    program.setFormsReady();
    command(0);
    // The steps of a login, in this order; the public address becomes the servers' own loopback
    // address.
    EXPECT_EQ(steps, (QStringList{QStringLiteral("login post"), QStringLiteral("login wait"),
                                  QStringLiteral("echo check"), QStringLiteral("public address"),
                                  QStringLiteral("access end")}));
    EXPECT_EQ(balloons, QStringList{QStringLiteral("Login erfolgreich")});
    ASSERT_TRUE(program.session()->LoggedIn());
    EXPECT_TRUE(status().value(QStringLiteral("loggedIn")).toBool());
    EXPECT_EQ(status().value(QStringLiteral("publicAddress")).toString(), QStringLiteral("127.0.0.1"));

    // A login while logged in and a logout while logged out post nothing.
    struct Case
    {
        quint32 command;
        bool loggedInAfter;
        std::vector<std::string> posts;
    };
    // The post lists are cumulative: a login while logged in adds nothing, the first logout adds
    // one post, the second adds nothing, and the final login adds one more.
    const Case cases[] = {
        {0, true, {"Login"}},
        {1, false, {"Login", "Logout"}},
        {1, false, {"Login", "Logout"}},
        {0, true, {"Login", "Logout", "Login"}},
    };
    for (const Case &c : cases) {
        command(c.command);
        EXPECT_EQ(program.session()->LoggedIn(), c.loggedInAfter) << "command " << c.command;
        EXPECT_EQ(loginActions(), c.posts) << "command " << c.command;
    }
}

TEST_F(ProgramTest, ExitLogsOutWithinItsLimitAndTellsTheViewsInOrder)
{
    WriteCredentials("demo", "demo1234");
    WriteIntSetting(Stored::AutoLogout, 1);
    Program &program = start();
    program.setFormsReady();
    command(0);
    ASSERT_TRUE(program.session()->LoggedIn());
    ASSERT_TRUE(program.session()->AutoLogout());

    QStringList events;
    QObject::connect(&program, &Program::exitBegins, [&] {
        events << QStringLiteral("begins");
        EXPECT_TRUE(Lifetime::exiting());
    });
    QObject::connect(&program, &Program::exitEnds, [&] { events << QStringLiteral("ends"); });
    // The login server takes the logout but holds its answer: the exit goes on after its limit.
    servers->setFailMode(Server::Login, FailMode{FailMode::Stall});
    const qint64 took = exitProgram();
    EXPECT_EQ(events, (QStringList{QStringLiteral("begins"), QStringLiteral("ends")}));
    EXPECT_EQ(loginActions(), (std::vector<std::string>{"Login", "Logout"}));
    // The exit must have waited at least the whole logout limit before going on.
    EXPECT_GE(took, Program::ExitLogoutLimit.count());
    // The limit and the capture's stop, with room for a loaded machine; a wait for the answer would
    // never end.
    EXPECT_LT(took, Program::ExitLogoutLimit.count() + 5000);
    // The keep-alive timer is stopped, so nothing reaches the server after the exit.
    EXPECT_FALSE(program.session()->keepAliveTimer()->isActive());

    // A second exit only reports its end.
    bool again = false;
    // A repeated exit calls back synchronously and emits neither begins nor ends again.
    program.exit([&] { again = true; });
    EXPECT_TRUE(again);
    EXPECT_EQ(events.size(), 2);
    servers->setFailMode(Server::Login, FailMode{});
}

TEST_F(ProgramTest, ExitWithoutAutoLogoutPostsNothing)
{
    WriteCredentials("demo", "demo1234");
    Program &program = start();
    program.setFormsReady();
    command(0);
    ASSERT_TRUE(program.session()->LoggedIn());
    exitProgram();
    EXPECT_EQ(loginActions(), std::vector<std::string>{"Login"});
    // Commands after the exit began are answered without being carried out.
    command(1);
    EXPECT_EQ(loginActions(), std::vector<std::string>{"Login"});
}

TEST_F(ProgramTest, WindowCommandIsTheViewsAndOthersAreIgnored)
{
    Program &program = start();
    program.setFormsReady();
    QList<bool> shown;
    QObject::connect(&program, &Program::windowRequested, [&](bool show) { shown << show; });
    // Command 2 shows the window when lParam is 1 and hides it when 0; command 7 is ignored. Each
    // completes synchronously, so done is checked at once.
    for (const auto &[wParam, lParam] : {std::pair{2u, 1}, std::pair{2u, 0}, std::pair{7u, 0}}) {
        bool done = false;
        program.runCommand(wParam, lParam, [&] { done = true; });
        EXPECT_TRUE(done) << wParam;
    }
    EXPECT_EQ(shown, (QList<bool>{true, false}));
    EXPECT_TRUE(loginActions().empty());
}

// The program under a clock that the test sets, started over the stored counters; its balloons are
// kept in their order.
class ClockedProgramTest : public ProgramTest
{
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // The clock reads the field now on every call, so a test moves time just by assigning now.
        DateTime::setClockForTesting([this] { return DateTime::toQDateTime(now); });
    }

    void TearDown() override
    {
        ProgramTest::TearDown();
        DateTime::setClockForTesting(nullptr);
    }

    static TDateTime at(int y, int m, int d, int h, int mi, int s = 0)
    {
        return DateTime::fromQDateTime(QDateTime(QDate(y, m, d), QTime(h, mi, s)));
    }

    // One log record: the period, the last transfer time and both byte counts on CRLF lines,
    // followed by a blank line.
    static QString record(const char *from, const char *to, const char *last, qint64 down, qint64 up)
    {
        return QStringLiteral(
                   "TimePeriod        = %1 --- %2\r\nLastTransfer      = %3\r\nBytesDownloaded   = %4\r\n"
                   "BytesUploaded     = %5\r\n\r\n")
            .arg(QLatin1String(from), QLatin1String(to), QLatin1String(last))
            .arg(down)
            .arg(up);
    }

    // The counters and last transfer are stored before the program is built, so its start reads
    // them; the balloon connection comes before start() so no balloon from the start is missed.
    void StartAt(TDateTime when, TDateTime lastTransfer, qint64 down = 0, qint64 up = 0)
    {
        now = when;
        WriteInt64Setting(Stored::Downloaded, down);
        WriteInt64Setting(Stored::Uploaded, up);
        WriteDateSetting(Stored::LastTransfer, lastTransfer);
        m_program = std::make_unique<Program>();
        QObject::connect(m_program.get(), &Program::balloon,
                         [this](int, const QString &title, const QString &) { balloons << title; });
        m_program->start();
        m_program->setFormsReady();
    }

    // The program's end, before a test starts it again.
    void endProgram()
    {
        exitProgram();
        m_program.reset();
        Lifetime::resetForTesting();
    }

    // What an action started has ended: no access, exchange or fetch runs any more.
    void settle()
    {
        const bool settled = QTest::qWaitFor(
            [this] {
                return Http::running() == 0 && !m_program->session()->accessBusy() &&
                       !m_program->noticeCheck()->isFetching();
            },
            60000);
        EXPECT_TRUE(settled) << "what the action started never ended";
    }

    QString log() const
    {
        QFile file(LogFileName);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    }

    QString lastBalloon() const { return balloons.isEmpty() ? QString() : balloons.last(); }

    TDateTime now = 0;
    QStringList balloons;
};

// A record at 06:59 still belongs to the day that began at 07:00 the day before; one at 07:00
// opens the next day. With zero bytes the last transfer shows as "none".
TEST_F(ClockedProgramTest, RecordsNameTheAccountingDayOfTheirTime)
{
    StartAt(at(2007, 9, 5, 10, 0), at(2007, 9, 5, 9, 0));
    ASSERT_FALSE(QFile::exists(LogFileName));
    m_program->accounting()->WriteLogRecord(at(2007, 9, 5, 6, 59), 1, 0);
    m_program->accounting()->WriteLogRecord(at(2007, 9, 5, 7, 0), 0, 0);
    EXPECT_EQ(log(), record("04.09.2007 07:00:00", "05.09.2007 07:00:00", "05.09.2007 06:59:00", 1, 0) +
                         record("05.09.2007 07:00:00", "06.09.2007 07:00:00", "none", 0, 0));
}

TEST_F(ClockedProgramTest, StartOnALaterDayClosesTheMissedDays)
{
    const qint64 mb200 = 200LL * 1048576;
    // The last transfer was at 15:00 three days before a 09:00 start, so three days are closed:
    // the one with the bytes, then two empty ones.
    StartAt(at(2026, 12, 10, 9, 0), at(2026, 12, 7, 15, 0), mb200, 5);
    EXPECT_EQ(log(), record("07.12.2026 07:00:00", "08.12.2026 07:00:00", "07.12.2026 15:00:00", mb200, 5) +
                         record("08.12.2026 07:00:00", "09.12.2026 07:00:00", "none", 0, 0) +
                         record("09.12.2026 07:00:00", "10.12.2026 07:00:00", "none", 0, 0));
    // After the closing the counters are zero and the last transfer is set to the start time.
    EXPECT_EQ(m_program->limits()->Downloaded(), 0);
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), 0);
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), at(2026, 12, 10, 9, 0));
}

TEST_F(ClockedProgramTest, StartsThatCloseNothing)
{
    const TDateTime last = at(2026, 12, 9, 20, 0);
    // The morning after, before 07:00, is still the same accounting day; a clock set back closes nothing.
    for (TDateTime start : {at(2026, 12, 10, 6, 30), at(2026, 12, 9, 8, 0)}) {
        StartAt(start, last, 5242880);
        EXPECT_EQ(log(), QString());
        EXPECT_EQ(m_program->limits()->Downloaded(), 5242880);
        endProgram();
    }
}

TEST_F(ClockedProgramTest, DailyClosingAtSevenOhOneOncePerDate)
{
    StartAt(at(2026, 12, 10, 6, 50), at(2026, 12, 9, 20, 0), 5242880, 1024);
    // At 07:00:59 the closing minute has not yet begun, so nothing is written.
    m_program->accounting()->AlarmAlarm(at(2026, 12, 10, 7, 0, 59));
    settle();
    EXPECT_EQ(log(), QString());
    now = at(2026, 12, 10, 7, 1, 10);
    m_program->accounting()->AlarmAlarm(now);
    settle();
    // A second alarm in the same minute finds today's closing done and writes no duplicate.
    m_program->accounting()->AlarmAlarm(at(2026, 12, 10, 7, 1, 40));
    settle();
    EXPECT_EQ(log(),
              record("09.12.2026 07:00:00", "10.12.2026 07:00:00", "09.12.2026 20:00:00", 5242880, 1024));
    EXPECT_EQ(m_program->limits()->Downloaded(), 0);
    EXPECT_EQ(m_program->limits()->Uploaded(), 0);
    // The closed day is not written again: the next closing names the day that began.
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), at(2026, 12, 10, 7, 1, 10));
    m_program->accounting()->AlarmAlarm(at(2026, 12, 11, 7, 1, 0));
    settle();
    EXPECT_TRUE(log().endsWith(record("10.12.2026 07:00:00", "11.12.2026 07:00:00", "none", 0, 0)));
    // A month later on the same day of the month it closes again, one record for each of the 31 days.
    m_program->accounting()->AlarmAlarm(at(2027, 1, 11, 7, 1, 0));
    settle();
    EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), 2 + 31);
}

TEST_F(ClockedProgramTest, SleepThroughTheClosingClosesBeforeCounting)
{
    StartAt(at(2026, 12, 10, 6, 50), at(2026, 12, 9, 20, 0), 600LL * 1048576);
    // Traffic is counted only while logged in, so the test marks the session as logged in.
    m_program->session()->setLoggedInForTesting(true);
    // Woken at 09:30 two days later: the alarm's next check closes both days.
    now = at(2026, 12, 11, 9, 30);
    // Counting first closes both missed days, then adds the 100000 bytes to fresh counters.
    m_program->accounting()->AddTraffic(100000, 0);
    EXPECT_EQ(log(), record("09.12.2026 07:00:00", "10.12.2026 07:00:00", "09.12.2026 20:00:00",
                            600LL * 1048576, 0) +
                         record("10.12.2026 07:00:00", "11.12.2026 07:00:00", "none", 0, 0));
    EXPECT_EQ(m_program->limits()->Downloaded(), 100000);
    // Today's closing is done; the alarm does not close again today.
    m_program->accounting()->AlarmAlarm(at(2026, 12, 11, 9, 31));
    settle();
    EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), 2);
}

TEST_F(ClockedProgramTest, SleepAfterTrafficBetweenSevenAndSevenOhOneStillCloses)
{
    StartAt(at(2026, 12, 10, 6, 50), at(2026, 12, 9, 20, 0), 5242880);
    m_program->session()->setLoggedInForTesting(true);
    // The hand-over at 07:00:30 moves the last traffic into the new accounting day; the computer then
    // sleeps through 07:01 and wakes at 09:00.
    now = at(2026, 12, 10, 7, 0, 30);
    // Traffic between 07:00 and 07:01 adds to the old counters without writing a record.
    m_program->accounting()->AddTraffic(100000, 0);
    EXPECT_EQ(log(), QString());
    now = at(2026, 12, 10, 9, 0);
    m_program->accounting()->AddTraffic(200000, 0);
    // At 09:00 the 5242880 + 100000 = 5342880 bytes are closed under the day of the 07:00:30
    // transfer, and the counters are reset before the 200000 new bytes are added.
    EXPECT_EQ(log(), record("10.12.2026 07:00:00", "11.12.2026 07:00:00", "10.12.2026 07:00:30",
                            5242880 + 100000, 0));
    // Reset before the new bytes: the new day holds only them.
    EXPECT_EQ(m_program->limits()->Downloaded(), 200000);
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), 200000);
    m_program->accounting()->AlarmAlarm(at(2026, 12, 10, 9, 0, 5));
    settle();
    EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), 1);
}

TEST_F(ClockedProgramTest, WakeBeforeSevenOhOneClosesTheDaysSlept)
{
    constexpr qint64 MB = 1048576;
    // Friday's 600 MB, then the lid is shut until Monday 06:30: Friday and Saturday are closed before
    // Monday's bytes count, which belong to Sunday's accounting day and are no reason for a limit.
    StartAt(at(2026, 12, 11, 18, 0), at(2026, 12, 11, 17, 59), 600 * MB);
    m_program->session()->setLoggedInForTesting(true);
    const QString friday =
        record("11.12.2026 07:00:00", "12.12.2026 07:00:00", "11.12.2026 17:59:00", 600 * MB, 0);
    const QString saturday = record("12.12.2026 07:00:00", "13.12.2026 07:00:00", "none", 0, 0);
    now = at(2026, 12, 14, 6, 30);
    m_program->accounting()->AddTraffic(150 * MB, 0);
    EXPECT_EQ(log(), friday + saturday);
    EXPECT_EQ(m_program->limits()->Downloaded(), 150 * MB);
    // Only the 150 MB of the current day count toward the limit, so the state stays Normal.
    EXPECT_EQ(m_program->limits()->downloadState(), LimitState::Normal);
    // The closing's own balloon (no stored password for the re-login), none about a limit.
    EXPECT_EQ(lastBalloon(), QStringLiteral("Verbindung unterbrochen"));

    // The alarm's checks before 07:01 close nothing more; today's 07:01 closes Sunday's day.
    m_program->accounting()->AlarmAlarm(at(2026, 12, 14, 6, 30, 5));
    settle();
    EXPECT_EQ(log(), friday + saturday);
    m_program->accounting()->AlarmAlarm(at(2026, 12, 14, 7, 1, 0));
    settle();
    EXPECT_EQ(log(),
              friday + saturday +
                  record("13.12.2026 07:00:00", "14.12.2026 07:00:00", "14.12.2026 06:30:00", 150 * MB, 0));
    EXPECT_EQ(m_program->limits()->Downloaded(), 0);
}

TEST_F(ClockedProgramTest, AlarmAtAWakeBeforeSevenOhOneClosesUnlessTheClockWentBack)
{
    struct Case
    {
        TDateTime wake;
        int records;
        TDateTime nextSevenOhOne;
        int recordsThen;
    };
    // Slept from Friday evening. A wake in Monday's closing minute is Monday's closing too, so its 07:01
    // does not close again; a clock set back to Friday noon closes nothing.
    const Case cases[] = {
        {at(2026, 12, 14, 6, 30), 2, at(2026, 12, 14, 7, 1), 3},
        {at(2026, 12, 14, 7, 0, 30), 3, at(2026, 12, 14, 7, 1), 3},
        {at(2026, 12, 11, 12, 0), 0, at(2026, 12, 12, 7, 1), 1},
    };
    for (const Case &c : cases) {
        const std::string when = DateTime::toText(c.wake).toStdString();
        StartAt(at(2026, 12, 11, 18, 0), at(2026, 12, 11, 17, 59), 1000);
        now = c.wake;
        m_program->accounting()->AlarmAlarm(c.wake);
        settle();
        EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), c.records) << when;
        EXPECT_EQ(m_program->limits()->Downloaded(), c.records ? 0 : 1000) << when;
        now = c.nextSevenOhOne;
        m_program->accounting()->AlarmAlarm(c.nextSevenOhOne);
        settle();
        EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), c.recordsThen) << when;
        endProgram();
        // Each case starts without a log file, so the counts below are per case.
        QFile::remove(LogFileName);
    }
}

TEST_F(ClockedProgramTest, RestartAfterTheClosingMinuteClosesWhatCameBetweenSevenAndSevenOhOne)
{
    // The last run counted at 07:00:30 and ended before 07:01; this start at 09:00 is that day's closing.
    StartAt(at(2026, 12, 10, 9, 0), at(2026, 12, 10, 7, 0, 30), 5242880, 7);
    // The start at 09:00 closes the day of the 07:00:30 transfer with both counts, then resets the
    // counters and stores the start time as last transfer.
    EXPECT_EQ(log(), record("10.12.2026 07:00:00", "11.12.2026 07:00:00", "10.12.2026 07:00:30", 5242880, 7));
    EXPECT_EQ(m_program->limits()->Downloaded(), 0);
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), 0);
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), at(2026, 12, 10, 9, 0));
    // The later alarm finds today's closing done.
    m_program->accounting()->AlarmAlarm(at(2026, 12, 10, 10, 0));
    settle();
    EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), 1);
}

TEST_F(ClockedProgramTest, RestartLaterOnTheDayOfAClosingKeepsCounting)
{
    // The previous run closed the day at 07:01 and counted on until 08:00.
    StartAt(at(2026, 12, 10, 9, 0), at(2026, 12, 10, 8, 0), 5242880);
    m_program->session()->setLoggedInForTesting(true);
    now = at(2026, 12, 10, 10, 0);
    m_program->accounting()->AddTraffic(100000, 0);
    m_program->accounting()->AlarmAlarm(at(2026, 12, 10, 10, 0, 5));
    settle();
    EXPECT_EQ(log(), QString());
    EXPECT_EQ(m_program->limits()->Downloaded(), 5242880 + 100000);
    // The next morning closes as always.
    m_program->accounting()->AlarmAlarm(at(2026, 12, 11, 7, 1));
    settle();
    EXPECT_EQ(log(), record("10.12.2026 07:00:00", "11.12.2026 07:00:00", "10.12.2026 10:00:00",
                            5242880 + 100000, 0));
}

TEST_F(ClockedProgramTest, AlarmAfterSleepClosesLate)
{
    StartAt(at(2026, 12, 10, 6, 50), at(2026, 12, 9, 20, 0), 1000);
    // The alarm at 09:30, after 07:01 was missed, closes the previous day late.
    m_program->accounting()->AlarmAlarm(at(2026, 12, 10, 9, 30));
    settle();
    EXPECT_EQ(log(), record("09.12.2026 07:00:00", "10.12.2026 07:00:00", "09.12.2026 20:00:00", 1000, 0));
    EXPECT_EQ(m_program->limits()->Downloaded(), 0);
}

TEST_F(ClockedProgramTest, StartBetweenSevenAndSevenOhOneIsTodaysClosing)
{
    // A start in the closing minute closes at once, and the alarm at 07:01:05 adds no second
    // record.
    StartAt(at(2026, 12, 10, 7, 0, 30), at(2026, 12, 9, 15, 0), 1000);
    EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), 1);
    m_program->accounting()->AlarmAlarm(at(2026, 12, 10, 7, 1, 5));
    settle();
    EXPECT_EQ(log().count(QStringLiteral("TimePeriod")), 1);
}

TEST_F(ClockedProgramTest, TrafficCountsOnlyWhileLoggedIn)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    now = at(2026, 12, 10, 12, 5);
    // Not logged in: neither the counters nor the last transfer time change.
    m_program->accounting()->AddTraffic(100000, 0);
    EXPECT_EQ(m_program->limits()->Downloaded(), 0);
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), at(2026, 12, 10, 11, 0));
    m_program->session()->setLoggedInForTesting(true);
    m_program->session()->keepAliveTimerForTesting()->start();
    m_program->accounting()->AddTraffic(100000, 0);
    // The second argument picks the direction: 0 adds to the downloads, 1 to the uploads, which is
    // also written to the stored setting.
    m_program->accounting()->AddTraffic(5000, 1);
    EXPECT_EQ(m_program->limits()->Downloaded(), 100000);
    EXPECT_EQ(m_program->limits()->Uploaded(), 5000);
    EXPECT_EQ(ReadInt64Setting(Stored::Uploaded, 0), 5000);
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), now);
}

TEST_F(ClockedProgramTest, APossibleLossOfTheCountIsToldOnceAnAccountingDay)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    const QString title = QStringLiteral("Zählung möglicherweise unvollständig");
    struct Step
    {
        TDateTime now;
        bool told;
    };
    // Told at the first loss, not again that accounting day (which ends at 07:00), told again the next.
    const Step steps[] = {{at(2026, 12, 10, 12, 5), true},
                          {at(2026, 12, 10, 23, 0), false},
                          {at(2026, 12, 11, 6, 59), false},
                          {at(2026, 12, 11, 7, 0, 1), true},
                          {at(2026, 12, 11, 8, 0), false}};
    // Each step moves the clock and signals a possible loss; the balloon appears only on the first
    // loss of each accounting day, so 06:59 the next morning still falls in the old day.
    for (const Step &step : steps) {
        now = step.now;
        const qsizetype before = balloons.size();
        emit m_program->capture()->possibleLoss();
        EXPECT_EQ(balloons.size() > before && lastBalloon() == title, step.told)
            << DateTime::toText(step.now).toStdString();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The core application and the HTTP global setup come before any test; the capture helper path
    // comes from the ZEPA_CAPTURE_HELPER define.
    QCoreApplication app(argc, argv);
    Http::globalInit();
    CaptureHelper::setProgramForTesting(QStringLiteral(ZEPA_CAPTURE_HELPER));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST_F(ClockedProgramTest, ForecastFollowsTheCountsAndTheClock)
{
    constexpr qint64 MB = 1048576;
    QStringList told;
    auto follow = [this, &told] {
        QObject::connect(m_program.get(), &Program::forecastChanged,
                         [this, &told] { told << m_program->forecastText(); });
    };
    // 500 MB since 07:00 and less than an hour seen: the day's average, 200 MB more in 5 h 36 min.
    StartAt(at(2026, 12, 13, 21, 0), at(2026, 12, 13, 20, 59), 500 * MB);
    follow();
    EXPECT_EQ(m_program->forecastText(),
              QStringLiteral("Bei diesem Tempo ist das Downloadlimit um 02:36 erreicht"));

    // An hour later 100 MB more: the last hour's pace.
    now = at(2026, 12, 13, 22, 0);
    // 100 MB in the last hour and 100 MB left to the limit give one hour, so 23:00; the status
    // forecast carries the same time, direction and text.
    m_program->limits()->SetDownloaded(true, 600 * MB);
    EXPECT_EQ(told, QStringList{QStringLiteral("Bei diesem Tempo ist das Downloadlimit um 23:00 erreicht")});
    const QJsonObject forecast = status().value(QStringLiteral("forecast")).toObject();
    EXPECT_EQ(forecast.value(QStringLiteral("direction")).toString(), QStringLiteral("download"));
    EXPECT_EQ(QDateTime::fromString(forecast.value(QStringLiteral("at")).toString(), Qt::ISODate),
              DateTime::toQDateTime(at(2026, 12, 13, 23, 0)));
    EXPECT_EQ(forecast.value(QStringLiteral("text")).toString(), told.last());

    // Past the limit there is nothing to forecast.
    m_program->limits()->SetDownloaded(true, 710 * MB);
    EXPECT_EQ(told.last(), QString());
    EXPECT_TRUE(status().value(QStringLiteral("forecast")).isNull());
    settle();
}
