/*
 * Unit tests for the campus answers' parsers and the campus session's rules. The parsers are
 * checked against tables of pages and figures. SessionRules drives a CampusSession against
 * in-process campus servers reached under the campus names, with the echo probe answering online
 * exactly while the servers hold a session. WakeRules checks when a wake asks to look for the
 * overdue closing.
 */
#include "access/Answers.h"
#include "access/Http.h"
#include "access/Session.h"
#include "access/WakeWatch.h"
#include "platform/Wake.h"
#include "sim/CampusServers.h"
#include "support/Rules.h"
#include "support/Session.h"

#include <QLocale>

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>

namespace {

TEST(HtmlToText, OnlyLineFeedsBreaksAndSmallUmlautsChange)
{
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"&uuml;ber", "\xfc"
                      "ber"},
        {"a<br>b<BR>c", "a\nb\n\nc"},
        {"a\n<br>b", "a \nb"},
        {"&szlig; &Auml; <Br> <br/> &amp; &nbsp;\r", "&szlig; &Auml; <Br> <br/> &amp; &nbsp;\r"},
        {"Gr&ouml;&szlig;e &auml;", "Gr\xf6&szlig;e \xe4"},
    };
    for (const auto &[html, text] : cases)
        EXPECT_EQ(HtmlToText(html), text) << html.constData();
}

TEST(ParseAnswerPage, TitleAndMessageBetweenTheirMarkers)
{
    struct Case
    {
        QByteArray page;
        QByteArray title;
        QByteArray message;
    };
    // 600 bytes put an end marker out of reach; a marker that far away counts as missing.
    const QByteArray far(600, 'x');
    // In the first case the message's line feed becomes a space. In the second, a single break
    // inside the message becomes a line feed and the text after the double break is dropped.
    // Without a double break the message stops at the first break. A missing or unreachable marker
    // gives "Fehler" for that part, and a missing title takes the message with it.
    const Case cases[] = {
        {"<big><big>Logout erfolgreich<br><small><small>Sie sind\nab jetzt offline.<br><br>mehr",
         "Logout erfolgreich", "Sie sind ab jetzt offline."},
        {"<big><big>T<br>x<small><small>eins<br>zwei<br><br>drei", "T", "eins\nzwei"},
        {"<big><big>T<br><small><small>eins<br>zwei" + far, "T", "eins"},
        {"<small><small>nur Nachricht<br><br>", "Fehler", "Fehler"},
        {"<big><big>" + far + "<br><small><small>m<br><br>", "Fehler", "Fehler"},
        {"<big><big>Nur Titel<br>", "Nur Titel", "Fehler"},
        {"<big><big>T<br><small><small>" + far + "<br><br>", "T", "Fehler"},
        {"", "Fehler", "Fehler"},
    };
    for (const Case &c : cases) {
        const AnswerPage page = ParseAnswerPage(c.page);
        EXPECT_EQ(page.title, c.title) << c.page.left(60).constData();
        EXPECT_EQ(page.message, c.message) << c.page.left(60).constData();
    }
}

TEST(LenientNumber, ReadsAlikeInEveryLocale)
{
    // A German desktop makes the C library read "812.34" as 812.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the set-up generates de_DE.UTF-8";
    // Thousands commas are skipped and text after the figure is ignored. A second point or an
    // exponent without digits makes the whole text 0.
    const std::pair<QByteArray, double> cases[] = {
        {"812.34", 812.34},
        {"1,234.5 MB", 1234.5},
        {"1.2.3", 0},
        {"", 0},
        {"abc", 0},
        {"120", 120},
        {"-", 0},
        {"7.", 7},
        {"-3", -3},
        {"2e3", 2000},
        {"1e", 0},
        {"+5", 5},
        // Too small to hold is nothing; too small for a normal double still reads as the tiny figure.
        {"1e-400", 0},
        {"-1e-400", 0},
        {"1e-310", 1e-310},
    };
    for (const auto &[text, value] : cases)
        EXPECT_DOUBLE_EQ(Answers::readLenientNumber(text), value) << text.constData();
    EXPECT_TRUE(std::isinf(Answers::readLenientNumber("1e999")));
    // Restores the C locale so later tests parse as before.
    std::setlocale(LC_ALL, "C");
}

TEST(DaysUntilUnblocked, ShrinksByAFifthADay)
{
    // Each day a figure shrinks to four fifths, and days are counted until it falls below its max,
    // the larger count winning. Worked: 1000 → 800 → 640 takes 2 days under 700, and 500 → 400 →
    // 320 takes 2 under 350. A figure equal to its max still needs one day; 699 needs none.
    const std::pair<QByteArray, int> cases[] = {
        {"Down (max. 700): 812.34\nx Up (max. 350): 120", 1},
        // The line feed ends the download figure, so the upload's marker does not bleed into it.
        {"(max. 700): 700\n(max. 350): 0", 1},
        {"(max. 700): 1000\n(max. 350): 500", 2},
        {"kein Wert", 0},
        {"(max. 700): 699\n(max. 350): 349", 0},
        {"(max. 700): 0\n(max. 350): 350", 1},
        // A figure too small to hold is 0, not infinite.
        {"(max. 700): 1e-400\n(max. 350): 1e-400", 0},
        {"(max. 700): 812\n(max. 350): 1e-400", 1},
        // Infinite or absurd figures stop at the bound instead of hanging.
        {"(max. 700): 1e999", Answers::MaxDays},
        {"(max. 700): 1e300", Answers::MaxDays},
    };
    for (const auto &[message, days] : cases)
        EXPECT_EQ(Answers::daysUntilUnblocked(message), days) << message.constData();
    // The count is appended after a blank line only when it is above 0; zero days leave the
    // message as it is.
    EXPECT_EQ(Answers::withDaysUntilUnblocked("(max. 700): 812.34\n(max. 350): 120"),
              QByteArray("(max. 700): 812.34\n(max. 350): 120\n\nTage bis entspeerung: 1"));
    EXPECT_EQ(Answers::withDaysUntilUnblocked("ohne"), QByteArray("ohne"));
    // Past MaxDays the text ends in "mehr als 1000" instead of a number.
    EXPECT_TRUE(Answers::withDaysUntilUnblocked("(max. 700): 1e999").endsWith("mehr als 1000"));
    EXPECT_EQ(Answers::withDaysUntilUnblocked("(max. 700): 1e-400"), QByteArray("(max. 700): 1e-400"));
}

TEST(StatisticAddress, FromTheMarkerToTheNextBracket)
{
    const QByteArray url = "http://statistic.zepa.example/cgi-bin/traffic?user=demo&Mode=24H";
    // The closing quote is kept because only '>' ends the address.
    EXPECT_EQ(Answers::statisticAddress("<a href=\"" + url + "\">x"), url + "\"");
    EXPECT_EQ(Answers::statisticAddress("<a href=" + url + ">x"), url);
    EXPECT_EQ(Answers::statisticAddress("no link here"), QByteArray());
    // The 17 marker bytes plus 182 give 199 bytes, which is kept; plus 190 give 207, which is
    // refused.
    EXPECT_EQ(Answers::statisticAddress("http://statistic." + QByteArray(190, 'a') + ">"), QByteArray());
    EXPECT_EQ(Answers::statisticAddress("http://statistic." + QByteArray(182, 'a') + ">").size(), 199);
}

TEST(EchoAnswers, BareAddressOrBetweenMarkers)
{
    bool valid = false;
    // echoAddress1 takes the whole body; a trailing line feed is kept and still counts as valid.
    EXPECT_EQ(Answers::echoAddress1("1.2.3.4", &valid), QByteArray("1.2.3.4"));
    EXPECT_TRUE(valid);
    EXPECT_EQ(Answers::echoAddress1("1.2.3.4\n", &valid), QByteArray("1.2.3.4\n"));
    EXPECT_TRUE(valid);
    // A four-digit group is not an address.
    Answers::echoAddress1("255.255.255.2555", &valid);
    EXPECT_FALSE(valid);
    Answers::echoAddress1("<html>", &valid);
    EXPECT_FALSE(valid);

    const QByteArray end = " <!--    END PRINT TIME AND DATE    -->";
    // echoAddress2 cuts between "Your IP: " and the end marker; without the end marker the answer
    // is invalid.
    EXPECT_EQ(Answers::echoAddress2("<p>Your IP: 198.18.255.1" + end, &valid), QByteArray("198.18.255.1"));
    EXPECT_TRUE(valid);
    Answers::echoAddress2("Your IP: 1.2.3.4", &valid);
    EXPECT_FALSE(valid);
    // An end marker before the start gives an empty but valid address.
    EXPECT_EQ(Answers::echoAddress2(end + "Your IP: 1.2.3.4", &valid), QByteArray());
    EXPECT_TRUE(valid);
}

TEST(FormEncode, PlainTextStaysSpecialCharactersAreEscaped)
{
    EXPECT_EQ(Http::formEncode("demo1234"), QByteArray("demo1234"));
    // Space becomes %20, not '+', and hex digits are uppercase.
    EXPECT_EQ(Http::formEncode("a&b=c+d%"), QByteArray("a%26b%3Dc%2Bd%25"));
    EXPECT_EQ(Http::formEncode("\xe4 x"), QByteArray("%E4%20x"));
}

} // namespace

namespace {

// The campus session against the campus servers in-process on loopback, reached under their campus
// names; the campus host answers the echo exactly while someone is logged in, as the portal lets it.
class SessionRules : public RulesTest
{
protected:
    // The order matters: the base setup creates the application and leads the campus names to a
    // closed port, and the routes set here afterwards replace those with the live servers.
    static void SetUpTestSuite()
    {
        RulesTest::SetUpTestSuite();
        servers = new CampusSim::CampusServers();
        std::string error;
        ASSERT_TRUE(servers->start(&error)) << error;
        servers->addAccount("demo", "demo1234");
        Http::setCaFileForTesting(QByteArray::fromStdString(servers->caFile()));
        auto route = [](const char *host, CampusSim::Server server) {
            return QByteArray(host) + ":127.0.0.1:" + QByteArray::number(servers->port(server));
        };
        Http::setConnectToForTesting({route("login.zepa.example:443", CampusSim::Server::Login),
                                      route("ip1.example.net:80", CampusSim::Server::Echo1),
                                      route("ip2.example.net:80", CampusSim::Server::Echo2),
                                      route("rz.zepa.example:80", CampusSim::Server::Notice)});
    }

    static void TearDownTestSuite()
    {
        // Only the CA is cleared here; the base teardown that runs last clears the routes.
        Http::setCaFileForTesting({});
        delete servers;
        servers = nullptr;
        RulesTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        RulesTest::SetUp();
        // The servers live for the whole suite, so sessions and records left by an earlier test
        // are cleared first.
        servers->dropAll();
        servers->clearRequests();
        // Replaces the base fixture's online-flag probe: the echo check succeeds exactly while the
        // servers hold a session.
        Echo::setProbeForTesting([](const char *) { return !servers->sessions().empty(); });
        session.setOptions(&options);
        QObject::connect(
            &session, &CampusSession::balloon,
            [this](int, const QString &title, const QString &text) { balloons << title + ": " + text; });
    }

    // Logged in as the tray's login does it, with the credentials the settings hold.
    void logIn(const QByteArray &password)
    {
        options.stored = {"demo", password};
        session.ApplySettings(false);
        // The login itself always uses the right password; the stored one matters only for a later
        // re-login.
        ASSERT_EQ(SessionSteps::login(session, "demo", "demo1234"), 0);
        SessionSteps::setLoggedIn(session, true);
        ASSERT_TRUE(session.LoggedIn());
        // Cleared so each case sees only the balloons of what follows.
        balloons.clear();
    }

    static inline CampusSim::CampusServers *servers = nullptr;
    FakeOptions options;
    CampusSession session;
    QStringList balloons;
};

TEST_F(SessionRules, ConnectionCheckLogsInAgainOnlyWithAStoredPassword)
{
    struct Case
    {
        const char *what;
        QByteArray storedPassword;
        bool dropped;
        bool loggedIn;
        QStringList balloons;
    };
    const Case cases[] = {
        {"still online", "demo1234", false, true, {}},
        {"dropped, password stored",
         "demo1234",
         true,
         true,
         {"Verbindung erneut: Sie sind jetzt wieder online."}},
        {"dropped, no password",
         "",
         true,
         false,
         {"Verbindung unterbrochen: Bitte manuell wieder einloggen."}},
        {"dropped, password refused",
         "wrong",
         true,
         false,
         {"Verbindung unterbrochen: Wieder einloggen war nicht möglich."}},
    };
    for (const Case &c : cases) {
        // Each case starts with no session, so an earlier case's login does not linger.
        servers->dropAll();
        options.keep = true;
        logIn(c.storedPassword);
        // Stopped so only the explicit check below runs, not the timer.
        session.keepAliveTimerForTesting()->stop();
        if (c.dropped)
            servers->dropAll();
        SessionSteps::checkConnection(session);
        EXPECT_EQ(session.LoggedIn(), c.loggedIn) << c.what;
        EXPECT_EQ(balloons, c.balloons) << c.what;
        // Staying online goes on watching after a re-login.
        EXPECT_EQ(session.keepAliveTimer()->isActive(), c.dropped && c.loggedIn) << c.what;
        session.keepAliveTimerForTesting()->stop();
    }
}

TEST_F(SessionRules, OneAccessAtATime)
{
    logIn("demo1234");
    ASSERT_TRUE(session.beginAccess());
    // A second begin is refused while the first still holds the access.
    EXPECT_FALSE(session.beginAccess());
    // Everything that would reach the login server waits its turn by doing nothing.
    servers->clearRequests();
    // ran false means the sequence refused to start.
    EXPECT_FALSE(SessionSteps::logInOut(session).ran);
    SessionSteps::checkConnection(session);
    session.reloginAfterClosing();
    EXPECT_TRUE(servers->requests(CampusSim::Server::Login).empty());
    EXPECT_TRUE(session.LoggedIn());
    // Releasing the access lets the next LogInOut run; since the session is logged in, that run
    // logs out.
    session.endAccess();

    const CampusSession::AccessResult logout = SessionSteps::logInOut(session);
    EXPECT_TRUE(logout.ran && logout.succeeded);
    EXPECT_FALSE(session.LoggedIn());
    EXPECT_EQ(balloons, QStringList({"Logout erfolgreich: Sie sind jetzt offline."}));
}

TEST_F(SessionRules, LoginAndLogoutRunTheirStepsInOrderOnTheEventLoop)
{
    options.stored = {"demo", "demo1234"};
    session.ApplySettings(false);
    QStringList steps;
    QObject::connect(&session, &CampusSession::stepped, [&steps](const QString &step) { steps << step; });
    bool ended = false;
    session.LogInOut([&ended](CampusSession::AccessResult) { ended = true; });
    // The call only starts the sequence: the post is on its way, nothing has answered.
    EXPECT_FALSE(ended);
    // "login post" is recorded before LogInOut returns; the other steps follow as answers arrive
    // on the event loop.
    EXPECT_EQ(steps, QStringList({"login post"}));
    EXPECT_TRUE(session.accessBusy());
    EXPECT_TRUE(QTest::qWaitFor([&ended] { return ended; }, SessionSteps::WaitMs));
    EXPECT_EQ(steps, QStringList({"login post", "login wait", "echo check", "public address", "access end"}));
    EXPECT_TRUE(session.LoggedIn());
    EXPECT_EQ(session.ExternalIP(), QByteArray("127.0.0.1"));
    EXPECT_EQ(balloons, QStringList({"Login erfolgreich: Sie sind jetzt online."}));

    steps.clear();
    const CampusSession::AccessResult logout = SessionSteps::logInOut(session);
    EXPECT_TRUE(logout.ran && logout.succeeded);
    EXPECT_EQ(steps, QStringList({"logout post", "echo check", "access end"}));
    EXPECT_FALSE(session.LoggedIn());
    // After logout the external address is unknown again.
    EXPECT_EQ(session.ExternalIP(), QByteArray("?.?.?.?"));
}

TEST_F(SessionRules, ReloginAfterTheClosingFollowsTheStateAndTheSetting)
{
    struct Case
    {
        bool loggedIn;
        bool autoLogin;
        QByteArray storedPassword;
        bool ending;
        bool online;
    };
    // Only the logged-in case and the auto-login case, each with a stored password and no exit
    // under way, log in again.
    const Case cases[] = {
        {true, false, "demo1234", false, true},   {false, true, "demo1234", false, true},
        {false, false, "demo1234", false, false}, {true, false, "", false, false},
        {true, false, "demo1234", true, false},
    };
    for (const Case &c : cases) {
        servers->dropAll();
        logIn(c.storedPassword);
        // The campus ends every session at the closing.
        servers->dropAll();
        // Overrides the session's own state so the case decides it, whatever the real login above
        // left.
        session.setLoggedInForTesting(c.loggedIn);
        options.login = c.autoLogin;
        Lifetime::setExiting(c.ending);
        session.reloginAfterClosing();
        // The re-login reports only through its effects, so the test waits for the access to end.
        SessionSteps::accessEnded(session);
        // Reset right away so the next case and the teardown start out not exiting.
        Lifetime::setExiting(false);
        EXPECT_EQ(!servers->sessions().empty(), c.online) << c.loggedIn << c.autoLogin << c.ending;
    }
}

} // namespace

namespace {

class WakeRules : public RulesTest
{
};

TEST_F(WakeRules, AWakeLooksForTheOverdueClosingOnlyWhileTheProgramRuns)
{
    struct Case
    {
        const char *what;
        bool formsReady;
        bool ending;
        int looks;
    };
    const Case cases[] = {
        {"running", true, false, 1},
        {"forms not yet made", false, false, 0},
        {"ending", true, true, 0},
    };
    for (const Case &c : cases) {
        CampusSession session;
        // An empty name is enough, since the test emits the wake's signals itself.
        Wake wake{QByteArray()};
        WakeWatch watch(&wake, &session);
        int looks = 0;
        QObject::connect(&watch, &WakeWatch::closingDue, [&](TDateTime when) {
            // closingDue carries the clock's current time.
            EXPECT_DOUBLE_EQ(when, now);
            ++looks;
        });
        // The test clock fixes the time that closingDue must carry.
        now = at(2026, 12, 14, 6, 30);
        Lifetime::setFormsReady(c.formsReady);
        Lifetime::setExiting(c.ending);
        // A suspend followed by a resume makes one wake.
        emit wake.suspending();
        emit wake.resumed();
        EXPECT_EQ(looks, c.looks) << c.what;
        // The address's return right after belongs to the same wake, but looks again: cheap and idempotent.
        emit wake.campusAddressReturned();
        EXPECT_EQ(looks, 2 * c.looks) << c.what;
        Lifetime::setExiting(false);
    }
}

} // namespace
