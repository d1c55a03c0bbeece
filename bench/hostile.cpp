// The hostile-server matrix: every campus server in every failure mode, each cell running the
// operation that uses that server through the program's own forms (offscreen) against the
// in-process campus servers. Per cell: what the user sees, the seconds until the operation ended,
// the largest gap of a 10 ms timer on the GUI thread meanwhile, whether the next operation after
// the mode is back to ok works, and whether the store and the state are as they must be.
//
// One line per cell, tab-separated, behind "CELL"; bench/hostile runs groups of cells side by side
// and prints the table. Runs inside tests/netns-run.sh (the forms want a 10.0 address).
#include "access/Http.h"
#include "access/Session.h"
#include "app/Text.h"
#include "app/gui/Application.h"
#include "app/gui/Entry.h"
#include "app/program/Program.h"
#include "bench/GuiGaps.h"
#include "notices/NoticeCheck.h"
#include "notices/gui/Rztext.h"
#include "notices/gui/Statistic.h"
#include "platform/Echo.h"
#include "platform/Registry.h"
#include "platform/gui/TrayIcon.h"
#include "settings/Store.h"
#include "settings/gui/Settings.h"
#include "sim/CampusServers.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <sqlite3.h>

using CampusSim::FailMode;
using CampusSim::Server;

namespace {

// The monitor window's tray and menu, as the user meets them.
namespace Monitor {

QWidget *window()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->objectName() == QLatin1String("FrmMonitor"))
            return widget;
    }
    return nullptr;
}

TrayIcon *tray()
{
    return window()->findChild<TrayIcon *>();
}

const TrayIcon::Balloon &balloon()
{
    return tray()->lastBalloon();
}

void click(const char *item)
{
    window()->findChild<QAction *>(QLatin1String(item))->trigger();
}

} // namespace Monitor

// The modes in the order of the matrix; the certificates are the login server's alone.
const char *const Modes[] = {"error-page", "no-markers", "delay:3", "stall", "slow",       "huge",
                             "zeros",      "trickle",    "down",    "cut",   "wrong-host", "expired"};

bool certificateMode(const QString &mode)
{
    return mode == QLatin1String("wrong-host") || mode == QLatin1String("expired");
}

struct Timed
{
    double seconds = 0;
    Bench::GuiGaps gaps;
};

Timed measure(const std::function<void()> &work)
{
    Timed timed;
    timed.gaps = Bench::measureGuiGaps(work);
    timed.seconds = double(timed.gaps.elapsedMs) / 1000.0;
    return timed;
}

// Every value of the store as text, to see that an operation wrote nothing.
QString storeSnapshot()
{
    const QByteArray path = Registry::defaultPath().toUtf8();
    sqlite3 *db = nullptr;
    QString out;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return QStringLiteral("(no store)");
    }
    sqlite3_stmt *select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, name, type, hex(data) FROM reg_values ORDER BY key, name", -1,
                           &select, nullptr) == SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW)
            for (int column = 0; column < 4; ++column)
                out +=
                    QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, column))) +
                    (column == 3 ? QLatin1Char('\n') : QLatin1Char(' '));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return out;
}

QString oneLine(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QLatin1String(" | "));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text;
}

QString shortened(const QString &text)
{
    return text.size() > 110 ? text.left(107) + QLatin1String("...") : text;
}

struct Result
{
    QString seen;           // what the user sees
    bool succeeded = false; // the operation did its job
    bool stateRight = true; // the program's own state after it (beside the store)
    QString stateNote;
};

class Matrix
{
public:
    bool start()
    {
        std::string error;
        if (!m_servers.start(&error)) {
            std::fprintf(stderr, "servers: %s\n", error.c_str());
            return false;
        }
        m_servers.addAccount("demo", "demo1234");
        Http::setCaFileForTesting(QByteArray::fromStdString(m_servers.caFile()));
        auto route = [this](const char *host, Server server) {
            return QByteArray(host) + ":127.0.0.1:" + QByteArray::number(m_servers.port(server));
        };
        Http::setConnectToForTesting(
            {route("login.zepa.example:443", Server::Login), route("ip1.example.net:80", Server::Echo1),
             route("ip2.example.net:80", Server::Echo2), route("rz.zepa.example:80", Server::Notice)});
        // The campus host answers exactly while someone is logged in, as the portal lets it.
        Echo::setProbeForTesting([this](const char *) { return !m_servers.sessions().empty(); });
        MessageBoxForTesting::setHook([this](QMessageBox::Icon, const QString &text) {
            m_messages << text;
            return QMessageBox::Abort;
        });
        return true;
    }

    void run(Server server, const QString &modeName)
    {
        const std::optional<FailMode> mode = FailMode::parse(modeName.toStdString());
        if (!mode) {
            std::fprintf(stderr, "unknown mode %s\n", qPrintable(modeName));
            return;
        }
        openForms(server);

        const QString before = storeSnapshot();
        setMode(server, *mode);
        Result result;
        const Timed timed = measure([&] { result = operate(server); });
        const QString after = storeSnapshot();
        setMode(server, FailMode{});
        const Result next = operate(server);
        const bool storeSame = before == after;
        const QRegularExpression expected(expectedText(server, modeName));
        const bool right = expected.match(result.seen).hasMatch() && timed.seconds <= bound(server);

        // A login the server accepted waits 1.5 s with the GUI thread blocked, as the login's steps
        // ask; the next gap is then the largest of the exchange itself.
        const bool waited = server == Server::Login && result.succeeded;
        std::printf(
            "CELL\t%s\t%s\t%s\t%.1f\t%lld\t%lld\t%s\t%s\t%s\t%s\n", CampusSim::serverName(server),
            qPrintable(modeName), qPrintable(shortened(result.seen)), timed.seconds,
            static_cast<long long>(timed.gaps.largest),
            static_cast<long long>(waited ? timed.gaps.second : timed.gaps.largest), right ? "ja" : "NEIN",
            next.succeeded ? "ja" : qPrintable(QStringLiteral("NEIN (%1)").arg(shortened(next.seen))),
            storeSame && result.stateRight
                ? "ja"
                : qPrintable(QStringLiteral("NEIN (%1)")
                                 .arg(storeSame ? result.stateNote : QStringLiteral("store changed"))),
            qPrintable(expected.pattern()));
        std::fflush(stdout);
        closeForms();
    }

private:
    void setMode(Server server, const FailMode &mode)
    {
        m_servers.setFailMode(server, mode);
        // The second echo service is asked only when the first fails.
        if (server == Server::Echo2) {
            FailMode down;
            down.kind = mode.kind == FailMode::Ok ? FailMode::Ok : FailMode::Down;
            m_servers.setFailMode(Server::Echo1, down);
        }
    }

    void openForms(Server server)
    {
        m_home = std::make_unique<QTemporaryDir>();
        for (const char *dir : {"config", "data", "runtime"})
            QDir(m_home->path()).mkpath(QLatin1String(dir));
        qputenv("XDG_CONFIG_HOME", (m_home->path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (m_home->path() + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (m_home->path() + QStringLiteral("/runtime")).toUtf8());
        Registry::resetForTesting();
        for (Server s : CampusSim::AllServers)
            m_servers.setFailMode(s, FailMode{});
        m_servers.dropAll();
        m_servers.clearRequests();
        m_messages.clear();
        WriteCredentials("demo", "demo1234");
        WriteIntSetting(Stored::AutoRZText, 1);
        ::createForms();
        TheProgram->setFormsReady();
        FrmSettings->applyAtStart();
        // The start's login waits for the reading of the stored settings, which comes from the event loop.
        while (!FrmSettings->loaded())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Every row but the login's starts logged in, as the user meets it.
        if (server != Server::Login)
            Monitor::click("miLogInOut");
    }

    void closeForms()
    {
        endForms();
        Application::get()->resetForTesting();
        Registry::resetForTesting();
        m_home.reset();
    }

    Result operate(Server server)
    {
        Result result;
        const int balloons = Monitor::tray()->balloonCount();
        auto balloon = [&] {
            return Monitor::tray()->balloonCount() == balloons
                       ? QStringLiteral("(kein Ballon)")
                       : oneLine(Monitor::balloon().title + QStringLiteral(" / ") + Monitor::balloon().text);
        };
        switch (server) {
        case Server::Login: {
            if (TheProgram->session()->LoggedIn())
                Monitor::click("miLogInOut");
            Monitor::click("miLogInOut");
            result.seen = balloon();
            result.succeeded = TheProgram->session()->LoggedIn();
            // A failed login changes nothing: logged out, no address.
            const bool loginBalloon = Monitor::balloon().title == QLatin1String("Login erfolgreich");
            result.stateRight =
                result.succeeded == loginBalloon &&
                (result.succeeded || TheProgram->session()->ExternalIP() == QByteArray("?.?.?.?"));
            result.stateNote = QStringLiteral("LoggedIn %1, Adresse %2")
                                   .arg(TheProgram->session()->LoggedIn())
                                   .arg(QString::fromLatin1(TheProgram->session()->ExternalIP()));
            break;
        }
        case Server::Echo1:
        case Server::Echo2:
            // The address query of a login: the state goes from offline to online.
            TheProgram->session()->SetLoggedIn(false);
            TheProgram->session()->SetLoggedIn(true);
            result.seen = QStringLiteral("Tooltip: ") + oneLine(Monitor::tray()->tip());
            result.succeeded = TheProgram->session()->ExternalIP() == QByteArray("127.0.0.1");
            result.stateRight = TheProgram->session()->LoggedIn();
            result.stateNote = QStringLiteral("LoggedIn false");
            break;
        case Server::Notice: {
            TheProgram->noticeCheck()->tRZTextTimer();
            const QString text = Text::fromCp1252(TheProgram->noticeCheck()->NoticeText());
            result.seen = balloon() + QStringLiteral("; Fenster: ") + oneLine(text);
            result.succeeded = balloon().startsWith(QLatin1String("RZText /"));
            result.stateRight =
                ReadBinarySetting(Stored::LastNotice, nullptr, m_seen, sizeof m_seen) == nullptr;
            result.stateNote = QStringLiteral("last_rztext written");
            break;
        }
        case Server::Statistic: {
            const qsizetype shown = m_messages.size();
            FrmStatistic->showAndLoad();
            const bool chart = !FrmStatistic->chartBytes().isEmpty();
            result.seen = m_messages.size() > shown
                              ? QStringLiteral("Meldung: ") + oneLine(m_messages.last())
                              : (chart ? QStringLiteral("(Diagramm gezeigt)") : QStringLiteral("(nichts)"));
            result.succeeded = chart && m_messages.size() == shown;
            // A failed fetch keeps no part of a chart that could be saved.
            result.stateRight = result.succeeded || (!chart && FrmStatistic->ChartStream.isEmpty());
            result.stateNote = QStringLiteral("a partial chart kept");
            FrmStatistic->hide();
            break;
        }
        }
        return result;
    }

    // The longest an operation may take: its exchanges' overall limits, with a little room.
    static double bound(Server server)
    {
        const double text = std::chrono::duration<double>(Http::TextExchangeLimit).count();
        const double chart = std::chrono::duration<double>(Http::ChartLimit).count();
        switch (server) {
        case Server::Login:
        case Server::Notice:
            return text + 5;
        case Server::Echo1:
        case Server::Echo2:
            return 2 * text + 5; // the first service, then the second
        case Server::Statistic:
            return text + chart + 5; // the login for the address, then the chart
        }
        return 0;
    }

    // What the user must see: a pattern over Result::seen.
    static QString expectedText(Server server, const QString &mode)
    {
        const QString stall =
            QStringLiteral("Operation too slow\\. Less than 1 bytes/sec transferred the last 30 seconds");
        const QString cap = QStringLiteral(
            "Die Antwort des Servers ist zu gro\u00df \\(mehr als 4 MiB\\) und wurde verworfen\\.");
        // libcurl's text for the overall limit, e.g. "after 45001 milliseconds".
        auto limit = [](std::chrono::seconds seconds) {
            return QStringLiteral("Operation timed out after %1\\d\\d\\d milliseconds with \\d+ ")
                .arg(seconds.count());
        };
        const QString textLimit = limit(Http::TextExchangeLimit);
        const QString chartLimit = limit(Http::ChartLimit);
        const QString down =
            QStringLiteral("Failed to connect to \\S+ port \\d+ after \\d+ ms: Cou.*connect to server");
        const QString cut = QStringLiteral("transfer closed with \\d+ bytes remaining to read");
        const QString wrongHost =
            QStringLiteral("SSL: no alternative certificate subject name matches target host name "
                           "'login\\.zepa\\.example'");
        const QString expired = QStringLiteral("SSL certificate problem: certificate has expired");
        auto failure = [&]() -> QString {
            if (mode == QLatin1String("stall"))
                return stall;
            if (mode == QLatin1String("huge") || mode == QLatin1String("zeros"))
                return cap;
            if (mode == QLatin1String("trickle"))
                return server == Server::Statistic ? chartLimit : textLimit;
            if (mode == QLatin1String("down"))
                return down;
            if (mode == QLatin1String("cut"))
                return cut;
            if (mode == QLatin1String("wrong-host"))
                return wrongHost;
            if (mode == QLatin1String("expired"))
                return expired;
            return {};
        };
        const bool answers = mode == QLatin1String("error-page") || mode == QLatin1String("no-markers");
        const bool works = mode.startsWith(QLatin1String("delay")) || mode == QLatin1String("ok");
        switch (server) {
        case Server::Login:
            if (works)
                return QStringLiteral("^Login erfolgreich / Sie sind jetzt online\\.$");
            if (answers)
                return QStringLiteral("^Login Fehler / Fehler$");
            if (mode == QLatin1String("slow"))
                return QStringLiteral("^(Login erfolgreich / Sie sind jetzt online\\.|Login Fehler / %1.*)$")
                    .arg(textLimit);
            return QStringLiteral("^Login Fehler / %1").arg(failure());
        case Server::Echo1:
            // An answer without an address is the end; a failed exchange asks the second service.
            if (answers)
                return QStringLiteral(
                    "^Tooltip: ZEPA-Monitor \\| 10\\.0\\.1\\.23 \\| \\?\\.\\?\\.\\?\\.\\?$");
            return QStringLiteral("^Tooltip: ZEPA-Monitor \\| 10\\.0\\.1\\.23 \\| 127\\.0\\.0\\.1$");
        case Server::Echo2:
            if (works || mode == QLatin1String("slow") || certificateMode(mode))
                return QStringLiteral("^Tooltip: ZEPA-Monitor \\| 10\\.0\\.1\\.23 \\| 127\\.0\\.0\\.1$");
            return QStringLiteral("^Tooltip: ZEPA-Monitor \\| 10\\.0\\.1\\.23 \\| \\?\\.\\?\\.\\?\\.\\?$");
        case Server::Notice:
            if (works || mode == QLatin1String("slow") || certificateMode(mode))
                return QStringLiteral(
                    "^RZText / Es gibt eine neue RZ Mitteilung\\. \\| Bitte hier klicken um es zu "
                    "lesen\\.; Fenster:  RZTEXT");
            if (answers)
                return QStringLiteral("^\\(kein Ballon\\); Fenster: (?! RZTEXT)");
            return QStringLiteral("^\\(kein Ballon\\); Fenster: Fehler: \\|  \\| %1").arg(failure());
        case Server::Statistic:
            if (works || certificateMode(mode))
                return QStringLiteral("^\\(Diagramm gezeigt\\)$");
            if (answers)
                return QStringLiteral(
                    "^Meldung: Die Umsatzstatistik ist kein lesbares GIF-Bild \\(.+\\)\\.$");
            if (mode == QLatin1String("slow"))
                return QStringLiteral("^(\\(Diagramm gezeigt\\)|Meldung: %1.*)$").arg(chartLimit);
            return QStringLiteral("^Meldung: %1").arg(failure());
        }
        return {};
    }

    CampusSim::CampusServers m_servers;
    std::unique_ptr<QTemporaryDir> m_home;
    QStringList m_messages;
    char m_seen[32] = {};
};

QStringList listArgument(const QStringList &args, const QString &name, const QStringList &all)
{
    const qsizetype at = args.indexOf(name);
    if (at < 0 || at + 1 >= args.size())
        return all;
    return args.at(at + 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QStringList allServers, allModes;
    for (Server s : CampusSim::AllServers)
        allServers << QString::fromLatin1(CampusSim::serverName(s));
    for (const char *mode : Modes)
        allModes << QString::fromLatin1(mode);
    const QStringList servers = listArgument(args, QStringLiteral("--servers"), allServers);
    const QStringList modes = listArgument(args, QStringLiteral("--modes"), allModes);

    // The same timer over a plain event loop: what the machine's own load makes of the gaps.
    const qsizetype idle = args.indexOf(QStringLiteral("--idle"));
    if (idle >= 0 && idle + 1 < args.size()) {
        const int seconds = args.at(idle + 1).toInt();
        const Timed timed = measure([seconds] {
            QEventLoop loop;
            QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
            loop.exec();
        });
        std::printf("IDLE\t%.1f\t%lld\n", timed.seconds, static_cast<long long>(timed.gaps.largest));
        return 0;
    }

    Matrix matrix;
    if (!matrix.start())
        return 1;
    for (const QString &name : servers) {
        const std::optional<Server> server = CampusSim::serverFromName(name.toStdString());
        if (!server) {
            std::fprintf(stderr, "unknown server %s\n", qPrintable(name));
            return 2;
        }
        for (const QString &mode : modes) {
            // A certificate is the login server's; the others speak no TLS.
            if (certificateMode(mode) && *server != Server::Login)
                continue;
            matrix.run(*server, mode);
        }
    }
    return 0;
}
