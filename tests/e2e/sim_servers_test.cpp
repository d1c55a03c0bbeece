// The simulated campus's servers started in-process on loopback, as the component tests use them,
// talked to with libcurl and certificate checks on.

#include "sim/CampusServers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

using namespace CampusSim;

namespace {

// The outcome of one transfer: libcurl's result, the HTTP status and the body as far as collect
// kept it.
struct Answer
{
    // Stays CURLE_OK only if the whole transfer ended normally; a failed transfer can still carry
    // a status and part of a body.
    CURLcode code = CURLE_OK;
    // Stays 0 when no response header arrived, as with a stalled or unreachable server.
    long status = 0;
    std::string body;
};

// libcurl's write callback. Returning anything other than size * count makes libcurl abort with
// CURLE_WRITE_ERROR, which is how the "huge" and "zeros" fail modes end. The check runs before the
// append, so the body can pass one MiB by at most one chunk.
size_t collect(char *data, size_t size, size_t count, void *target)
{
    auto *answer = static_cast<Answer *>(target);
    // Stops an endless body after a megabyte.
    if (answer->body.size() > (1u << 20))
        return 0;
    answer->body.append(data, size * count);
    // Returning the full count tells libcurl the whole chunk was taken.
    return size * count;
}

// Runs one blocking request, a GET when post is empty and otherwise a POST of post exactly as
// given, with no encoding added. Setup checks are EXPECT rather than ASSERT because gtest's ASSERT
// macros only work in functions returning void. The answer comes back even after a transport
// error, so callers can check code, status and body together.
Answer fetch(const std::string &url, const std::string &ca, const std::string &post = {},
             long timeoutMs = 10000)
{
    Answer answer;
    CURL *curl = curl_easy_init();
    EXPECT_NE(curl, nullptr);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
    // Trust only this CA file: the TLS servers' certificates verify against the campus CA. The
    // echo and notice fetches pass an empty one.
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str()), CURLE_OK);
    // Keeps libcurl from using signals for its timeout, since the servers answer from this same
    // process while perform blocks.
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    // The FailModes test passes 1500 ms so stalling modes end quickly; every other call allows 10
    // s.
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer), CURLE_OK);
    if (!post.empty()) {
        EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str()), CURLE_OK);
        // An explicit size sends the body by its length instead of measuring it as a C string.
        EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size())), CURLE_OK);
    }
    answer.code = curl_easy_perform(curl);
    // Read even after a failure: a transfer cut mid-body still reports the status it received.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    return answer;
}

// Returns the text after the first start up to the next end, or "(missing)" when start is absent,
// so a failed expectation shows that instead of an empty string. Worked: page "a<big><big>T<br>"
// with start "<big><big>" is found at 1, end is searched from 11 and found at 12, and substr(11,
// 1) gives "T".
std::string between(const std::string &page, const std::string &start, const std::string &end)
{
    const size_t from = page.find(start);
    if (from == std::string::npos)
        return "(missing)";
    // When end is absent, to is npos, the count wraps to a huge value, and substr takes the rest
    // of the page.
    const size_t to = page.find(end, from + start.size());
    return page.substr(from + start.size(), to - from - start.size());
}

// Each test gets its own CampusServers, started in SetUp, so accounts, sessions, fail modes and
// records never carry over from one test to the next.
class CampusServersTest : public testing::Test
{
protected:
    // ASSERT in SetUp keeps the test body from running against servers that did not start; error
    // says why.
    void SetUp() override { ASSERT_TRUE(servers.start(&error)) << error; }
    // Posts body to the login server, trusting the campus CA, and returns only the page; a
    // transport failure shows up as an empty or partial page.
    std::string login(const std::string &body)
    {
        return fetch(servers.url(Server::Login), servers.caFile(), body).body;
    }

    CampusServers servers;
    std::string error;
};

TEST_F(CampusServersTest, ListensOnEphemeralLoopbackPortsWithItsOwnCa)
{
    std::set<int> ports;
    for (Server s : AllServers) {
        EXPECT_GT(servers.port(s), 0) << serverName(s);
        ports.insert(servers.port(s));
    }
    // A set of five holds five distinct ports, so no two servers share one.
    EXPECT_EQ(ports.size(), 5u);
    EXPECT_TRUE(std::filesystem::exists(servers.caFile()));
    // A plain GET on the login server gets the form itself.
    const Answer form = fetch(servers.url(Server::Login), servers.caFile());
    EXPECT_EQ(form.code, CURLE_OK);
    EXPECT_NE(form.body.find("name=\"username\""), std::string::npos);
    // Without the campus's CA the certificate check fails.
    EXPECT_EQ(fetch(servers.url(Server::Login), "/etc/ssl/certs/ca-certificates.crt").code,
              CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CampusServersTest, LoginAnswersCarryTitleAndMessage)
{
    std::vector<SessionEvent> events;
    // Records every session start and end that the servers report, in order.
    servers.setSessionHook([&](const SessionEvent &e) { events.push_back(e); });
    servers.addAccount("anna", "geheim");
    servers.addAccount("bert", "x");
    // blockAccount's two figures appear verbatim in the blocked page's message below; an unknown
    // account is refused.
    ASSERT_TRUE(servers.blockAccount("bert", "1,234.5 MB", "96"));
    EXPECT_FALSE(servers.blockAccount("nobody", "1", "2"));

    struct Case
    {
        std::string body, title, message;
    } cases[] = {
        {"username=anna&password=falsch&action=Login", "Authentisierung fehlgeschlagen",
         "Benutzername oder Passwort ung&uuml;ltig."},
        {"username=bert&password=x&action=Login", "Account gesperrt",
         "Ihr Account wurde wegen zu hohen Umsatzes vor&uuml;bergehend gesperrt.<br>\nDownload der letzten "
         "24 "
         "Stunden in MB (max. 700): 1,234.5 MB\n<br>\nUpload der letzten 24 Stunden in MB (max. 350): 96"},
        {"username=anna&password=geheim&action=Login", "Authentisierung gelungen",
         "Sie sind jetzt f&uuml;r das Internet freigeschaltet.<br>\nBenutzer: anna, Adresse: 127.0.0.1"},
        {"action=Logout", "Logout erfolgreich",
         "Sie sind jetzt abgemeldet. Der Zugang ins Internet ist gesperrt."},
    };
    // The title runs from its marker to the first break, and the message from its marker to the
    // double break.
    for (const Case &c : cases) {
        const std::string page = login(c.body);
        EXPECT_EQ(between(page, "<big><big>", "<br>"), c.title) << c.body;
        EXPECT_EQ(between(page, "<small><small>", "<br><br>"), c.message) << c.body;
    }
    // Only the successful login and the logout produce events; the refused and blocked attempts
    // produce none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].loggedIn);
    EXPECT_EQ(events[0].address, "127.0.0.1");
    EXPECT_EQ(events[0].user, "anna");
    // The logout carries no username, yet it ends anna's session, the only one from this address.
    EXPECT_FALSE(events[1].loggedIn);
    EXPECT_TRUE(servers.sessions().empty());

    login("username=anna&password=geheim&action=Login");
    servers.dropAll();
    EXPECT_TRUE(servers.sessions().empty());
    // dropAll reports the dropped session as an event, so the login and the drop bring the count
    // from 2 to 4.
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(CampusServersTest, StatisticsLinkLeadsToTwoCharts)
{
    servers.addAccount("anna", "geheim");
    // ShowTraffic=1 makes the success page carry the statistic link.
    const std::string page = login("username=anna&password=geheim&action=Login&ShowTraffic=1");
    const std::string link = "http://statistic." + between(page, "http://statistic.", ">");
    EXPECT_EQ(link, "http://statistic.localhost:" + std::to_string(servers.port(Server::Statistic)) +
                        "/cgi-bin/umsatz?user=anna&Mode=2W&lang=de");
    // Same path and user, reached straight over loopback; without a Mode it yields a different
    // chart than Mode=24H.
    const std::string base = "http://127.0.0.1:" + std::to_string(servers.port(Server::Statistic)) +
                             "/cgi-bin/umsatz?user=anna&lang=de";
    const Answer day = fetch(base + "&Mode=24H", servers.caFile());
    const Answer weeks = fetch(base, servers.caFile());
    // "GIF8" starts every GIF header, so both answers are images.
    EXPECT_EQ(day.body.substr(0, 4), "GIF8");
    EXPECT_EQ(weeks.body.substr(0, 4), "GIF8");
    EXPECT_NE(day.body, weeks.body);
    // A repeated Mode is refused with 400, and an unknown user with 403.
    EXPECT_EQ(fetch(base + "&Mode=2W&Mode=24H", servers.caFile()).status, 400);
    EXPECT_EQ(fetch(servers.url(Server::Statistic) + "?user=nobody", servers.caFile()).status, 403);
}

TEST_F(CampusServersTest, EchoAndNoticeAnswers)
{
    // The echo servers are reached without a CA file.
    EXPECT_EQ(fetch(servers.url(Server::Echo1), {}).body, "127.0.0.1");
    EXPECT_EQ(between(fetch(servers.url(Server::Echo2), {}).body,
                      "Your IP: ", " <!--    END PRINT TIME AND DATE    -->"),
              "127.0.0.1");
    EXPECT_EQ(fetch(servers.url(Server::Notice), {}).body, CampusServers::defaultNotice());
    // The literal is split because \x takes every following hex digit: joined, the "e" would be
    // swallowed into the escape. The notice is then served byte for byte as set.
    servers.setNotice(" RZTEXT Gr\xfc\xdf"
                      "e");
    EXPECT_EQ(fetch(servers.url(Server::Notice), {}).body, " RZTEXT Gr\xfc\xdf"
                                                           "e");
}

// Each mode is set on Echo1 and fetched with a 1.5 s timeout, then cleared and checked to answer
// normally again, so no mode may leave the server broken.
TEST_F(CampusServersTest, FailModes)
{
    struct Case
    {
        const char *mode;
        CURLcode code;
        long status;
        // What the body must hold; null: anything.
        bool (*body)(const std::string &);
    } cases[] = {
        {"error-page", CURLE_OK, 500, nullptr},
        {"no-markers", CURLE_OK, 200, nullptr},
        {"delay:0.2", CURLE_OK, 200, nullptr},
        {"stall", CURLE_OPERATION_TIMEDOUT, 0, nullptr},
        {"slow:5", CURLE_OPERATION_TIMEDOUT, 200, nullptr},
        {"huge", CURLE_WRITE_ERROR, 200, nullptr},
        {"zeros", CURLE_WRITE_ERROR, 200,
         [](const std::string &b) {
             // "zeros" is cut off by collect's one-MiB cap; the check needs more than 100000
             // bytes, all of them zero.
             return b.size() > 100000 && b.find_first_not_of('\0') == std::string::npos;
         }},
        // 2 bytes at once and 2 more each second: a few bytes in 1.5 s.
        {"trickle", CURLE_OPERATION_TIMEDOUT, 200,
         [](const std::string &b) { return b.size() >= 2 && b.size() <= 4; }},
        {"down", CURLE_COULDNT_CONNECT, 0, nullptr},
        // Half of "127.0.0.1" under the whole length, then the connection closes.
        {"cut", CURLE_PARTIAL_FILE, 200, [](const std::string &b) { return b == "127."; }},
        // Certificates are the login server's; a server without TLS answers as ever.
        {"wrong-host", CURLE_OK, 200, [](const std::string &b) { return b == "127.0.0.1"; }},
        {"expired", CURLE_OK, 200, [](const std::string &b) { return b == "127.0.0.1"; }},
    };
    for (const Case &c : cases) {
        // parse gives something that tests false on bad text; toString must give back the exact
        // text it was parsed from.
        const auto mode = FailMode::parse(c.mode);
        ASSERT_TRUE(mode) << c.mode;
        EXPECT_EQ(mode->toString(), c.mode);
        servers.setFailMode(Server::Echo1, *mode);
        const Answer answer = fetch(servers.url(Server::Echo1), {}, {}, 1500);
        EXPECT_EQ(answer.code, c.code) << c.mode;
        EXPECT_EQ(answer.status, c.status) << c.mode;
        if (c.body) {
            EXPECT_TRUE(c.body(answer.body)) << c.mode << ": " << answer.body.size() << " bytes";
        }
        // An empty FailMode restores normal answers.
        servers.setFailMode(Server::Echo1, {});
        EXPECT_EQ(fetch(servers.url(Server::Echo1), {}).body, "127.0.0.1") << "after " << c.mode;
    }
    // A delay without its number and an unknown word are both rejected.
    EXPECT_FALSE(FailMode::parse("delay:"));
    EXPECT_FALSE(FailMode::parse("sometimes"));
}

TEST_F(CampusServersTest, LoginServerShowsACertificateForAnotherHostOrAnExpiredOne)
{
    const int port = servers.port(Server::Login);
    for (const char *name : {"wrong-host", "expired"}) {
        servers.setFailMode(Server::Login, *FailMode::parse(name));
        // The port stays the same: the mode changes the certificate, not the listener.
        EXPECT_EQ(servers.port(Server::Login), port) << name;
        const Answer refused = fetch(servers.url(Server::Login), servers.caFile(), "action=Login");
        EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << name;
        // Verification fails in the handshake, before any request is read, so nothing is recorded.
        EXPECT_TRUE(servers.requests(Server::Login).empty()) << name;
        servers.setFailMode(Server::Login, {});
        EXPECT_NE(login("action=Logout").find("Logout"), std::string::npos) << "after " << name;
        // Clearing here keeps this logout out of the next round's empty-check.
        servers.clearRequests();
    }
}

TEST_F(CampusServersTest, RecordsEveryRequestAsWindows1252Json)
{
    servers.addAccount("J\xfcrgen", "p&ss");
    // Name and password travel percent-encoded; formValue gives back the decoded bytes.
    login("username=J%FCrgen&password=p%26ss&action=Login");
    fetch(servers.url(Server::Notice) + "?x=1", {});
    const auto records = servers.requests();
    // Records keep arrival order: the login post first, then the notice GET.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].formValue("username"), "J\xfcrgen");
    EXPECT_EQ(records[0].formValue("password"), "p&ss");
    // query holds only the text after '?'.
    EXPECT_EQ(records[1].query, "x=1");
    const std::string json = records[0].toJson();
    EXPECT_NE(json.find("\"server\": \"login\""), std::string::npos) << json;
    // In the JSON the name's single non-ASCII byte appears as a two-byte sequence, and the form
    // fields keep their posted order.
    EXPECT_NE(
        json.find(
            "\"form\": {\"username\": \"J\xc3\xbcrgen\", \"password\": \"p&ss\", \"action\": \"Login\"}"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("\"client\": \"127.0.0.1\""), std::string::npos) << json;
    // requests(server) filters by server; Echo2 was never asked anything.
    EXPECT_EQ(servers.requests(Server::Echo2).size(), 0u);
    servers.clearRequests();
    EXPECT_TRUE(servers.requests().empty());
}

} // namespace

int main(int argc, char **argv)
{
    // libcurl's global setup must come before any easy handle, and its cleanup after the last one.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    curl_global_cleanup();
    return rc;
}
