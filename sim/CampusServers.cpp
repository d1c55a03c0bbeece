/*
 * Runs five simulated campus servers: a TLS login server, two address echoes, a notice server and
 * a statistic server. Each is an httplib server bound inside its endpoint's network namespace and
 * listening on its own thread. Every request is recorded and then shaped by its site's FailMode,
 * or routed normally through respond. One mutex guards modes, accounts, sessions, notice, hook and
 * records, and a condition variable wakes waiting handlers when a mode changes or a site closes. A
 * second mutex serialises start, stop and mode changes that reopen a site, and session events
 * reach the hook outside the lock.
 */
#include "CampusServers.h"

#include "Certificates.h"
#include "Charts.h"
#include "Netns.h"
#include "Pages.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace CampusSim {
namespace {

// Indexed by the Server value, in the same order as the endpoints array in the constructor and the
// sites array.
constexpr const char *Names[] = {"login", "echo1", "echo2", "notice", "statistic"};
constexpr const char *LoginPath = "/cgi-bin/laklogin";
constexpr const char *StatisticPath = "/cgi-bin/umsatz";

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// '+' becomes a space, and '%' followed by two hex digits becomes that byte; any other '%' stays
// literal. For example, "a%41+b" decodes to "aA b".
std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Letters, digits, '-', '_' and '.' pass through, and every other byte becomes an uppercase %XX;
// "a b" becomes "a%20b".
std::string percentEncode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Pieces are split at '&'. Empty pieces are skipped, a piece without '=' gets an empty value, and
// duplicates are kept in order; "a=1&&b" gives (a,1) and (b,"").
std::vector<std::pair<std::string, std::string>> decodeForm(std::string_view body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view piece = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (piece.empty())
            continue;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            fields.emplace_back(percentDecode(piece), std::string{});
        else
            fields.emplace_back(percentDecode(piece.substr(0, eq)), percentDecode(piece.substr(eq + 1)));
    }
    return fields;
}

// Code points of 0x80..0x9F in Windows-1252; the five unassigned bytes keep their C1 value.
constexpr std::array<char16_t, 32> Cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void appendJsonString(std::string &out, std::string_view bytes)
{
    out += '"';
    for (unsigned char c : bytes) {
        unsigned cp = c;
        if (c >= 0x80 && c < 0xA0)
            cp = Cp1252High[c - 0x80];
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out += '"';
}

std::string isoTime(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Whole seconds go to gmtime_r and the remainder of the milliseconds goes to the fraction,
    // giving UTC with millisecond precision.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// The status, content type and body that handle passes to httplib.
struct Reply
{
    int status = 200;
    std::string contentType;
    std::string body;
};

Reply html(std::string body, int status = 200)
{
    return {status, "text/html; charset=windows-1252", std::move(body)};
}

Reply notFound()
{
    return html(Pages::errorPage(404, "Not Found"), 404);
}

// The password is compared exactly. A blocked account answers a correct password with its blocked
// page, showing `down` and `up`.
struct Account
{
    std::string password;
    bool blocked = false;
    std::string down, up;
};

} // namespace

const char *serverName(Server server)
{
    return Names[static_cast<int>(server)];
}

std::optional<Server> serverFromName(std::string_view name)
{
    // A linear search over AllServers; an unknown name gives nullopt.
    for (Server s : AllServers)
        if (name == serverName(s))
            return s;
    return std::nullopt;
}

// Plain names must match exactly. Otherwise "delay:<seconds>" needs a non-negative number
// consuming the whole value, and "slow:<rate>" needs 1 to 1000000. "delay:1.5" gives Delay with
// 1.5 seconds, while "delay:", "delay:-1" and "slow:0" give nullopt; NaN fails the >= test.
std::optional<FailMode> FailMode::parse(std::string_view text)
{
    static const std::pair<const char *, Kind> plain[] = {{"ok", Ok},
                                                          {"error-page", ErrorPage},
                                                          {"no-markers", NoMarkers},
                                                          {"stall", Stall},
                                                          {"slow", Slow},
                                                          {"huge", Huge},
                                                          {"zeros", Zeros},
                                                          {"trickle", Trickle},
                                                          {"down", Down},
                                                          {"cut", Cut},
                                                          {"wrong-host", WrongHost},
                                                          {"expired", Expired}};
    for (const auto &[name, kind] : plain)
        if (text == name) {
            FailMode mode;
            mode.kind = kind;
            return mode;
        }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view head = text.substr(0, colon);
    const std::string value(text.substr(colon + 1));
    char *end = nullptr;
    FailMode mode;
    if (head == "delay") {
        mode.kind = Delay;
        mode.seconds = std::strtod(value.c_str(), &end);
        if (value.empty() || *end || !(mode.seconds >= 0))
            return std::nullopt;
        return mode;
    }
    if (head == "slow") {
        mode.kind = Slow;
        const long rate = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end || rate <= 0 || rate > 1000000)
            return std::nullopt;
        mode.bytesPerSecond = static_cast<int>(rate);
        return mode;
    }
    return std::nullopt;
}

std::string FailMode::toString() const
{
    switch (kind) {
    case Ok:
        return "ok";
    case ErrorPage:
        return "error-page";
    case NoMarkers:
        return "no-markers";
    case Delay: {
        char buf[32];
        // %g keeps the text short, so 1.5 prints as "delay:1.5".
        std::snprintf(buf, sizeof buf, "delay:%g", seconds);
        return buf;
    }
    case Stall:
        return "stall";
    case Slow:
        // A rate of 20 prints as bare "slow", and any other rate carries its number.
        return bytesPerSecond == 20 ? "slow" : "slow:" + std::to_string(bytesPerSecond);
    case Huge:
        return "huge";
    case Zeros:
        return "zeros";
    case Trickle:
        return "trickle";
    case Down:
        return "down";
    case Cut:
        return "cut";
    case WrongHost:
        return "wrong-host";
    case Expired:
        return "expired";
    }
    return "ok";
}

std::optional<std::string> RequestRecord::formValue(std::string_view name) const
{
    // The first field with the name wins, and later duplicates are ignored.
    for (const auto &[key, value] : form)
        if (key == name)
            return value;
    return std::nullopt;
}

std::string RequestRecord::toJson() const
{
    std::string out = "{\"time\": ";
    appendJsonString(out, isoTime(time));
    out += ", \"server\": ";
    appendJsonString(out, serverName(server));
    out += ", \"method\": ";
    appendJsonString(out, method);
    out += ", \"path\": ";
    appendJsonString(out, path);
    out += ", \"query\": ";
    appendJsonString(out, query);
    out += ", \"body\": ";
    appendJsonString(out, body);
    out += ", \"form\": {";
    bool first = true;
    // Form fields keep their order, so a duplicate key appears twice in the object.
    for (const auto &[key, value] : form) {
        out += first ? "" : ", ";
        first = false;
        appendJsonString(out, key);
        out += ": ";
        appendJsonString(out, value);
    }
    out += "}, \"client\": ";
    appendJsonString(out, client);
    out += '}';
    return out;
}

struct CampusServers::Impl
{
    struct Site
    {
        Server which = Server::Login;
        Endpoint endpoint;
        int port = 0;
        FailMode mode;
        // open clears it and close sets it. Stalled, delayed and streaming handlers watch it to
        // end early.
        bool closing = false; // guarded by Impl::mutex
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
    };

    Options options;
    CertificateFiles certs;
    std::string tempDir;
    std::array<Site, 5> sites;
    bool running = false;

    // Held across whole open and close calls, including thread joins, so mode changes never race a
    // start or stop.
    std::mutex control; // serialises start, stop and the opening and closing of sites
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Account> accounts;
    // A second login from the same address replaces the user there.
    std::map<std::string, std::string> sessions; // address -> user
    std::string notice = Pages::notice();
    std::function<void(const SessionEvent &)> hook;
    // Grows with every request until clearRequests.
    std::vector<RequestRecord> records;

    Site &site(Server s) { return sites[static_cast<size_t>(s)]; }
    const Site &site(Server s) const { return sites[static_cast<size_t>(s)]; }

    bool open(Site &s, std::string *error);
    // The certificate the login server shows in this mode.
    const std::string &certificate(FailMode::Kind kind) const;
    void close(Site &s);
    void handle(Site &s, const httplib::Request &req, httplib::Response &res);
    Reply respond(Site &s, const httplib::Request &req, const RequestRecord &record);
    Reply login(const RequestRecord &record);
    Reply statistic(const httplib::Request &req);
    std::string statisticLink(const std::string &user) const;
    void notify(const SessionEvent &event);

    // Waits until pred holds or the site closes; false when it closed. Called with lock held.
    template <class Pred> bool waitUntil(std::unique_lock<std::mutex> &lock, Site &s, Pred pred)
    {
        changed.wait(lock, [&] { return s.closing || pred(); });
        // True means the predicate came to hold; false means the site was closing.
        return !s.closing;
    }
    bool sleepFor(Site &s, std::chrono::duration<double> d)
    {
        std::unique_lock lock(mutex);
        // False when closing came before the time ran out.
        return !changed.wait_for(lock, d, [&] { return s.closing; });
    }
    // A chunked body without end: next(offset) after every pause, until the site closes or leaves
    // the mode kind.
    void sendEndless(Site &s, httplib::Response &res, FailMode::Kind kind,
                     std::function<std::string(size_t)> next, std::chrono::duration<double> pause);
};

void CampusServers::Impl::sendEndless(Site &s, httplib::Response &res, FailMode::Kind kind,
                                      std::function<std::string(size_t)> next,
                                      std::chrono::duration<double> pause)
{
    // Called with the lock held.
    auto left = [&s, kind] { return s.closing || s.mode.kind != kind; };
    // Runs on httplib's thread after handle has returned, holding the site by reference; the sites
    // live as long as Impl.
    auto provide = [this, left, next, pause](size_t offset, httplib::DataSink &sink) {
        {
            std::lock_guard lock(mutex);
            if (left()) {
                // Ends the chunked body cleanly once the site closes or its mode changes.
                sink.done();
                return true;
            }
        }
        const std::string piece = next(offset);
        // A failed write returns false, which drops the connection.
        if (!sink.write(piece.data(), piece.size()))
            return false;
        std::unique_lock lock(mutex);
        // Waits out the pause, but wakes at once on a close or a mode change.
        changed.wait_for(lock, pause, left);
        return true;
    };
    res.set_chunked_content_provider("text/html", provide);
}

const std::string &CampusServers::Impl::certificate(FailMode::Kind kind) const
{
    if (kind == FailMode::WrongHost)
        return certs.wrongHostCertFile;
    if (kind == FailMode::Expired)
        return certs.expiredCertFile;
    return certs.certFile;
}

bool CampusServers::Impl::open(Site &s, std::string *error)
{
    std::unique_ptr<httplib::Server> server;
    FailMode::Kind kind;
    {
        std::lock_guard lock(mutex);
        kind = s.mode.kind;
    }
    // Only the login site speaks TLS, with the certificate its mode selects.
    if (s.which == Server::Login)
        server = std::make_unique<httplib::SSLServer>(certificate(kind).c_str(), certs.keyFile.c_str());
    else
        server = std::make_unique<httplib::Server>();
    // Fails when the certificate or key cannot be loaded.
    if (!server->is_valid()) {
        if (error)
            *error = std::string(serverName(s.which)) + ": cannot load its certificate";
        return false;
    }
    // One handler takes every GET and POST path; respond does the routing.
    auto handler = [this, &s](const httplib::Request &req, httplib::Response &res) { handle(s, req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    // Short, so that closing a site for "down" does not wait long for idle keep-alive clients.
    server->set_keep_alive_timeout(1);

    int port = -1;
    std::string nsError;
    // The socket is created inside the endpoint's namespace. Port 0 binds any free port.
    const bool joined = runInNetns(
        s.endpoint.netns,
        [&] {
            if (s.port == 0)
                port = server->bind_to_any_port(s.endpoint.host);
            else
                port = server->bind_to_port(s.endpoint.host, s.port) ? s.port : -1;
        },
        &nsError);
    if (!joined || port <= 0) {
        if (error)
            *error = std::string(serverName(s.which)) + ": cannot listen on " + s.endpoint.host + ":" +
                     std::to_string(s.port) + (nsError.empty() ? "" : " (" + nsError + ")");
        return false;
    }
    // Keeps the bound port, so a reopen after "down" or a certificate change binds the same one
    // and url reports it.
    s.port = port;
    {
        std::lock_guard lock(mutex);
        // Cleared before the new thread serves, so new handlers do not see the previous close.
        s.closing = false;
    }
    httplib::Server *raw = server.get();
    s.thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is lost on a server that has not entered its accept loop yet.
    while (!raw->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set only once the server runs; close skips a site whose server is null.
    s.server = std::move(server);
    return true;
}

void CampusServers::Impl::close(Site &s)
{
    if (!s.server)
        return;
    {
        std::lock_guard lock(mutex);
        // Closing is set and waiters are woken before stop, so stalled, delayed and endless
        // handlers return and join does not wait on them.
        s.closing = true;
    }
    changed.notify_all();
    s.server->stop();
    s.thread.join();
    s.server.reset();
}

void CampusServers::Impl::notify(const SessionEvent &event)
{
    std::function<void(const SessionEvent &)> h;
    {
        std::lock_guard lock(mutex);
        // The hook is copied under the lock and called outside it, so a hook may call back into
        // CampusServers without blocking on the mutex.
        h = hook;
    }
    if (h)
        h(event);
}

std::string CampusServers::Impl::statisticLink(const std::string &user) const
{
    // Without a configured base, the link points to the local statistic site at its bound port.
    const std::string base = options.statisticBase.empty() ? "http://statistic.localhost:" +
                                                                 std::to_string(site(Server::Statistic).port)
                                                           : options.statisticBase;
    // A "Mode" in the middle, as the campus hands it out: the program replaces it.
    return base + StatisticPath + "?user=" + percentEncode(user) + "&Mode=2W&lang=de";
}

Reply CampusServers::Impl::login(const RequestRecord &record)
{
    // A missing action reads as empty and falls through to the unknown-action page.
    const std::string action = record.formValue("action").value_or("");
    if (action == "Login") {
        const std::string user = record.formValue("username").value_or("");
        const std::string password = record.formValue("password").value_or("");
        std::unique_lock lock(mutex);
        const auto it = accounts.find(user);
        // An empty user, an unknown user and a wrong password all get the same failed page; the
        // blocked state is checked only after the password matches.
        if (user.empty() || it == accounts.end() || it->second.password != password)
            return html(Pages::loginFailed());
        if (it->second.blocked)
            return html(Pages::accountBlocked(it->second.down, it->second.up));
        // The session is recorded before the lock is released, so sessions() already lists it when
        // the hook runs.
        sessions[record.client] = user;
        lock.unlock();
        // The portal opens before the answer leaves, as on the campus.
        notify({true, record.client, user});
        // Only ShowTraffic=1 adds the statistic link to the success page.
        const bool showTraffic = record.formValue("ShowTraffic").value_or("") == "1";
        return html(
            Pages::loginSuccess(user, record.client, showTraffic ? statisticLink(user) : std::string{}));
    }
    if (action == "Logout") {
        std::unique_lock lock(mutex);
        const auto it = sessions.find(record.client);
        // A logout without a session still gets an answer, logoutDone(false), but no event.
        const bool was = it != sessions.end();
        std::string user;
        if (was) {
            user = it->second;
            sessions.erase(it);
        }
        lock.unlock();
        if (was)
            notify({false, record.client, user});
        return html(Pages::logoutDone(was));
    }
    return html(Pages::unknownAction());
}

Reply CampusServers::Impl::statistic(const httplib::Request &req)
{
    const std::string user = req.get_param_value("user");
    {
        std::lock_guard lock(mutex);
        // A missing or unknown user gets 403.
        if (user.empty() || !accounts.count(user))
            return html(Pages::errorPage(403, "Forbidden"), 403);
    }
    const size_t modes = req.get_param_value_count("Mode");
    const std::string mode = req.get_param_value("Mode");
    // The program sends "Mode=24H" or no mode at all; anything else shows up as a broken chart.
    if (modes > 1 || (modes == 1 && mode != "24H" && mode != "2W"))
        return html(Pages::errorPage(400, "Bad Request"), 400);
    const std::string_view gif = mode == "24H" ? Charts::day() : Charts::twoWeeks();
    return {200, "image/gif", std::string(gif)};
}

Reply CampusServers::Impl::respond(Site &s, const httplib::Request &req, const RequestRecord &record)
{
    // Each site answers one path and gives 404 on any other; the login path serves its form on GET
    // and treats every other method as a form post.
    switch (s.which) {
    case Server::Login:
        if (record.path != LoginPath)
            return notFound();
        if (record.method == "GET")
            return html(Pages::loginForm());
        return login(record);
    case Server::Echo1:
        if (record.path != "/getip.php")
            return notFound();
        return {200, "text/plain", record.client};
    case Server::Echo2:
        if (record.path != "/getip.php")
            return notFound();
        return html(Pages::echo2(record.client));
    case Server::Notice: {
        if (record.path != "/motd")
            return notFound();
        std::lock_guard lock(mutex);
        // Read under the lock, since setNotice may replace it at any time.
        return {200, "text/plain; charset=windows-1252", notice};
    }
    case Server::Statistic:
        if (record.path != StatisticPath)
            return notFound();
        return statistic(req);
    }
    return notFound();
}

void CampusServers::Impl::handle(Site &s, const httplib::Request &req, httplib::Response &res)
{
    RequestRecord record;
    record.time = std::chrono::system_clock::now();
    record.server = s.which;
    record.method = req.method;
    const size_t q = req.target.find('?');
    record.path = req.target.substr(0, q);
    record.query = q == std::string::npos ? std::string{} : req.target.substr(q + 1);
    record.body = req.body;
    // The body is decoded as a form whatever its content type, so a GET usually records an empty
    // form.
    record.form = decodeForm(req.body);
    // The peer address keys the login sessions and is what the echo sites report back.
    record.client = req.remote_addr;

    FailMode mode;
    {
        std::unique_lock lock(mutex);
        // Recorded before any failure mode takes effect, so stalled and failed requests appear
        // too.
        records.push_back(record);
        mode = s.mode;
        // A stalled request waits until the mode leaves Stall, then goes on with a default
        // FailMode rather than the new mode; a close meanwhile gives 503.
        if (mode.kind == FailMode::Stall) {
            if (!waitUntil(lock, s, [&] { return s.mode.kind != FailMode::Stall; })) {
                res.status = 503;
                return;
            }
            mode = FailMode{};
        }
    }
    if (options.log)
        std::fprintf(stderr, "%s %s %s %s (%s)\n", serverName(s.which), record.client.c_str(),
                     req.method.c_str(), req.target.c_str(), mode.toString().c_str());

    // After the sleep, a delayed request continues through the normal routing below; a close
    // during the sleep gives 503.
    if (mode.kind == FailMode::Delay && !sleepFor(s, std::chrono::duration<double>(mode.seconds))) {
        res.status = 503;
        return;
    }
    if (mode.kind == FailMode::ErrorPage) {
        res.status = 500;
        res.set_content(Pages::errorPage(500, "Internal Server Error"), "text/html; charset=iso-8859-1");
        return;
    }
    if (mode.kind == FailMode::NoMarkers) {
        const std::string body = Pages::withoutMarkers(s.which);
        res.set_content(body, s.which == Server::Notice ? "text/plain" : "text/html");
        return;
    }
    if (mode.kind == FailMode::Huge || mode.kind == FailMode::Zeros) {
        // Both build a chunk of at least 64 KiB from their piece, and the same chunk is sent again
        // every 10 ms.
        const std::string piece =
            mode.kind == FailMode::Zeros ? std::string(1, '\0') : Pages::filler(s.which);
        std::string chunk;
        while (chunk.size() < 64 * 1024)
            chunk += piece;
        // About 6 MB/s: endless, yet no burden on a 2-core machine.
        sendEndless(
            s, res, mode.kind, [chunk](size_t) { return chunk; }, std::chrono::milliseconds(10));
        return;
    }
    if (mode.kind == FailMode::Trickle) {
        const std::string piece = Pages::filler(s.which);
        sendEndless(
            s, res, mode.kind,
            [piece](size_t offset) {
                // Two bytes a second, cycling through the filler by offset. With a 5-byte filler,
                // offset 4 sends bytes 4 and 0, and the offset grows by two each time.
                return std::string{piece[offset % piece.size()], piece[(offset + 1) % piece.size()]};
            },
            std::chrono::seconds(1));
        return;
    }

    Reply reply = respond(s, req, record);
    res.status = reply.status;
    if (mode.kind == FailMode::Cut) {
        // The full length announced, half of it sent: the provider's false closes the connection.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_content_provider(body->size(), reply.contentType,
                                 [body](size_t offset, size_t, httplib::DataSink &sink) {
                                     // With a 10-byte body, 10 is announced and bytes 0 to 4 are
                                     // sent before the provider fails.
                                     const size_t half = body->size() / 2;
                                     if (offset < half)
                                         sink.write(body->data() + offset, half - offset);
                                     return false;
                                 });
        return;
    }
    if (mode.kind == FailMode::Slow) {
        // One byte per pause: at 20 bytes a second, each byte waits 50 ms, and a close during the
        // wait aborts the body.
        const auto pause = std::chrono::duration<double>(1.0 / mode.bytesPerSecond);
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_content_provider(body->size(), reply.contentType,
                                 [this, &s, body, pause](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (!sleepFor(s, pause))
                                         return false;
                                     return sink.write(body->data() + offset, 1);
                                 });
        return;
    }
    res.set_content(reply.body, reply.contentType);
}

CampusServers::CampusServers(Options options) : d(std::make_unique<Impl>())
{
    d->options = std::move(options);
    // In Server order, matching how site() indexes the sites array.
    const Endpoint *endpoints[] = {&d->options.login, &d->options.echo1, &d->options.echo2,
                                   &d->options.notice, &d->options.statistic};
    for (Server s : AllServers) {
        Impl::Site &site = d->site(s);
        site.which = s;
        site.endpoint = *endpoints[static_cast<int>(s)];
        // The configured port, where 0 asks open to bind any free one.
        site.port = site.endpoint.port;
    }
}

CampusServers::~CampusServers()
{
    // Closes every site and removes a temporary certificate directory.
    stop();
}

bool CampusServers::start(std::string *error)
{
    std::lock_guard control(d->control);
    // A second start while running changes nothing and reports success.
    if (d->running)
        return true;
    std::string dir = d->options.certDir;
    if (dir.empty()) {
        // Certificates go to a fresh directory here, which stop removes again.
        char pattern[] = "/tmp/zepa-campus-XXXXXX";
        if (!::mkdtemp(pattern)) {
            if (error)
                *error = "cannot make a temporary directory";
            return false;
        }
        d->tempDir = dir = pattern;
    }
    auto certs = ensureCertificates(dir, error);
    if (!certs)
        return false;
    d->certs = *certs;
    for (auto &site : d->sites) {
        // A site in "down" stays closed until setFailMode takes it out of that mode.
        if (site.mode.kind == FailMode::Down)
            continue;
        if (!d->open(site, error)) {
            // One failure closes every site opened so far and leaves running false; close skips
            // sites never opened.
            for (auto &other : d->sites)
                d->close(other);
            return false;
        }
    }
    d->running = true;
    return true;
}

void CampusServers::stop()
{
    std::lock_guard control(d->control);
    // A second call finds no server open and no directory to remove.
    for (auto &site : d->sites)
        d->close(site);
    d->running = false;
    if (!d->tempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(d->tempDir, ec);
        d->tempDir.clear();
    }
}

int CampusServers::port(Server server) const
{
    return d->site(server).port;
}

std::string CampusServers::url(Server server) const
{
    const auto &site = d->site(server);
    // Uses the bound port after start; before it, a site configured with port 0 reports 0.
    const std::string hostPort = site.endpoint.host + ":" + std::to_string(site.port);
    switch (server) {
    case Server::Login:
        return "https://" + hostPort + LoginPath;
    case Server::Echo1:
    case Server::Echo2:
        return "http://" + hostPort + "/getip.php";
    case Server::Notice:
        return "http://" + hostPort + "/motd";
    case Server::Statistic:
        return "http://" + hostPort + StatisticPath;
    }
    return {};
}

std::string CampusServers::caFile() const
{
    return d->certs.caFile;
}

void CampusServers::setFailMode(Server server, FailMode mode)
{
    std::lock_guard control(d->control);
    auto &site = d->site(server);
    FailMode old;
    {
        std::lock_guard lock(d->mutex);
        // The mode is stored even while stopped, and start honours it.
        old = site.mode;
        site.mode = mode;
    }
    // Stalled and streaming handlers re-check their mode when woken.
    d->changed.notify_all();
    if (!d->running)
        return;
    // Another certificate needs a server of its own; the port stays.
    const bool otherCertificate =
        server == Server::Login && d->certificate(mode.kind) != d->certificate(old.kind);
    std::string error;
    // Entering "down" closes the site and leaving it reopens it on the same port. A new login
    // certificate restarts the login server, while every other change only affects the next
    // request. Open errors go to stderr.
    if (mode.kind == FailMode::Down) {
        if (old.kind != FailMode::Down)
            d->close(site);
    } else if (old.kind == FailMode::Down) {
        if (!d->open(site, &error))
            std::fprintf(stderr, "%s\n", error.c_str());
    } else if (otherCertificate) {
        d->close(site);
        if (!d->open(site, &error))
            std::fprintf(stderr, "%s\n", error.c_str());
    }
}

FailMode CampusServers::failMode(Server server) const
{
    std::lock_guard lock(d->mutex);
    return d->site(server).mode;
}

void CampusServers::setNotice(std::string text)
{
    std::lock_guard lock(d->mutex);
    d->notice = std::move(text);
}

std::string CampusServers::defaultNotice()
{
    return Pages::notice();
}

void CampusServers::addAccount(const std::string &user, const std::string &password)
{
    std::lock_guard lock(d->mutex);
    // Replaces any account of that name, unblocked and with its old traffic strings cleared.
    d->accounts[user] = Account{password, false, {}, {}};
}

bool CampusServers::blockAccount(const std::string &user, const std::string &down, const std::string &up)
{
    std::lock_guard lock(d->mutex);
    const auto it = d->accounts.find(user);
    // An unknown user gives false and blocks nothing.
    if (it == d->accounts.end())
        return false;
    it->second.blocked = true;
    it->second.down = down;
    it->second.up = up;
    return true;
}

bool CampusServers::unblockAccount(const std::string &user)
{
    std::lock_guard lock(d->mutex);
    // An unknown user gives false; the down and up strings stay stored.
    const auto it = d->accounts.find(user);
    if (it == d->accounts.end())
        return false;
    it->second.blocked = false;
    return true;
}

void CampusServers::setSessionHook(std::function<void(const SessionEvent &)> hook)
{
    std::lock_guard lock(d->mutex);
    d->hook = std::move(hook);
}

std::vector<std::string> CampusServers::sessions() const
{
    std::lock_guard lock(d->mutex);
    std::vector<std::string> out;
    for (const auto &entry : d->sessions)
        out.push_back(entry.first);
    return out;
}

void CampusServers::dropAll()
{
    std::map<std::string, std::string> dropped;
    {
        std::lock_guard lock(d->mutex);
        // Swapping empties the table at once; each dropped session is reported outside the lock.
        dropped.swap(d->sessions);
    }
    for (const auto &[address, user] : dropped)
        d->notify({false, address, user});
}

std::vector<RequestRecord> CampusServers::requests() const
{
    std::lock_guard lock(d->mutex);
    // A copy, so callers never read records while handlers append.
    return d->records;
}

std::vector<RequestRecord> CampusServers::requests(Server server) const
{
    std::lock_guard lock(d->mutex);
    std::vector<RequestRecord> out;
    for (const auto &r : d->records)
        if (r.server == server)
            out.push_back(r);
    return out;
}

void CampusServers::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->records.clear();
}

} // namespace CampusSim
