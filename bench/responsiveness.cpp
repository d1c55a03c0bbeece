// How often a 10 ms timer on the GUI thread gets to run while a login exchange waits 3 seconds for the
// server: with the program's exchange, with a pump in libcurl's progress callback alone, and idle.
#include "access/Http.h"
#include "app/gui/Application.h"
#include "bench/GuiGaps.h"
#include "sim/CampusServers.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <curl/curl.h>
#include <functional>

namespace {

// Returning 0 lets libcurl go on. Events get handled only as often as libcurl calls this during
// the wait.
int progressPump(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    QCoreApplication::processEvents();
    return 0;
}

// Claims every byte. A smaller count would make libcurl abort the transfer.
size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

// The exchange as a plain curl_easy_perform whose only pump is the progress callback.
void progressCallbackLogin(const QByteArray &url, const QByteArray &route, const QByteArray &ca)
{
    CURL *curl = curl_easy_init();
    // Sends the name in the URL to the simulator's port. Certificate checks still use that name
    // and the simulator's CA file.
    curl_slist *routes = curl_slist_append(nullptr, route.constData());
    const QByteArray body = "username=demo&password=demo1234&action=Login";
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, routes);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressPump);
    // Without this, libcurl never calls the transfer-info callback, and the GUI thread would get
    // no pump at all.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Blocks the GUI thread for the whole delayed exchange; the result is not looked at.
    curl_easy_perform(curl);
    curl_slist_free_all(routes);
    curl_easy_cleanup(curl);
}

void print(const char *name, const Bench::GuiGaps &t)
{
    // A 10 ms timer should tick once per 10 ms. For example, a 3000 ms run expects 300 ticks, and
    // 270 ticks print 90.0 %.
    const double expected = double(t.elapsedMs) / 10.0;
    std::printf("%-34s %10lld %12lld %11.1f %%\n", name, static_cast<long long>(t.elapsedMs),
                static_cast<long long>(t.largest), 100.0 * t.ticks / expected);
}

} // namespace

int main(int argc, char **argv)
{
    // Lets the GUI application start without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    CampusSim::CampusServers servers;
    std::string error;
    if (!servers.start(&error)) {
        std::fprintf(stderr, "servers: %s\n", error.c_str());
        return 1;
    }
    servers.addAccount("demo", "demo1234");
    // Every login answer is held back 3 seconds, which gives each case the same wait.
    CampusSim::FailMode delay;
    delay.kind = CampusSim::FailMode::Delay;
    delay.seconds = 3;
    servers.setFailMode(CampusSim::Server::Login, delay);
    const QByteArray ca = QByteArray::fromStdString(servers.caFile());
    // libcurl's connect-to form, host:port:address:port, pointing the campus name at the local
    // login server.
    const QByteArray route =
        "login.zepa.example:443:127.0.0.1:" + QByteArray::number(servers.port(CampusSim::Server::Login));
    const QByteArray url = "https://login.zepa.example/cgi-bin/laklogin";
    // The program's Http layer gets the same CA and route as the plain curl case, so both reach
    // the same delayed server.
    Http::setCaFileForTesting(ca);
    Http::setConnectToForTesting({route});

    std::printf("%-34s %10s %12s %13s\n", "10 ms timer on the GUI thread", "run [ms]", "max gap [ms]",
                "ticks came");
    // The baseline: a 3-second loop with nothing to wait for.
    print("idle (3 s local loop)", Bench::measureGuiGaps([] {
              QEventLoop loop;
              QTimer::singleShot(3000, &loop, &QEventLoop::quit);
              loop.exec();
          }));
    print("login, program's exchange", Bench::measureGuiGaps([&] {
              // The exchange reports back; the bench's own loop stands for the program's message loop.
              const QByteArray body = "username=demo&password=demo1234&action=Login";
              QEventLoop loop;
              // The callback quits the loop, so exec() returns once the answer arrives after the
              // delay.
              HttpRequest(url, &body, nullptr, [&loop](const HttpResult &) { loop.quit(); });
              loop.exec();
          }));
    print("login, progress-callback pump only",
          Bench::measureGuiGaps([&] { progressCallbackLogin(url, route, ca); }));
    // The figure to hold against is the largest gap of the program's exchange.
    std::printf("goal: largest gap under 50 ms during the program's exchange\n");
    return 0;
}
