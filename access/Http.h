#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <functional>

// The body of the latest text exchange and the message of the last exchange with the login server (or
// the last transfer error): Windows-1252 bytes as the servers sent them.
extern QByteArray LoginAnswer;
extern QByteArray LoginMessage;

// One text exchange with a web server, synchronous for its caller; pending GUI events are processed
// while it runs, so handlers (and further exchanges) can run inside it.
//
// What may run inside an exchange, and what keeps that safe:
// - Timers (tKeepAlive, tDisconnected, the daily alarm, tRZText, tDelay), tray clicks, forwarded
//   commands and the capture threads' hand-overs all run nested in the event processing here.
// - Exchanges may nest: each collects its own body, and LoginAnswer is set only when one ends, so
//   an inner exchange never mixes into an outer one's answer.
// - Login, logout, the connection check, the re-login and the statistics login take turns through
//   TFrmMonitor::beginAccess/endAccess; one that finds another running does nothing, and a limit
//   passed meanwhile acts once the running one has ended.
// - SetLoggedIn counts its calls, so an older one resuming after its address query writes nothing.
// - The notice check and the statistics fetch do not start again while they run (their own flags).
// - Once the program is asked to end, the abort check below makes every running exchange fail
//   at once; the exit sequence's own logout runs after it.
enum class HttpOutcome
{
    Completed,
    Failed,
    NotStarted
};

struct HttpResult
{
    HttpOutcome outcome = HttpOutcome::NotStarted;
    // libcurl's error text (also for the overall limit), or ours for a body over the cap or an
    // exchange given up at the program's end.
    QByteArray error;
};

// GET without a body, POST with one. The body that arrived becomes LoginAnswer when the exchange ends.
HttpResult HttpRequest(const QByteArray &url, const QByteArray *postBody = nullptr);

namespace Http {

// The limits of every exchange: without them one server that never ends its answer holds the
// login, and with it every later check and re-login, for as long as it likes.
// Every received byte counts against the cap, also those a text body drops.
inline constexpr qsizetype MaxBodyBytes = 4 * 1024 * 1024;
inline constexpr long ConnectTimeoutSeconds = 15;
// A transfer slower than 1 byte per second for this long has stalled.
inline constexpr long StallSeconds = 30;
// Overall, connection included: a server that trickles a few bytes a second never stalls.
inline constexpr std::chrono::seconds TextExchangeLimit{45};
inline constexpr std::chrono::seconds ChartLimit{180};
// A silent server ends with the stall's own text, not the overall limit's. libcurl averages the
// speed over the last 5 seconds, so a post whose form went out stalls about 6 s after StallSeconds.
static_assert(TextExchangeLimit >= std::chrono::seconds(StallSeconds + 15));

// A transfer into memory with the exchange's limits and event pump; the chart uses it directly.
struct TransferOptions
{
    // Text bodies end at a zero byte within a block; images keep every byte.
    bool text = true;
    std::chrono::milliseconds limit = TextExchangeLimit;
    // Called at each of libcurl's progress calls; false stops the transfer.
    std::function<bool()> progress;
};

struct TransferResult
{
    HttpOutcome outcome = HttpOutcome::NotStarted;
    QByteArray body;
    QByteArray error;
    // Stopped by the progress function.
    bool stopped = false;
};

TransferResult Transfer(const QByteArray &url, const QByteArray *postBody, const TransferOptions &options);

} // namespace Http

namespace Http {

// The CA bundle for certificate checks: the build's choice, or the test CA of in-process servers.
// Without one, the system's trusted certificates in the directory that OpenSSL looks up by hash.
void setCaFileForTesting(const QByteArray &path);
QByteArray caFile();
inline constexpr const char *SystemCertificates = "/etc/ssl/certs";
// In-process tests reach the campus host names on loopback ("HOST:PORT:127.0.0.1:PORT" entries) and
// wait less for a stalled server.
void setConnectToForTesting(const QList<QByteArray> &entries);
void setStallSecondsForTesting(long seconds);

// Once at start, before any exchange and before other threads use OpenSSL.
void globalInit();

// Installed by the application: true while running exchanges are to give up (the program is ending).
void setAbortCheck(std::function<bool()> check);

// Percent-encoding of the bytes of a form field; letters, digits and "-._~" stay as they are.
QByteArray formEncode(const QByteArray &value);

} // namespace Http

QByteArray HtmlToText(const QByteArray &html);

struct AnswerPage
{
    QByteArray title;
    QByteArray message;
};
AnswerPage ParseAnswerPage(const QByteArray &page);
