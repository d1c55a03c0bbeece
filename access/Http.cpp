#include "access/Http.h"

#include "campus/Campus.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <climits>

#include <curl/curl.h>
#include <malloc.h>

QByteArray LoginAnswer;
QByteArray LoginMessage;

namespace {

std::function<bool()> &abortCheck()
{
    static std::function<bool()> check;
    return check;
}

QByteArray &caOverride()
{
    static QByteArray path;
    return path;
}

QList<QByteArray> &connectTo()
{
    static QList<QByteArray> entries;
    return entries;
}

long &stallSeconds()
{
    static long seconds = Http::StallSeconds;
    return seconds;
}

struct Exchange
{
    const Http::TransferOptions *options = nullptr;
    QByteArray body;
    qsizetype received = 0;
    bool overCap = false;
    bool stopped = false;
};

// Each exchange collects its own body, so one started inside another never mixes with it.
size_t appendBody(char *data, size_t size, size_t count, void *user)
{
    auto *exchange = static_cast<Exchange *>(user);
    const size_t bytes = size * count;
    // What a text body drops counts too: an endless stream of zero bytes keeps nothing.
    exchange->received += qsizetype(bytes);
    if (exchange->received > Http::MaxBodyBytes) {
        exchange->overCap = true;
        return 0;
    }
    const size_t kept = exchange->options->text ? qstrnlen(data, bytes) : bytes;
    exchange->body.append(data, qsizetype(kept));
    return bytes;
}

int onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *exchange = static_cast<Exchange *>(user);
    if (exchange->options->progress && !exchange->options->progress()) {
        exchange->stopped = true;
        return 1;
    }
    return 0;
}

bool setAll(CURL *curl, const QByteArray &url, const QByteArray *postBody, Exchange *exchange,
            char *errorBuffer, curl_slist *routes)
{
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.constData()) == CURLE_OK;
    if (postBody) {
        ok = ok && curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->constData()) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(postBody->size())) == CURLE_OK;
    }
    // Certificate checks stay on: the login form carries the password.
    const QByteArray ca = Http::caFile();
    if (!ca.isEmpty()) {
        ok = ok && curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData()) == CURLE_OK;
    } else {
        // The system's store through its hashed directory: OpenSSL then reads only the issuers that a
        // chain names, where the bundle file has all of its certificates parsed for every exchange
        // (nearly a megabyte of heap that stays with the program).
        ok = ok && curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char *>(nullptr)) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_CAPATH, Http::SystemCertificates) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, exchange) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, exchange) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Closed when the exchange ends, as a handle of its own would close it: a connection kept in the
    // shared pool would end only with the program, after the counting has stopped.
    ok = ok && curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    // Without limits a server that accepts and never answers would hang every later exchange.
    ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, Http::ConnectTimeoutSeconds) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds()) == CURLE_OK;
    // A server that trickles passes the stall limit for ever.
    ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(exchange->options->limit.count())) == CURLE_OK;
    if (routes)
        ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECT_TO, routes) == CURLE_OK;
    return ok;
}

} // namespace

namespace Http {

void setCaFileForTesting(const QByteArray &path)
{
    caOverride() = path;
}

QByteArray caFile()
{
    return caOverride().isEmpty() ? QByteArray(Campus::CaFile) : caOverride();
}

void setConnectToForTesting(const QList<QByteArray> &entries)
{
    connectTo() = entries;
}

void setStallSecondsForTesting(long seconds)
{
    stallSeconds() = seconds;
}

void globalInit()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void setAbortCheck(std::function<bool()> check)
{
    abortCheck() = std::move(check);
}

QByteArray formEncode(const QByteArray &value)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.append(ch);
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 0x0f]);
        }
    }
    return out;
}

} // namespace Http

namespace {

constexpr const char *AbortedText = "Abgebrochen: ZEPA-Monitor wird beendet.";

// One transfer in the multi handle: its easy handle, what it collected and who waits for it.
struct Job
{
    CURL *curl = nullptr;
    curl_slist *routes = nullptr;
    Http::TransferOptions options;
    Exchange exchange;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    QByteArray post;
    QPointer<QObject> context;
    bool hasContext = false;
    QMetaObject::Connection contextGone;
    std::function<void(Http::TransferResult)> done;
};

// The event loop drives libcurl's multi handle: a socket notifier per socket libcurl watches and one
// timer for libcurl's time-outs (curl's multi-event.c and hiperfifo.c show the same loop).
class Driver : public QObject
{
public:
    static Driver *get()
    {
        static QPointer<Driver> driver;
        if (!driver)
            driver = new Driver(QCoreApplication::instance());
        return driver;
    }

    ~Driver() override
    {
        for (Job *job : std::as_const(m_jobs))
            drop(job);
        curl_multi_cleanup(m_multi);
    }

    bool add(Job *job)
    {
        if (!m_multi || curl_multi_add_handle(m_multi, job->curl) != CURLM_OK)
            return false;
        m_jobs.insert(job->curl, job);
        return true;
    }

    // The context went away: nobody waits for the result any more.
    void cancel(Job *job)
    {
        if (!m_jobs.contains(job->curl))
            return;
        m_jobs.remove(job->curl);
        curl_multi_remove_handle(m_multi, job->curl);
        drop(job);
        trimWhenIdle();
    }

    void abortAll()
    {
        const QList<Job *> jobs = m_jobs.values();
        for (Job *job : jobs) {
            m_jobs.remove(job->curl);
            curl_multi_remove_handle(m_multi, job->curl);
            Http::TransferResult result;
            result.outcome = HttpOutcome::Failed;
            result.body = std::move(job->exchange.body);
            result.error = AbortedText;
            deliverLater(job, result);
        }
    }

    // Reported from the event loop, as every result: the caller may be inside a handler.
    void deliverLater(Job *job, const Http::TransferResult &result)
    {
        ++m_reporting;
        QTimer::singleShot(0, this, [this, job, result] {
            --m_reporting;
            deliver(job, result);
        });
    }

    int running() const { return int(m_jobs.size()) + m_reporting; }

private:
    explicit Driver(QObject *parent) : QObject(parent), m_multi(curl_multi_init())
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
        if (!m_multi)
            return;
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Driver::onSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Driver::onTimer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    }

    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    static int onSocket(CURL *, curl_socket_t socket, int what, void *user, void *)
    {
        static_cast<Driver *>(user)->watch(socket, what);
        return 0;
    }

    static int onTimer(CURLM *, long timeoutMs, void *user)
    {
        auto *driver = static_cast<Driver *>(user);
        // Never act inside libcurl's own call: the timer does it from the event loop, also for 0.
        if (timeoutMs < 0)
            driver->m_timer.stop();
        else
            driver->m_timer.start(int(std::min<long>(timeoutMs, INT_MAX)));
        return 0;
    }

    void watch(curl_socket_t socket, int what)
    {
        if (what == CURL_POLL_REMOVE) {
            const Watch watch = m_watches.take(socket);
            // Possibly inside the notifier's own signal: disabled now, deleted later.
            for (QSocketNotifier *notifier : {watch.read, watch.write}) {
                if (notifier) {
                    notifier->setEnabled(false);
                    notifier->deleteLater();
                }
            }
            return;
        }
        Watch &watch = m_watches[socket];
        if (!watch.read) {
            watch.read = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, this);
            connect(watch.read, &QSocketNotifier::activated, this,
                    [this, socket] { act(socket, CURL_CSELECT_IN); });
            watch.write = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, this);
            connect(watch.write, &QSocketNotifier::activated, this,
                    [this, socket] { act(socket, CURL_CSELECT_OUT); });
        }
        watch.read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
        watch.write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    }

    void act(curl_socket_t socket, int events)
    {
        int runningHandles = 0;
        curl_multi_socket_action(m_multi, socket, events, &runningHandles);
        // Collected first and reported after: a result's handler may start the next exchange.
        QList<QPair<Job *, CURLcode>> ended;
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Job *job = m_jobs.take(msg->easy_handle);
            if (!job)
                continue;
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(m_multi, job->curl);
            ended.append({job, code});
        }
        for (const auto &[job, code] : ended)
            deliver(job, resultOf(job, code));
    }

    static Http::TransferResult resultOf(Job *job, CURLcode code)
    {
        Http::TransferResult result;
        result.stopped = job->exchange.stopped;
        if (job->exchange.overCap) {
            result.outcome = HttpOutcome::Failed;
            // Windows-1252, as every text that ends up in LoginMessage.
            result.error = "Die Antwort des Servers ist zu gro\xdf (mehr als 4 MiB) und wurde verworfen.";
        } else if (code == CURLE_OK) {
            result.outcome = HttpOutcome::Completed;
        } else {
            result.outcome = HttpOutcome::Failed;
            result.error =
                job->errorBuffer[0] ? QByteArray(job->errorBuffer) : QByteArray(curl_easy_strerror(code));
        }
        result.body = std::move(job->exchange.body);
        return result;
    }

    void deliver(Job *job, Http::TransferResult result)
    {
        const bool wanted = job->context || !job->hasContext;
        std::function<void(Http::TransferResult)> done = std::move(job->done);
        drop(job);
        trimWhenIdle();
        if (wanted && done)
            done(std::move(result));
    }

    static void drop(Job *job)
    {
        QObject::disconnect(job->contextGone);
        if (job->curl)
            curl_easy_cleanup(job->curl);
        curl_slist_free_all(job->routes);
        delete job;
    }

    void trimWhenIdle()
    {
        // The handshake's and the transfer's buffers are freed now, but stay in the heap's middle, where
        // the allocator keeps them until told: exchanges are minutes apart, so the program gives them back.
        if (m_jobs.isEmpty())
            malloc_trim(0);
    }

    CURLM *m_multi;
    QTimer m_timer;
    QHash<CURL *, Job *> m_jobs;
    QHash<curl_socket_t, Watch> m_watches;
    // Results on their way to the event loop.
    int m_reporting = 0;
};

} // namespace

namespace Http {

void Transfer(const QByteArray &url, const QByteArray *postBody, const TransferOptions &options,
              QObject *context, std::function<void(TransferResult)> done)
{
    auto *job = new Job;
    job->options = options;
    job->exchange.options = &job->options;
    job->context = context;
    job->hasContext = context != nullptr;
    job->done = std::move(done);
    // libcurl reads the form from the caller's memory while it sends: the job keeps its own copy.
    if (postBody)
        job->post = *postBody;
    Driver *driver = Driver::get();
    job->curl = curl_easy_init();
    for (const QByteArray &entry : connectTo())
        job->routes = curl_slist_append(job->routes, entry.constData());
    TransferResult refused;
    if (abortCheck() && abortCheck()()) {
        refused.outcome = HttpOutcome::Failed;
        refused.error = AbortedText;
    }
    const bool ready = job->curl &&
                       setAll(job->curl, url, postBody ? &job->post : nullptr, &job->exchange,
                              job->errorBuffer, job->routes) &&
                       refused.outcome == HttpOutcome::NotStarted;
    job->errorBuffer[0] = '\0';
    if (!ready || !driver->add(job)) {
        driver->deliverLater(job, refused);
        return;
    }
    if (context)
        job->contextGone =
            QObject::connect(context, &QObject::destroyed, driver, [driver, job] { driver->cancel(job); });
}

int running()
{
    return Driver::get()->running();
}

void abortRunning()
{
    Driver::get()->abortAll();
}

} // namespace Http

void HttpRequest(const QByteArray &url, const QByteArray *postBody, QObject *context,
                 std::function<void(const HttpResult &)> done)
{
    static const Http::TransferOptions text;
    Http::Transfer(url, postBody, text, context, [done = std::move(done)](Http::TransferResult transfer) {
        if (transfer.outcome != HttpOutcome::NotStarted)
            LoginAnswer = std::move(transfer.body);
        if (done)
            done({transfer.outcome, transfer.error});
    });
}

QByteArray HtmlToText(const QByteArray &html)
{
    QByteArray text = html;
    text.replace('\n', ' ');
    text.replace("<br>", "\n");
    text.replace("<BR>", "\n\n");
    text.replace("&auml;", "\xe4");
    text.replace("&ouml;", "\xf6");
    text.replace("&uuml;", "\xfc");
    return text;
}

namespace {

// The text between `start` and the first `marker` lying wholly within the 512 bytes from `start`.
qsizetype markerInWindow(const QByteArray &page, qsizetype start, const char *marker)
{
    const QByteArray window = page.mid(start, 512);
    return window.indexOf(marker);
}

} // namespace

AnswerPage ParseAnswerPage(const QByteArray &page)
{
    AnswerPage answer{"Fehler", "Fehler"};
    const qsizetype big = page.indexOf("<big><big>");
    if (big < 0)
        return answer;
    const qsizetype titleStart = big + 10;
    const qsizetype titleEnd = markerInWindow(page, titleStart, "<br>");
    if (titleEnd < 0)
        return answer;
    answer.title = HtmlToText(page.mid(titleStart, titleEnd));

    const qsizetype small = page.indexOf("<small><small>");
    if (small < 0)
        return answer;
    const qsizetype messageStart = small + 14;
    qsizetype messageEnd = markerInWindow(page, messageStart, "<br><br>");
    if (messageEnd < 0)
        messageEnd = markerInWindow(page, messageStart, "<br>");
    if (messageEnd < 0)
        return answer;
    answer.message = HtmlToText(page.mid(messageStart, messageEnd));
    return answer;
}
