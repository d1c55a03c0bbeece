/*
 * Component tests of the monitor's access to the campus login server, run against the simulated
 * servers that CampusTest provides. They cover login and logout result codes and messages, the
 * tray item and its balloons, the connection check and re-login, the external-address lookup, the
 * daily closing and the exit sequence, handling of the traffic limit, and the stall, size and time
 * limits of the HTTP layer. Each test starts the program with StartWith, drives it through
 * SessionSteps, tray items, timers or signals, and then checks both program state and the requests
 * the servers recorded. ClockedAccessTest replaces the program's clock with a member that a test
 * can move. The WakeTest cases create a real veth pair with the ip tool, so they need the right to
 * change this namespace's links.
 */
#include "access/Http.h"
#include "platform/DateTime.h"
#include "platform/Wake.h"
#include "settings/Store.h"
#include "support/Campus.h"
#include "support/Session.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTimer>

#include <functional>
#include <httplib.h>
#include <thread>

namespace {

using AccessTest = CampusTest;

// The campus under a clock that the test sets.
class ClockedAccessTest : public CampusTest
{
protected:
    void SetUp() override
    {
        CampusTest::SetUp();
        // The lambda reads the member on every call, so a test moves the program's time just by
        // assigning clock.
        DateTime::setClockForTesting([this] { return clock; });
    }

    void TearDown() override
    {
        CampusTest::TearDown();
        // The real clock comes back only after the base tear-down, so whatever that tear-down does
        // still sees the test's time.
        DateTime::setClockForTesting(nullptr);
    }

    // Makes a program time in the fixed month of clock's start. For example, at(11, 7, 1) is one
    // minute past the daily 07:00 closing on the day after the start.
    static TDateTime at(int day, int hour, int minute)
    {
        return DateTime::fromQDateTime(QDateTime(QDate(2026, 12, day), QTime(hour, minute)));
    }

    // The start is noon on the tenth, which is why the closed day in the log runs from 07:00 on
    // the tenth and its last transfer is at 12:00.
    QDateTime clock{QDate(2026, 12, 10), QTime(12, 0)};
};

// Each row sets the login server's fail mode, logs in without the GUI, and checks the returned
// code and part of LoginMessage. 0 is success; 2 is rejected credentials, whether from a wrong
// password or an unknown user; 1 is a server that answers without the expected markers, answers
// with an error page, or does not answer. The expected texts are Latin-1 bytes, hence the \xfc
// escapes.
TEST_F(AccessTest, LoginResultCodes)
{
    StartWith("demo", "demo1234");
    struct Case
    {
        const char *id;
        const char *password;
        FailMode::Kind mode;
        int expected;
        const char *messagePart;
    };
    const Case cases[] = {
        {"demo", "demo1234", FailMode::Ok, 0, "Sie sind jetzt f\xfcr das Internet freigeschaltet."},
        {"demo", "falsch", FailMode::Ok, 2, "Benutzername oder Passwort ung\xfcltig."},
        {"nobody", "x", FailMode::Ok, 2, "Benutzername oder Passwort ung\xfcltig."},
        {"demo", "demo1234", FailMode::NoMarkers, 1, "Fehler"},
        {"demo", "demo1234", FailMode::ErrorPage, 1, "Fehler"},
        {"demo", "demo1234", FailMode::Down, 1, "onnect"},
    };
    for (const Case &c : cases) {
        FailMode mode;
        mode.kind = c.mode;
        // The mode persists on the server, so every row sets its own, including Ok.
        servers->setFailMode(Server::Login, mode);
        EXPECT_EQ(SessionSteps::login(*TheProgram->session(), c.id, c.password), c.expected)
            << c.id << " " << c.password << " " << c.mode;
        // The part "onnect" matches the connection error whether or not its first letter is a
        // capital.
        EXPECT_TRUE(LoginMessage.contains(c.messagePart)) << LoginMessage.constData();
    }
}

TEST_F(AccessTest, BlockedAccountGetsItsDaysAndStatisticsAddressComesOnRequest)
{
    StartWith("demo", "demo1234");
    servers->blockAccount("demo", "812.34", "120");
    // Code 3 is a blocked account; the message ends with the days left until it is unblocked.
    EXPECT_EQ(SessionSteps::login(*TheProgram->session(), "demo", "demo1234"), 3);
    EXPECT_TRUE(LoginMessage.endsWith("\n\nTage bis entspeerung: 1")) << LoginMessage.constData();
    servers->unblockAccount("demo");

    QByteArray url = "untouched";
    EXPECT_EQ(SessionSteps::login(*TheProgram->session(), "demo", "falsch", &url), 2);
    // A rejected login leaves the caller's buffer as it was; only a successful one fills it.
    EXPECT_EQ(url, QByteArray("untouched"));
    EXPECT_EQ(SessionSteps::login(*TheProgram->session(), "demo", "demo1234", &url), 0);
    EXPECT_TRUE(url.startsWith("http://statistic.")) << url.constData();
    const auto posts = servers->requests(Server::Login);
    // ShowTraffic=1 is posted only when a url buffer is passed: the first post, the blocked login
    // without one, lacks the field, and the last post has it.
    EXPECT_EQ(posts.back().formValue("ShowTraffic"), std::optional<std::string>("1"));
    EXPECT_EQ(posts.front().formValue("ShowTraffic"), std::nullopt);
}

// The password holds &, =, + and %, all of which must be percent-encoded in the form body. The
// expected body shows %26, %3D, %2B and %25, and formValue decodes them back into the typed text.
TEST_F(AccessTest, PasswordWithFormCharactersArrivesAsTyped)
{
    StartWith("amp", "a&b=c+%");
    EXPECT_EQ(SessionSteps::login(*TheProgram->session(), TheProgram->session()->LoginID(),
                                  TheProgram->session()->Password()),
              0);
    const auto post = servers->requests(Server::Login).back();
    EXPECT_EQ(post.formValue("password"), std::optional<std::string>("a&b=c+%"));
    EXPECT_EQ(post.body, "username=amp&password=a%26b%3Dc%2B%25&action=Login");
}

TEST_F(AccessTest, LogoutResultCodes)
{
    StartWith("demo", "demo1234");
    ASSERT_EQ(SessionSteps::login(*TheProgram->session(), "demo", "demo1234"), 0);
    // Logout codes differ from login codes: an error page gives 2, and a server that is down gives
    // 1.
    const std::pair<FailMode::Kind, int> cases[] = {
        {FailMode::ErrorPage, 2}, {FailMode::Down, 1}, {FailMode::Ok, 0}};
    for (const auto &[kind, expected] : cases) {
        FailMode mode;
        mode.kind = kind;
        servers->setFailMode(Server::Login, mode);
        EXPECT_EQ(SessionSteps::logout(*TheProgram->session()), expected) << kind;
    }
    // A logout posts only the action field, with no credentials.
    EXPECT_EQ(servers->requests(Server::Login).back().body, "action=Logout");
}

TEST_F(AccessTest, TrayItemLogsInAndOutWithItsBalloons)
{
    // With KeepAlive set, the keep-alive timer runs once logged in and keeps running after the
    // logout.
    WriteIntSetting(Stored::KeepAlive, 1);
    StartWith("demo", "demo1234");
    Monitor::click("miLogInOut");
    settle();
    EXPECT_TRUE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Login erfolgreich"));
    EXPECT_EQ(Monitor::balloon().kind, Tray::NIIF_INFO);
    EXPECT_EQ(Monitor::item("miLogInOut")->text(), QStringLiteral("Logout"));
    EXPECT_TRUE(Monitor::item("miStatistic")->isEnabled());
    EXPECT_EQ(TheProgram->session()->ExternalIP(), QByteArray("127.0.0.1"));
    // The tip lists the program name, the campus address and the external address on three lines.
    EXPECT_EQ(Monitor::tray()->tip(), QStringLiteral("ZEPA-Monitor\n10.0.1.23\n127.0.0.1"));
    // Staying online means the connection is watched after a login.
    EXPECT_TRUE(TheProgram->session()->keepAliveTimer()->isActive());

    Monitor::click("miLogInOut");
    settle();
    EXPECT_FALSE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Logout erfolgreich"));
    EXPECT_EQ(balloonText(), QStringLiteral("Sie sind jetzt offline."));
    EXPECT_EQ(TheProgram->session()->ExternalIP(), QByteArray("?.?.?.?"));
    EXPECT_EQ(Monitor::item("miLogInOut")->text(), QStringLiteral("Login"));
    EXPECT_TRUE(TheProgram->session()->keepAliveTimer()->isActive());
}

// Covers three failure paths of the tray item. Rejected credentials give a balloon shown for 20
// seconds. An accepted login followed by a failed probe of the campus host counts as an internal
// server error and leaves the session offline. A logout after which the probe still answers counts
// as failed and keeps the session logged in. With an error page, the logout balloon shows the
// page's error text instead.
TEST_F(AccessTest, FailedLoginsAndLogoutsSayWhy)
{
    StartWith("demo", "falsch");
    Monitor::click("miLogInOut");
    settle();
    EXPECT_EQ(balloonTitle(), QStringLiteral("Login Fehler"));
    EXPECT_EQ(balloonText(), QStringLiteral("Überprüfen Sie Ihr LoginID und Passwort."));
    EXPECT_EQ(quint32(Monitor::balloon().timeout), 20000u);

    // Accepted, but the campus host stays silent.
    Echo::setProbeForTesting([](const char *) { return false; });
    // Only the stored password changes; the probe set above makes the otherwise accepted login
    // fail.
    TheProgram->session()->setPasswordForTesting("demo1234");
    Monitor::click("miLogInOut");
    settle();
    EXPECT_FALSE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonText(), QStringLiteral("Login-Server interner Fehler."));

    // Logged in, and the host still answers after the logout.
    Echo::setProbeForTesting([](const char *) { return true; });
    // Marks the session online without posting, so the next click takes the logout path.
    SessionSteps::setLoggedIn(*TheProgram->session(), true);
    Monitor::click("miLogInOut");
    settle();
    EXPECT_TRUE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Logout Fehler"));
    EXPECT_EQ(balloonText(), QStringLiteral("Logout-Server interner Fehler."));

    FailMode page;
    page.kind = FailMode::ErrorPage;
    servers->setFailMode(Server::Login, page);
    Monitor::click("miLogInOut");
    settle();
    EXPECT_EQ(balloonTitle(), QStringLiteral("Logout Fehler"));
    EXPECT_EQ(balloonText(), QStringLiteral("Fehler"));
}

TEST_F(AccessTest, DeclinedLoginDialogSendsAndShowsNothing)
{
    // An empty stored password makes the tray item open the login dialog instead of posting.
    StartWith("demo", "");
    const int balloons = Monitor::tray()->balloonCount();
    // Runs while the dialog is up, checks that focus is on the password field, and cancels. ran
    // must count 1, which proves the dialog was shown before the cancel.
    const auto ran = Later(200, FrmLogin, [] {
        EXPECT_TRUE(FrmLogin->isVisible());
        EXPECT_TRUE(FrmLogin->editPassword->hasFocus());
        FrmLogin->btnCancel->click();
    });
    Monitor::click("miLogInOut");
    settle();
    EXPECT_EQ(*ran, 1);
    EXPECT_EQ(loginPosts(), 0u);
    EXPECT_EQ(Monitor::tray()->balloonCount(), balloons);
}

TEST_F(AccessTest, ConnectionCheckLogsInAgainAfterADrop)
{
    WriteIntSetting(Stored::KeepAlive, 1);
    StartWith("demo", "demo1234");
    Monitor::click("miLogInOut");
    settle();
    ASSERT_TRUE(TheProgram->session()->LoggedIn());
    // Ends every session on the server side, so the next keep-alive tick finds the computer
    // offline and logs in again with the stored password, reported with an error-kind balloon.
    servers->dropAll();
    TheProgram->session()->tKeepAliveTimer();
    settle();
    EXPECT_TRUE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Verbindung erneut"));
    EXPECT_EQ(Monitor::balloon().kind, Tray::NIIF_ERROR);
    EXPECT_TRUE(TheProgram->session()->keepAliveTimer()->isActive());

    // Without a stored password nobody is asked and nothing is sent.
    servers->dropAll();
    // With no stored password, CheckConnection only asks for a manual login, and the post count
    // stays where it was.
    TheProgram->session()->setPasswordForTesting({});
    const size_t posts = loginPosts();
    TheProgram->session()->CheckConnection();
    settle();
    EXPECT_FALSE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonText(), QStringLiteral("Bitte manuell wieder einloggen."));
    EXPECT_EQ(loginPosts(), posts);
}

TEST_F(AccessTest, PublicAddressFromTheSecondServiceAndNeverLongerThanTheField)
{
    StartWith("demo", "demo1234");
    FailMode down;
    down.kind = FailMode::Down;
    servers->setFailMode(Server::Echo1, down);
    // With Echo1 down, the address comes from Echo2, which is asked exactly once.
    EXPECT_EQ(SessionSteps::externalIP(*TheProgram->session()), QByteArray("127.0.0.1"));
    EXPECT_EQ(servers->requests(Server::Echo2).size(), 1u);
    servers->setFailMode(Server::Echo2, down);
    // With both services down, the result is the placeholder.
    EXPECT_EQ(SessionSteps::externalIP(*TheProgram->session()), QByteArray("?.?.?.?"));
    // An answer of the first service that is no address: the second is not asked.
    FailMode page;
    page.kind = FailMode::ErrorPage;
    servers->setFailMode(Server::Echo1, page);
    const size_t asked = servers->requests(Server::Echo2).size();
    // An error page from Echo1 also gives the placeholder, and Echo2 gets no new request: only a
    // failed connection, not a reply without an address, falls through to the second service.
    EXPECT_EQ(SessionSteps::externalIP(*TheProgram->session()), QByteArray("?.?.?.?"));
    EXPECT_EQ(servers->requests(Server::Echo2).size(), asked);
}

TEST_F(AccessTest, PublicAddressLongerThanTheFieldIsCut)
{
    StartWith("demo", "demo1234");
    // The second service with 41 characters between its markers.
    httplib::Server echo;
    echo.Get("/getip.php", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(
            "<p>Your IP: 198.18.255.1-and-then-a-long-tail-of-text <!--    END PRINT TIME AND DATE    -->",
            "text/html");
    });
    // Port 0 semantics: httplib picks a free port, and routes(port) sends the program's
    // connections for the second service there.
    const int port = echo.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&echo] { echo.listen_after_bind(); });
    Http::setConnectToForTesting(routes(port));
    FailMode down;
    down.kind = FailMode::Down;
    servers->setFailMode(Server::Echo1, down);

    const QByteArray address = SessionSteps::externalIP(*TheProgram->session());
    // The routes are restored and the thread is joined before any expectation, so the server is
    // shut down whatever the checks show.
    Http::setConnectToForTesting(routes());
    echo.stop();
    serving.join();
    // The text between the markers is cut to its first 31 bytes, the size of the address field.
    EXPECT_EQ(address, QByteArray("198.18.255.1-and-then-a-long-ta"));
    EXPECT_EQ(address.size(), 31);
}

TEST_F(AccessTest, DisconnectedTimerLogsOutSilently)
{
    StartWith("demo", "demo1234");
    Monitor::click("miLogInOut");
    settle();
    ASSERT_TRUE(TheProgram->session()->LoggedIn());
    ASSERT_EQ(TheProgram->session()->ExternalIP(), QByteArray("127.0.0.1"));
    const int balloons = Monitor::tray()->balloonCount();
    const size_t posts = loginPosts();
    // Shortened from its usual interval and started by hand, so one tick comes within the QTRY
    // wait of at most 5 s.
    TheProgram->session()->disconnectedTimerForTesting()->setInterval(50);
    TheProgram->session()->disconnectedTimerForTesting()->start();
    QTRY_VERIFY_WITH_TIMEOUT(!TheProgram->session()->LoggedIn(), 5000);
    EXPECT_EQ(TheProgram->session()->ExternalIP(), QByteArray("?.?.?.?"));
    EXPECT_EQ(Monitor::tray()->tip(), QStringLiteral("ZEPA-Monitor\n10.0.1.23\n?.?.?.?"));
    EXPECT_EQ(Monitor::item("miLogInOut")->text(), QStringLiteral("Login"));
    EXPECT_FALSE(Monitor::item("miStatistic")->isEnabled());
    // Once: it stops itself by logging out. No balloon, no test, no exchange.
    EXPECT_FALSE(TheProgram->session()->disconnectedTimer()->isActive());
    EXPECT_EQ(Monitor::tray()->balloonCount(), balloons);
    // The tick only resets local state: the post count and the balloon count are unchanged.
    EXPECT_EQ(loginPosts(), posts);
}

TEST_F(AccessTest, StartWithAutoLoginWhileOnlineSaysLoginIsNotNeeded)
{
    WriteIntSetting(Stored::AutoLogin, 1);
    // The probe answers, so the start finds the computer already online.
    Echo::setProbeForTesting([](const char *) { return true; });
    StartWith("demo", "demo1234");
    EXPECT_TRUE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Login unnötig"));
    EXPECT_EQ(balloonText(), QStringLiteral("Sie sind jetzt online."));
    EXPECT_EQ(Monitor::balloon().kind, Tray::NIIF_INFO);
    EXPECT_EQ(TheProgram->session()->ExternalIP(), QByteArray("127.0.0.1"));
    // Auto-login while online reports that no login is needed and posts nothing.
    EXPECT_EQ(loginPosts(), 0u);
}

TEST_F(ClockedAccessTest, FailedReloginAfterTheDailyClosing)
{
    StartWith("demo", "falsch");
    SessionSteps::setLoggedIn(*TheProgram->session(), true);
    // The alarm one minute past the next 07:00 closes the day and logs in again. With the wrong
    // stored password that login is rejected, giving one post and an error balloon.
    TheProgram->accounting()->AlarmAlarm(at(11, 7, 1));
    settle();
    EXPECT_FALSE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Login Fehler"));
    EXPECT_EQ(balloonText(), QStringLiteral("Überprüfen Sie Ihr LoginID und Passwort."));
    EXPECT_EQ(Monitor::balloon().kind, Tray::NIIF_ERROR);
    EXPECT_EQ(loginPosts(), 1u);

    // Without a stored password nothing is sent and no dialog asks: the user logs in by hand.
    TheProgram->session()->setPasswordForTesting({});
    SessionSteps::setLoggedIn(*TheProgram->session(), true);
    // The next day's closing with no stored password sends nothing and shows no dialog; the post
    // count stays at 1.
    TheProgram->accounting()->AlarmAlarm(at(12, 7, 1));
    settle();
    EXPECT_FALSE(TheProgram->session()->LoggedIn());
    EXPECT_FALSE(FrmLogin->isVisible());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Verbindung unterbrochen"));
    EXPECT_EQ(balloonText(), QStringLiteral("Bitte manuell wieder einloggen."));
    EXPECT_EQ(loginPosts(), 1u);
}

TEST_F(ClockedAccessTest, LastHandOverAtExitClosesTheDayButLogsInNoMore)
{
    StartWith("demo", "demo1234");
    Monitor::click("miLogInOut");
    settle();
    ASSERT_TRUE(TheProgram->session()->LoggedIn());
    TheProgram->session()->setAutoLogoutForTesting(true);
    // 100000 bytes counted on the day before the clock moves; they belong to the day being closed.
    TheProgram->accounting()->AddTraffic(100000, 0);
    // The computer slept through 07:01; the exit's last hand-over comes once the logout has reached the
    // server, as the capture threads are stopped.
    clock = QDateTime(QDate(2026, 12, 11), QTime(9, 0));
    // When the logout reaches the server, the hook queues a last hand-over of 5000 bytes, so it
    // runs in the program's event loop after the logout, during the exit sequence.
    servers->setSessionHook([](const CampusSim::SessionEvent &event) {
        if (!event.loggedIn)
            QMetaObject::invokeMethod(
                TheProgram, [] { TheProgram->accounting()->AddTraffic(5000, 0); }, Qt::QueuedConnection);
    });
    runExitSequence();
    QCoreApplication::processEvents();
    // The hook is removed before the checks, so no later logout adds traffic.
    servers->setSessionHook({});

    std::vector<std::string> actions;
    for (const auto &post : servers->requests(Server::Login))
        actions.push_back(post.formValue("action").value_or(""));
    // The exit closes the day but posts no new login, only its Logout.
    EXPECT_EQ(actions, (std::vector<std::string>{"Login", "Logout"}));
    QFile log(LogFileName);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The log holds just the closed day with the 100000 bytes, and its last transfer is the
    // clock's start.
    EXPECT_EQ(log.readAll(), QByteArray("TimePeriod        = 10.12.2026 07:00:00 --- 11.12.2026 07:00:00\r\n"
                                        "LastTransfer      = 10.12.2026 12:00:00\r\n"
                                        "BytesDownloaded   = 100000\r\n"
                                        "BytesUploaded     = 0\r\n\r\n"));
    // The 5000 late bytes count toward the new day's Downloaded setting, not the closed day.
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), 5000);
}

// Each row chooses the limit action and whether auto-logout is set, then passes the limit during
// the exit: 700 MiB are counted first, and 200000 bytes more are queued to arrive while the exit
// sequence runs. A Logout is posted once when auto-logout or the limit action calls for one. The
// off action with auto-logout unset posts none, and no row shows the shutdown form or starts its
// delay timer.
TEST_F(AccessTest, LimitPassedByTheLastHandOverAtExitActsOnceAndStartsNoCountdown)
{
    struct Case
    {
        bool autoLogout;
        QAction *(*action)();
        std::vector<std::string> posts;
    };
    const Case cases[] = {
        {true, [] { return Monitor::item("miOLlogout"); }, {"Login", "Logout"}},
        {false, [] { return Monitor::item("miOLlogout"); }, {"Login", "Logout"}},
        {true, [] { return Monitor::item("miOLshutdown"); }, {"Login", "Logout"}},
        {false, [] { return Monitor::item("miOLrestart"); }, {"Login", "Logout"}},
        {false, [] { return Monitor::item("miOLoff"); }, {"Login"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.autoLogout);
        // Requests and the Downloaded counter are reset so each row starts with zero traffic and
        // counts only its own posts.
        servers->clearRequests();
        WriteInt64Setting(Stored::Downloaded, 0);
        StartWith("demo", "demo1234");
        Monitor::click("miLogInOut");
        settle();
        ASSERT_TRUE(TheProgram->session()->LoggedIn());
        TheProgram->session()->setAutoLogoutForTesting(c.autoLogout);
        c.action()->setChecked(true);
        // 700 * 1048576 is 734003200, which still fits the unsigned operand.
        TheProgram->accounting()->AddTraffic(700 * 1048576u, 0);
        // The hand-over that passes the limit comes while the capture threads are being stopped.
        QMetaObject::invokeMethod(
            TheProgram, [] { TheProgram->accounting()->AddTraffic(200000, 0); }, Qt::QueuedConnection);
        runExitSequence();
        QCoreApplication::processEvents();

        std::vector<std::string> actions;
        for (const auto &post : servers->requests(Server::Login))
            actions.push_back(post.formValue("action").value_or(""));
        EXPECT_EQ(actions, c.posts);
        EXPECT_FALSE(FrmShutdown->isVisible());
        EXPECT_FALSE(FrmShutdown->tDelay->isActive());
        // The forms are destroyed so the next row's StartWith begins without this row's forms.
        DestroyForms();
    }
}

TEST_F(AccessTest, LimitPassedWhileALoginOrCheckRunsLogsOutOnceItHasEnded)
{
    // Both run while logged in, so the traffic still counts; a logout started inside either would be
    // refused as a second access and leave the student online past the limit.
    const auto passLimit = [] { TheProgram->accounting()->AddTraffic(800 * 1048576u, 0); };
    int probes = 0;
    struct Case
    {
        const char *name;
        std::function<void()> run;
        std::vector<std::string> posts;
    };
    const Case cases[] = {
        {"connection check",
         [&] {
             // The limit is passed during the first probe, while the check runs; the probe reports
             // online as long as the server holds a session.
             Echo::setProbeForTesting([&](const char *) {
                 if (probes++ == 0)
                     passLimit();
                 return !servers->sessions().empty();
             });
             TheProgram->session()->CheckConnection();
             settle();
             EXPECT_GE(probes, 1);
         },
         {"Login", "Logout"}},
        {"the statistic window's login",
         [&] {
             // The login is delayed by 1 s, and the limit is passed 300 ms into the statistic
             // window's login. The expected posts show the Logout sent only after that second
             // Login has ended.
             FailMode slow;
             slow.kind = FailMode::Delay;
             slow.seconds = 1;
             servers->setFailMode(Server::Login, slow);
             const auto ran = Later(300, TheProgram, passLimit);
             FrmStatistic->showAndLoad();
             settle();
             EXPECT_EQ(*ran, 1);
         },
         {"Login", "Login", "Logout"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        servers->dropAll();
        servers->clearRequests();
        WriteInt64Setting(Stored::Downloaded, 0);
        StartWith("demo", "demo1234");
        // Logout is the action at the limit, so passing the limit must end the session.
        Monitor::item("miOLlogout")->setChecked(true);
        Monitor::click("miLogInOut");
        settle();
        ASSERT_TRUE(TheProgram->session()->LoggedIn());

        c.run();
        std::vector<std::string> actions;
        for (const auto &post : servers->requests(Server::Login))
            actions.push_back(post.formValue("action").value_or(""));
        EXPECT_EQ(actions, c.posts);
        EXPECT_FALSE(TheProgram->session()->LoggedIn());
        // The server holds no session, so the logout really reached it.
        EXPECT_TRUE(servers->sessions().empty());

        // Restores a normal login server and the usual probe for the next row.
        servers->setFailMode(Server::Login, FailMode{});
        Echo::setProbeForTesting([](const char *) { return !servers->sessions().empty(); });
        DestroyForms();
    }
}

TEST_F(AccessTest, AnExchangeDuringALoginKeepsItsOwnBodyAndOneAccessRunsAtATime)
{
    StartWith("demo", "demo1234");
    FailMode slow;
    slow.kind = FailMode::Delay;
    slow.seconds = 1;
    // The login takes 1 s, so the callback scheduled at 300 ms runs while it is still in progress.
    servers->setFailMode(Server::Login, slow);
    QByteArray nested;
    int checks = 0;
    QTimer::singleShot(300, TheProgram, [&] {
        // An exchange of its own while the login runs, and a check that must not start a second login.
        nested = SessionSteps::externalIP(*TheProgram->session());
        TheProgram->session()->CheckConnection();
        ++checks;
    });
    Monitor::click("miLogInOut");
    settle();
    // The nested address lookup returns its own body, not the login's, and the check starts no
    // second login: one check, one post, and the session is logged in.
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(nested, QByteArray("127.0.0.1"));
    EXPECT_TRUE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Login erfolgreich"));
    EXPECT_EQ(loginPosts(), 1u);
}

TEST_F(AccessTest, StalledOrEndlessServerEndsTheExchangeWhileTheGuiRuns)
{
    StartWith("demo", "demo1234");
    // With a 2 s stall limit, the stalled login fails with code 1 well within the 10 s bound.
    Http::setStallSecondsForTesting(2);
    FailMode stall;
    stall.kind = FailMode::Stall;
    servers->setFailMode(Server::Login, stall);

    QElapsedTimer clock;
    qint64 last = 0;
    qint64 largestGap = 0;
    QTimer tick;
    // A 10 ms ticker records the longest pause between its ticks. A gap under 200 ms shows the
    // event loop kept running during the exchange.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        largestGap = std::max(largestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    tick.start(10);
    clock.start();
    EXPECT_EQ(SessionSteps::login(*TheProgram->session(), "demo", "demo1234"), 1);
    const qint64 took = clock.elapsed();
    tick.stop();
    EXPECT_LT(took, 10000);
    EXPECT_FALSE(LoginMessage.isEmpty());
    EXPECT_LT(largestGap, 200) << "the GUI stood still during the exchange";

    FailMode huge;
    huge.kind = FailMode::Huge;
    servers->setFailMode(Server::Login, huge);
    EXPECT_EQ(SessionSteps::login(*TheProgram->session(), "demo", "demo1234"), 1);
    // Huge mode sends a body over the size cap; the message reports the answer as too large.
    EXPECT_TRUE(LoginMessage.contains("zu gro")) << LoginMessage.constData();
    Http::setStallSecondsForTesting(Http::StallSeconds);
    servers->setFailMode(Server::Login, FailMode{});
}

// Each row sends an endless body from the notice server and expects Failed. Zero bytes end at the
// body cap of the text or the chart limit; a trickle of 2 bytes a second stays under the stall
// limit and ends at the 4 s overall limit.
TEST_F(AccessTest, EndlessBodiesEndAtTheBodyCapOrTheOverallLimit)
{
    using namespace std::chrono_literals;
    // A stall limit a trickle of 2 bytes a second passes, as it passes the program's own.
    Http::setStallSecondsForTesting(2);
    const auto restore = qScopeGuard([] { Http::setStallSecondsForTesting(Http::StallSeconds); });
    struct Case
    {
        FailMode::Kind mode;
        bool text;
        std::chrono::milliseconds limit;
        const char *error;
    };
    const Case cases[] = {
        // A text body keeps none of the zero bytes; they count all the same.
        {FailMode::Zeros, true, Http::TextExchangeLimit, "Die Antwort des Servers ist zu gro\xdf"},
        {FailMode::Zeros, false, Http::ChartLimit, "Die Antwort des Servers ist zu gro\xdf"},
        {FailMode::Trickle, true, 4s, "Operation timed out after 4"},
        {FailMode::Trickle, false, 4s, "Operation timed out after 4"},
    };
    for (const Case &c : cases) {
        FailMode mode;
        mode.kind = c.mode;
        servers->setFailMode(Server::Notice, mode);
        Http::TransferOptions options;
        options.text = c.text;
        options.limit = c.limit;
        // Ends here what no limit ends, so that a missing limit fails instead of hanging.
        QElapsedTimer clock;
        clock.start();
        // After 15 s the progress callback returns false, which sets stopped; stopped therefore
        // means no real limit ended the transfer.
        options.progress = [&] { return clock.elapsed() < 15000; };
        std::optional<Http::TransferResult> reported;
        Http::Transfer(QByteArray::fromStdString(servers->url(Server::Notice)), nullptr, options, nullptr,
                       [&reported](Http::TransferResult transfer) { reported = std::move(transfer); });
        // Transfer reports through its callback; qWaitFor keeps the event loop running for up to
        // 60 s while it waits.
        ASSERT_TRUE(QTest::qWaitFor([&reported] { return reported.has_value(); }, 60000));
        const Http::TransferResult &result = *reported;
        const auto label = testing::Message() << mode.toString() << (c.text ? " text" : " image");
        EXPECT_FALSE(result.stopped) << label << ": no limit ended the exchange";
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << label;
        EXPECT_TRUE(result.error.startsWith(c.error)) << label << ": " << result.error.constData();
        servers->setFailMode(Server::Notice, FailMode{});
    }
}

// The campus adapter's watch on a scratch veth pair of this test's namespace, zw0 holding 10.0.9.1.
TEST(WakeTest, OnlyTheCampusAdaptersReturnIsSignalledOnce)
{
    // The test needs the right to add links in this namespace. The scope guard deletes zw0, and
    // deleting one end of a veth pair removes both ends.
    ASSERT_EQ(std::system("ip link add zw0 type veth peer name zw1 && ip addr add 10.0.9.1/16 dev zw0 && "
                          "ip link set zw0 up && ip link set zw1 up"),
              0);
    const auto removeLink =
        qScopeGuard([] { [[maybe_unused]] const int ignored = std::system("ip link del zw0"); });
    Wake wake("zw0");
    // The watch learns of the address asynchronously, so the test waits for it before changing
    // anything.
    ASSERT_TRUE(QTest::qWaitFor([&wake] { return wake.campusAddressPresent(); }, 5000));
    struct Case
    {
        const char *label;
        const char *command;
        int times;
    };
    // Each command runs in one go, so that the removal and the return may reach the watch together.
    const Case cases[] = {
        {"address removed and added", "ip addr del 10.0.9.1/16 dev zw0 && ip addr add 10.0.9.1/16 dev zw0",
         1},
        {"link down and up", "ip link set zw0 down && ip link set zw0 up", 1},
        {"another interface's address", "ip addr add 10.0.9.2/16 dev zw1 && ip addr del 10.0.9.2/16 dev zw1",
         0},
        {"a second address on the adapter", "ip addr add 10.0.9.3/16 dev zw0", 0},
    };
    for (const Case &c : cases) {
        // Spies are made anew for each row, so their counts start at zero.
        QSignalSpy lost(&wake, &Wake::campusAddressLost);
        QSignalSpy returned(&wake, &Wake::campusAddressReturned);
        ASSERT_EQ(std::system(c.command), 0) << c.label;
        // Only rows that expect a signal wait for it; the fixed wait afterwards catches late or
        // repeated signals, and rows that expect 0 rely on it alone.
        if (c.times > 0) {
            EXPECT_TRUE(returned.wait(5000)) << c.label;
        }
        // Late or repeated announcements would come within this time.
        QTest::qWait(1500);
        // A removal and a return in one command give exactly one loss and one return. Changes on
        // zw1, or a second address on zw0, give none.
        EXPECT_EQ(lost.count(), c.times) << c.label;
        EXPECT_EQ(returned.count(), c.times) << c.label;
        EXPECT_TRUE(wake.campusAddressPresent()) << c.label;
    }
}

// The kernel drops netlink messages when the watch's queue is full (ENOBUFS): a loss and return of the
// campus address hidden in such a gap still counts as a loss and a return, so the check after it runs.
TEST(WakeTest, OverflowedQueueCountsAsALossAndAReturn)
{
    ASSERT_EQ(std::system("ip link add zw0 type veth peer name zw1 && ip addr add 10.0.9.1/16 dev zw0 && "
                          "ip link set zw0 up && ip link set zw1 up"),
              0);
    const auto removeLink =
        qScopeGuard([] { [[maybe_unused]] const int ignored = std::system("ip link del zw0"); });
    Wake wake("zw0");
    ASSERT_TRUE(QTest::qWaitFor([&wake] { return wake.campusAddressPresent(); }, 5000));
    QSignalSpy lost(&wake, &Wake::campusAddressLost);
    QSignalSpy returned(&wake, &Wake::campusAddressReturned);
    QTemporaryFile batch;
    ASSERT_TRUE(batch.open());
    // Far more announcements of another interface than the queue holds, while the watch reads nothing;
    // then the campus address goes and comes back, unannounced.
    for (int i = 0; i < 4000; ++i)
        batch.write(
            QStringLiteral("addr add 172.16.%1.%2/32 dev zw1\n").arg(i / 250).arg(i % 250 + 1).toLatin1());
    batch.close();
    // Runs as one command, so the campus address goes and comes back right after the flood, before
    // the watch has read the queue.
    const QByteArray flood = "ip -batch " + QFile::encodeName(batch.fileName()) +
                             " && ip addr del 10.0.9.1/16 dev zw0 && ip addr add 10.0.9.1/16 dev zw0";
    ASSERT_EQ(std::system(flood.constData()), 0);
    EXPECT_TRUE(returned.wait(5000));
    QTest::qWait(1000);
    // The overflow yields one loss and one return, not one for each dropped message.
    EXPECT_EQ(lost.count(), 1);
    EXPECT_EQ(returned.count(), 1);
    EXPECT_TRUE(wake.campusAddressPresent());
}

// The monitor's side of a wake, with the campus adapter of this test's namespace in place: every signal
// of one wake together gives one check, and a closing missed in sleep comes at once.
TEST_F(ClockedAccessTest, WakeLogsInAgainOnceAndClosesAMissedDayAtOnce)
{
    WriteIntSetting(Stored::KeepAlive, 1);
    StartWith("demo", "demo1234");
    Monitor::click("miLogInOut");
    settle();
    ASSERT_TRUE(TheProgram->session()->LoggedIn());
    Wake *wake = TheProgram->findChild<Wake *>();
    ASSERT_NE(wake, nullptr);
    ASSERT_TRUE(wake->campusAddressPresent());

    servers->dropAll();
    servers->clearRequests();
    // Each check asks the campus host once; the re-login after it asks no more.
    int probes = 0;
    Echo::setProbeForTesting([&probes](const char *) {
        ++probes;
        return !servers->sessions().empty();
    });
    // The signals are emitted in one burst, as a single wake would emit them; the program must
    // merge them into one check: one probe and one login post.
    emit wake->suspending();
    emit wake->resumed();
    emit wake->campusAddressReturned();
    emit wake->campusAddressLost();
    emit wake->campusAddressReturned();
    EXPECT_TRUE(QTest::qWaitFor([this] { return loginPosts() == 1; }, 5000));
    // The extra wait would reveal a second check or login that came late.
    QTest::qWait(3000);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(loginPosts(), 1u);
    EXPECT_TRUE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(balloonTitle(), QStringLiteral("Verbindung erneut"));

    // Slept through 07:01: the day is closed before the wake's signal returns, and the closing's re-login
    // has begun.
    servers->dropAll();
    servers->clearRequests();
    // Moves the clock past the next 07:00 closing, as if the computer had slept through it.
    clock = QDateTime(QDate(2026, 12, 11), QTime(9, 0));
    emit wake->resumed();
    // The log is read right after the emit, with no event processing, so resumed itself must have
    // closed the missed day.
    QFile log(LogFileName);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        log.readAll().startsWith("TimePeriod        = 10.12.2026 07:00:00 --- 11.12.2026 07:00:00\r\n"));
    // The re-login that the closing starts is already running when the signal returns.
    EXPECT_TRUE(TheProgram->session()->accessBusy());
    EXPECT_TRUE(QTest::qWaitFor([this] { return loginPosts() == 1; }, 5000));
    // The check that follows finds the computer online and sends nothing more.
    QTest::qWait(3000);
    EXPECT_EQ(loginPosts(), 1u);
    EXPECT_TRUE(TheProgram->session()->LoggedIn());
}

} // namespace
