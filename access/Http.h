#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <functional>

// The body of the latest text exchange and the message of the last exchange with the login server (or
// the last transfer error): Windows-1252 bytes as the servers sent them.
extern QByteArray LoginAnswer;
extern QByteArray LoginMessage;

// Exchanges run on the GUI thread's event loop through libcurl's multi interface: a call starts one
// and returns at once; its result comes later from the event loop, never inside the call, and never
// nested in another handler. A sequence of exchanges is a chain of such results.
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

class QObject;

// GET without a body, POST with one. The body that arrived becomes LoginAnswer when the exchange ends,
// just before `done` runs. An exchange whose context is destroyed first is dropped without a result.
void HttpRequest(const QByteArray &url, const QByteArray *postBody, QObject *context,
                 std::function<void(const HttpResult &)> done);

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

// A transfer into memory with the exchange's limits; the chart uses it directly.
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

// Starts a transfer; `done` runs once from the event loop, unless context is destroyed first, which
// ends the transfer without a result.
void Transfer(const QByteArray &url, const QByteArray *postBody, const TransferOptions &options,
              QObject *context, std::function<void(TransferResult)> done);
// Transfers that have started and not yet reported their result.
int running();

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

// Installed by the application: true while exchanges are to give up at once (the program is ending);
// abortRunning() makes those already running fail at once.
void setAbortCheck(std::function<bool()> check);
void abortRunning();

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
