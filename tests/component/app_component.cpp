/*
 * Drives the monitor's forms, its tray, its pictures and its single-instance socket through the
 * program's own objects, one behaviour per test. Most tests build the forms with createForms and
 * then call setFormsReady; before that call, commands and tray events show no window and the daily
 * alarm is off. The settings store, the message-box hook and the runtime directory come from the
 * FormsTest fixture, which the tests read and write directly. The instance tests run the second
 * start on a thread of its own, blocking in send or ask, while the main thread carries commands
 * out inside QTest::qWaitFor's event loop.
 */
#include "app/gui/TrayPicture.h"
#include "platform/DailyAlarm.h"
#include "platform/Instance.h"
#include "platform/gui/Pictures.h"
#include "platform/gui/StatusNotifier.h"
#include "settings/Store.h"
#include "support/Forms.h"

#include <QAction>
#include <QCheckBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using MonitorTest = FormsTest;

// With nothing stored, a first start shows both counters as 0.00 MB and writes 0 for them; a
// counter never written would read back as the -1 default.
TEST_F(MonitorTest, FirstStartShowsZeroCountersAndAThreeLineTip)
{
    createForms();
    ASSERT_FALSE(TheProgram->startupFailed());
    EXPECT_EQ(TheProgram->capture()->LocalIP(), QByteArray("10.0.1.23"));
    EXPECT_EQ(TheProgram->session()->ExternalIP(), QByteArray("?.?.?.?"));
    EXPECT_FALSE(TheProgram->session()->LoggedIn());
    EXPECT_EQ(TheProgram->limits()->Downloaded(), 0);
    EXPECT_EQ(Monitor::child<QLabel>("labDownload")->text(), QStringLiteral("0.00 MB"));
    EXPECT_EQ(Monitor::child<QLabel>("labUpload")->text(), QStringLiteral("0.00 MB"));
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), 0);
    EXPECT_EQ(ReadInt64Setting(Stored::Uploaded, -1), 0);

    // WM_TRAY_NOTIFY is the callback while no dialog is open; the disabled-tray test shows it
    // switching.
    EXPECT_EQ(Monitor::tray()->callbackMessage(), WM_TRAY_NOTIFY);
    // The tip has three lines: the program's name, the local address and the external one, which
    // stays ?.?.?.? until a session learns it.
    EXPECT_EQ(Monitor::tray()->tip(), QStringLiteral("ZEPA-Monitor\n10.0.1.23\n?.?.?.?"));
    EXPECT_TRUE(Monitor::tray()->isAdded());
    // What the tray host shows, not the record's size.
    EXPECT_EQ(Monitor::tray()->shownTip(), QStringLiteral("ZEPA-Monitor\n10.0.1.23\n?.?.?.?"));

    EXPECT_FALSE(Monitor::window()->isVisible());
    EXPECT_FALSE(Monitor::item("miStatistic")->isEnabled());
    EXPECT_TRUE(Monitor::item("miOLoff")->isChecked());
    EXPECT_FALSE(TheProgram->session()->keepAliveTimer()->isActive());
    EXPECT_FALSE(TheProgram->session()->disconnectedTimer()->isActive());
    // 600000 ms is ten minutes and 1800000 ms thirty; neither timer runs at start, because nobody
    // is logged in.
    EXPECT_EQ(TheProgram->session()->keepAliveTimer()->interval(), 600000);
    EXPECT_EQ(TheProgram->session()->disconnectedTimer()->interval(), 1800000);
    // The alarm time is set here already, but the alarm only becomes active with setFormsReady.
    EXPECT_EQ(TheProgram->accounting()->alarm()->time(), QTime(7, 1));
    // No message box was asked for during the start.
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(MonitorTest, StoredSettingsReachTheMonitorAtStart)
{
    WriteCredentials("abc", "xyz");
    WriteIntSetting(Stored::AutoLogout, 1);
    WriteIntSetting(Stored::KeepAlive, 1);
    // 5242880 bytes is 5 × 1048576, which the label shows as 5.00 MB.
    WriteInt64Setting(Stored::Downloaded, 5242880);
    WriteInt64Setting(Stored::Uploaded, -7);
    WriteDateSetting(Stored::LastTransfer, DateTime::now());
    createForms();
    // The stored values reach the settings form and the session only through setFormsReady and
    // applyAtStart; settle then lets queued work run before the checks.
    TheProgram->setFormsReady();
    FrmSettings->applyAtStart();
    settle();

    EXPECT_EQ(FrmSettings->editLoginID->text(), QStringLiteral("abc"));
    EXPECT_TRUE(FrmSettings->boxKeepAlive->isChecked());
    EXPECT_EQ(TheProgram->session()->LoginID(), QByteArray("abc"));
    EXPECT_EQ(TheProgram->session()->Password(), QByteArray("xyz"));
    EXPECT_TRUE(TheProgram->session()->AutoLogout());
    EXPECT_EQ(Monitor::child<QLabel>("labDownload")->text(), QStringLiteral("5.00 MB"));
    // A negative stored counter counts as 0.
    EXPECT_EQ(TheProgram->limits()->Uploaded(), 0);
}

TEST_F(MonitorTest, BalloonsAreCutAndTimedByKind)
{
    createForms();
    struct Case
    {
        int kind;
        QString title;
        QString text;
        QString expectedTitle;
        int expectedTimeout;
        quint32 expectedIcon;
    };
    // The title is cut to 63 characters (70 t become 63) and the text to 255 (300 x become 255).
    // Information and warning stay 10 s, an error 20 s, and an empty title becomes the program's
    // name.
    const Case cases[] = {
        {1, QString(70, QLatin1Char('t')), QString(300, QLatin1Char('x')), QString(63, QLatin1Char('t')),
         10000, Tray::NIIF_INFO},
        {2, QStringLiteral("Vorsicht"), QString(), QStringLiteral("Vorsicht"), 10000, Tray::NIIF_WARNING},
        {3, QStringLiteral("Login Fehler"), QStringLiteral("100% <b>kaputt</b>"),
         QStringLiteral("Login Fehler"), 20000, Tray::NIIF_ERROR},
        {1, QString(), QStringLiteral("ohne Titel"), QStringLiteral("ZEPA-Monitor"), 10000, Tray::NIIF_INFO},
    };
    for (const Case &c : cases) {
        const int before = Monitor::tray()->balloonCount();
        emit TheProgram->balloon(c.kind, c.title, c.text);
        // Monitor::balloon() is the last balloon asked for, while shownBalloon() in the next test
        // is the one on screen; here the two agree.
        const TrayIcon::Balloon &shown = Monitor::balloon();
        EXPECT_EQ(Monitor::tray()->balloonCount(), before + 1);
        EXPECT_EQ(shown.kind, c.expectedIcon);
        EXPECT_EQ(shown.timeout, c.expectedTimeout);
        EXPECT_EQ(shown.title, c.expectedTitle);
        EXPECT_EQ(shown.text, c.text.left(255));
    }
    // Server texts are never read as markup.
    EXPECT_EQ(TrayIcon::plain(QStringLiteral("a <b>b</b>")).contains(QStringLiteral("&lt;b&gt;")), true);
}

TEST_F(MonitorTest, ErrorBalloonKeepsItsTimeAndItsClick)
{
    createForms();
    TheProgram->setFormsReady();
    TrayIcon *tray = Monitor::tray();
    auto *icon = tray->findChild<QSystemTrayIcon *>();
    auto *errorTime = tray->findChild<QTimer *>(QStringLiteral("errorTime"));
    // Without a QSystemTrayIcon and its errorTime timer, balloons are not queued the way this test
    // expects.
    if (!icon || !errorTime)
        GTEST_SKIP() << "the tray runs as a status-notifier item here";
    // Starting the timer with 0 ms makes it fire on the next turn of the loop, so the wait behind
    // the error ends without waiting out its real time.
    const auto endErrorTime = [&] {
        errorTime->start(0);
        QTRY_VERIFY(!tray->balloonWaits());
    };

    // Each step: the balloon asked for, then the balloon shown and the title in the record.
    struct Step
    {
        int kind;
        const char *title;
        const char *shown;
        bool waits;
    };
    // Trace: the first error is shown. The notice after it waits, a second error replaces the
    // shown error at once, and the warning and the information also wait behind it.
    const Step steps[] = {
        {3, "Protokoll nicht geschrieben", "Protokoll nicht geschrieben", false},
        {1, "RZText", "Protokoll nicht geschrieben", true},
        {3, "Login Fehler", "Login Fehler", true},
        {2, "Downloadlimit fast erreicht", "Login Fehler", true},
        {1, "Login erfolgreich", "Login Fehler", true},
    };
    for (const Step &step : steps) {
        emit TheProgram->balloon(step.kind, QString::fromUtf8(step.title), QStringLiteral("Text"));
        EXPECT_EQ(Monitor::balloon().title, QString::fromUtf8(step.title));
        EXPECT_EQ(tray->shownBalloon().title, QString::fromUtf8(step.shown)) << step.title;
        EXPECT_EQ(tray->balloonWaits(), step.waits) << step.title;
    }
    // Of the waiting ones the warning comes, once the error's time is over.
    endErrorTime();
    EXPECT_EQ(tray->shownBalloon().title, QStringLiteral("Downloadlimit fast erreicht"));

    // A click on the error while the notice waits is not a click on the notice: it only ends the wait.
    emit TheProgram->balloon(3, QStringLiteral("Login Fehler"), QStringLiteral("Text"));
    emit TheProgram->balloon(1, QStringLiteral("RZText"), QStringLiteral("Neue Mitteilung"));
    emit icon->messageClicked();
    EXPECT_FALSE(FrmRZText->isVisible());
    EXPECT_EQ(tray->shownBalloon().title, QStringLiteral("RZText"));
    EXPECT_FALSE(tray->balloonWaits());
    // With the wait over, the notice is on screen, and this second click opens its form.
    emit icon->messageClicked();
    EXPECT_TRUE(FrmRZText->isVisible());
    FrmRZText->hide();

    // Information after information replaces it at once.
    emit TheProgram->balloon(1, QStringLiteral("Login erfolgreich"), QString());
    emit TheProgram->balloon(1, QStringLiteral("Logout erfolgreich"), QString());
    EXPECT_EQ(tray->shownBalloon().title, QStringLiteral("Logout erfolgreich"));
}

TEST_F(MonitorTest, DisabledTrayDropsInput)
{
    createForms();
    TheProgram->setFormsReady();
    // An open dialog holds the tray's input.
    emit FrmSettings->formShown();
    // While a dialog is shown, the tray's callback switches to WM_TRAY_DISABLED.
    EXPECT_EQ(Monitor::tray()->callbackMessage(), WM_TRAY_DISABLED);
    // What the tray reports now carries the disabled message, which nothing handles.
    Monitor::trayEvent(Tray::WM_LBUTTONDBLCLK);
    settle();
    EXPECT_FALSE(Monitor::window()->isVisible());
    // Hiding the dialog restores the normal callback, so the same double click now opens the
    // monitor window.
    emit FrmSettings->formHidden();
    Monitor::trayEvent(Tray::WM_LBUTTONDBLCLK);
    settle();
    EXPECT_TRUE(Monitor::window()->isVisible());
}

TEST_F(MonitorTest, CommandsWaitForAllFormsAndStopAtExit)
{
    createForms();
    // Before all forms exist a command or tray event would meet a form that is not there.
    TheProgram->runCommand(2, 1, {});
    settle();
    emit Monitor::tray()->trayEvent(WM_TRAY_NOTIFY, Tray::WM_LBUTTONDBLCLK);
    settle();
    EXPECT_FALSE(Monitor::window()->isVisible());
    EXPECT_FALSE(TheProgram->accounting()->alarm()->isActive());
    TheProgram->setFormsReady();
    EXPECT_TRUE(TheProgram->accounting()->alarm()->isActive());
    // Command 2 with lParam 1 shows the window and with 0 hides it; command 7 leaves the window as
    // it is.
    TheProgram->runCommand(2, 1, {});
    settle();
    EXPECT_TRUE(Monitor::window()->isVisible());
    TheProgram->runCommand(2, 0, {});
    settle();
    EXPECT_FALSE(Monitor::window()->isVisible());
    TheProgram->runCommand(7, 0, {});
    settle();
    EXPECT_FALSE(Monitor::window()->isVisible());

    // The keep-alive timer and the notice check are started here, so that the exit sequence has
    // running timers to stop.
    TheProgram->session()->keepAliveTimerForTesting()->start();
    TheProgram->noticeCheck()->checkAtStart();
    settle();
    runExitSequence();
    EXPECT_FALSE(TheProgram->session()->keepAliveTimer()->isActive());
    EXPECT_FALSE(TheProgram->accounting()->alarm()->isActive());
    EXPECT_FALSE(TheProgram->noticeCheck()->noticeTimer()->isActive());
    EXPECT_FALSE(Monitor::tray()->isAdded());
    // After the exit sequence a show command no longer opens the window.
    TheProgram->runCommand(2, 1, {});
    settle();
    EXPECT_FALSE(Monitor::window()->isVisible());
}

TEST_F(MonitorTest, WindowKeepsPositionAndWidthButNotHeight)
{
    createForms();
    TheProgram->setFormsReady();
    Monitor::click("miMonitor");
    ASSERT_TRUE(Monitor::window()->isVisible());
    // A negative left edge is stored and restored as given; it is not clamped.
    Monitor::window()->move(-40, 300);
    Monitor::window()->resize(400, 300);
    Monitor::child<QPushButton>("btnClose")->click();
    EXPECT_FALSE(Monitor::window()->isVisible());
    // Closing with the button writes left, top and width; no height is stored.
    EXPECT_EQ(ReadIntSetting(Stored::WindowLeft, 0), -40);
    EXPECT_EQ(ReadIntSetting(Stored::WindowTop, 0), 300);
    EXPECT_EQ(ReadIntSetting(Stored::WindowWidth, 0), 400);

    // Destroying and rebuilding the forms acts as a restart, which reads these settings back.
    DestroyForms();
    createForms();
    TheProgram->setFormsReady();
    Monitor::click("miMonitor");
    EXPECT_EQ(Monitor::window()->x(), -40);
    EXPECT_EQ(Monitor::window()->width(), 400);
    // The height comes back as 272 (221 + 18 + 33), not the 300 set before the restart.
    EXPECT_EQ(Monitor::window()->height(), 221 + 18 + 33);
    // The close box only hides.
    EXPECT_FALSE(Monitor::window()->close());
    EXPECT_FALSE(Monitor::window()->isVisible());
}

TEST_F(MonitorTest, AboutBoxNamesBothAddresses)
{
    createForms();
    TheProgram->setFormsReady();
    Monitor::click("miAbout");
    ASSERT_EQ(messages.size(), 1);
    const QStringList lines = messages.first().split(QLatin1Char('\n'));
    // The about text has 14 lines. The second is 16 dashes, and the last two name the internal and
    // the external address.
    ASSERT_EQ(lines.size(), 14);
    EXPECT_EQ(lines[0], QStringLiteral("ZEPA-Monitor"));
    EXPECT_EQ(lines[1], QString(16, QLatin1Char('-')));
    EXPECT_EQ(lines[6], QStringLiteral("zur ZEPA-Netzwerk einloggen und danach"));
    EXPECT_EQ(lines[12], QStringLiteral("Interne IP: 10.0.1.23"));
    EXPECT_EQ(lines[13], QStringLiteral("Externe IP: ?.?.?.?"));
    // Once the about box is done, the tray takes input again.
    EXPECT_EQ(Monitor::tray()->callbackMessage(), WM_TRAY_NOTIFY);
}

QImage plainPicture(int size)
{
    // Converted to premultiplied ARGB, the same format the picture test's SVG helper produces, so
    // that QImage comparisons compare like with like.
    return Pictures::icon("zepa-monitor")
        .pixmap(QSize(size, size), 1.0)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// How many pixels of the region have exactly this colour.
int pixelsOf(const QImage &image, const QRect &region, const QColor &colour)
{
    int count = 0;
    // QRect's right() and bottom() are the last pixel inside, so the <= bounds cover the whole
    // region: an 8×8 corner visits 64 pixels.
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x)
            count += image.pixelColor(x, y) == colour;
    }
    return count;
}

bool sameRegion(const QImage &a, const QImage &b, const QRect &region)
{
    // Compares the raw QRgb of each pixel and stops at the first difference; an empty region gives
    // true.
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y))
                return false;
        }
    }
    return true;
}

TEST(StatusNotifier, TheActivationTokenIsKeptWithoutTouchingTheEnvironment)
{
    // Other threads read the environment at any time (libcurl its proxies): it must stay as it is.
    const QByteArray before = qgetenv("XDG_ACTIVATION_TOKEN");
    QMenu menu;
    StatusNotifierItem item(&menu);
    // The second token replaces the first in the item, and the environment stays unchanged both
    // times.
    for (const QString &token : {QStringLiteral("kwin-1"), QStringLiteral("kwin-2")}) {
        item.ProvideXdgActivationToken(token);
        EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), before);
        EXPECT_EQ(item.activationToken(), token);
    }
}

TEST(TrayPicture, PlainWhenLoggedInGreyWhenOutMarkInTheCorner)
{
    using TrayPicture::Mark;
    // Olive marks a warned limit and maroon an exceeded one; each case checks that the other
    // colour is absent.
    const QColor olive(128, 128, 0), maroon(128, 0, 0);
    for (int size : {16, 22, 128}) {
        SCOPED_TRACE(size);
        const QImage plain = plainPicture(size);
        ASSERT_EQ(plain.size(), QSize(size, size));
        const QRect whole = plain.rect();
        // corner is the bottom-right quarter and rest the top-left quarter; at size 22 both are
        // 11×11. The two remaining quarters are not checked.
        const QRect corner(size / 2, size / 2, size - size / 2, size - size / 2);
        const QRect rest(0, 0, size / 2, size / 2);

        // Logged in and without a mark, the picture comes back unchanged.
        EXPECT_EQ(TrayPicture::image(plain, {true, Mark::None}), plain);
        // The menu's picture: white on blue, no coloured stripe that would look like a gauge.
        int coloured = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QColor p = plain.pixelColor(x, y);
                // A visible pixel counts as coloured when its red or green exceeds its blue by
                // more than 32.
                coloured += p.alpha() > 0 && std::max(p.red(), p.green()) > p.blue() + 32;
            }
        }
        EXPECT_EQ(coloured, 0);

        // Logged out, the picture turns grey: equal red, green and blue, with each pixel's alpha
        // kept and the result still different from the plain picture.
        const QImage grey = TrayPicture::image(plain, {false, Mark::None});
        bool colourless = true, sameAlpha = true;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb p = grey.pixel(x, y);
                colourless = colourless && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p);
                sameAlpha = sameAlpha && qAlpha(p) == qAlpha(plain.pixel(x, y));
            }
        }
        EXPECT_TRUE(colourless);
        EXPECT_TRUE(sameAlpha);
        EXPECT_NE(grey, plain);

        struct Case
        {
            TrayPicture::State state;
            QColor colour;
            QColor other;
            const QImage &under;
        };
        const Case cases[] = {
            {{true, Mark::Warned}, olive, maroon, plain},
            {{true, Mark::Over}, maroon, olive, plain},
            {{false, Mark::Over}, maroon, olive, grey},
            {{false, Mark::Warned}, olive, maroon, grey},
        };
        for (const Case &c : cases) {
            const QImage marked = TrayPicture::image(plain, c.state);
            const int dot = pixelsOf(marked, corner, c.colour);
            // Big enough to read at 16 pixels, small enough to leave the icon recognisable.
            EXPECT_GE(dot, size * size / 16) << int(c.state.mark);
            EXPECT_LE(dot, size * size / 4) << int(c.state.mark);
            // Every pixel of the mark's colour in the whole image lies inside the corner.
            EXPECT_EQ(pixelsOf(marked, whole, c.colour), dot) << "the mark stays in the bottom right corner";
            EXPECT_EQ(pixelsOf(marked, whole, c.other), 0);
            // The top-left quarter matches the picture beneath the mark, whether plain or grey.
            EXPECT_TRUE(sameRegion(marked, c.under, rest)) << int(c.state.mark);
        }
    }
}

TEST(TrayPicture, OverWinsOverWarnedInEitherDirection)
{
    using TrayPicture::Mark;
    // The names are the mark colours that each limit state leads to.
    const LimitState green = LimitState::Normal, olive = LimitState::Warned, maroon = LimitState::Over;
    struct Case
    {
        LimitState download, upload;
        Mark expected;
    };
    // Over if either direction is over; otherwise Warned if either is warned; otherwise None.
    const Case cases[] = {
        {green, green, Mark::None},   {olive, green, Mark::Warned}, {green, olive, Mark::Warned},
        {olive, olive, Mark::Warned}, {maroon, green, Mark::Over},  {green, maroon, Mark::Over},
        {maroon, olive, Mark::Over},  {olive, maroon, Mark::Over},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TrayPicture::markOf(c.download, c.upload), c.expected) << int(c.download) << int(c.upload);
}

// The pictures drawn at build time are the SVG files' pixels as Qt draws them; a size between the
// packed ones comes from the next larger, none is enlarged, and a name without a file has no picture.
TEST(Pictures, TheSvgFilesPixelsAtEverySizeAsked)
{
    // Renders the SVG file straight through QSvgRenderer onto a transparent square of the asked
    // size.
    const auto svg = [](const QString &file, int size) {
        QSvgRenderer renderer(QStringLiteral(ZEPA_SOURCE_DIR "/") + file);
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter, QRectF(0, 0, size, size));
        return image;
    };
    const auto shown = [](const char *name, int size) {
        return Pictures::icon(name)
            .pixmap(QSize(size, size), 1.0)
            .toImage()
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    // At each of these sizes, the packed icon is identical, pixel for pixel, to the SVG file drawn
    // at that size.
    for (int size : {16, 22, 32, 128})
        EXPECT_EQ(shown("zepa-monitor", size), svg(QStringLiteral("packaging/zepa-monitor.svg"), size))
            << size;
    for (const char *name :
         {"download", "upload", "monitor", "statistic", "rztext", "login", "onlimit", "settings", "about",
          "exit", "ok", "cancel", "reload", "save", "balloon-info", "balloon-warning", "balloon-error"})
        EXPECT_EQ(shown(name, 24), svg(QStringLiteral("resources/icons/%1.svg").arg(QLatin1String(name)), 24))
            << name;

    // The program icon is packed at ten sizes.
    EXPECT_EQ(Pictures::icon("zepa-monitor").availableSizes().size(), 10);
    // 30 is not a packed size, yet the pixmap is 30×30.
    EXPECT_EQ(shown("ok", 30).size(), QSize(30, 30));
    // Asked for 300, the icon gives its largest packed size, 128, rather than an enlarged picture.
    EXPECT_EQ(shown("zepa-monitor", 300).size(), QSize(128, 128));
    // The disabled mode gives a picture different from the normal one.
    EXPECT_NE(Pictures::icon("ok").pixmap(QSize(16, 16), 1.0, QIcon::Disabled).toImage(),
              Pictures::icon("ok").pixmap(QSize(16, 16), 1.0).toImage());
    EXPECT_TRUE(Pictures::icon("no-such-picture").isNull());
}

TEST_F(MonitorTest, WrongTypeInTheStoreEndsStartUpWithTheRegistryError)
{
    // The downloaded counter is written with WriteInt64Setting elsewhere; stored here as a
    // four-byte REG_DWORD, it makes createForms throw.
    Registry::instance().write(SettingsKey, "downloaded", Registry::REG_DWORD, QByteArray(4, '\1'));
    EXPECT_THROW(createForms(), RegistryError);
    // The half-built monitor never became the global one.
    EXPECT_EQ(TheProgram, nullptr);
    EXPECT_EQ(Monitor::window(), nullptr);
}

TEST_F(MonitorTest, RepeatingRegistryErrorShowsOneBoxAtATime)
{
    // Without the hook, error boxes open as real widgets, which the poll below counts and closes.
    MessageBoxForTesting::setHook(nullptr);
    QObject thrower;
    int shown = 0;
    int boxesAtOnce = 0;
    // Two failing events: the second arrives while the first error's box is open.
    QTimer::singleShot(0, &thrower, [] { throw RegistryError(QStringLiteral("eins")); });
    QTimer::singleShot(0, &thrower, [] { throw RegistryError(QStringLiteral("zwei")); });
    QTimer poll;
    // Every 50 ms the poll records how many boxes are visible and accepts the active modal box;
    // 600 ms allows about twelve polls.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int boxes = 0;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox *>(w) && w->isVisible())
                ++boxes;
        }
        boxesAtOnce = std::max(boxesAtOnce, boxes);
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++shown;
            box->accept();
        }
    });
    poll.start(50);
    QTest::qWait(600);
    poll.stop();
    // Both throws happen, but no more than one box is visible at any moment.
    EXPECT_EQ(boxesAtOnce, 1);
    EXPECT_GE(shown, 1);
}

// Instances in one process: each has a lock descriptor of its own, as separate processes would.
class InstanceTest : public FormsTest
{
protected:
    // A second start that sends two commands, one after the other; `answered` counts those answered.
    static std::thread sendTwo(std::atomic<int> &answered, quint32 firstWord, quint32 secondWord)
    {
        // answered is captured by reference, so the caller must join the thread before the counter
        // goes out of scope. It is set only after each send returns, which shows how far the first
        // instance got.
        return std::thread([&answered, firstWord, secondWord] {
            Instance second;
            EXPECT_FALSE(second.isFirst());
            EXPECT_TRUE(second.send(firstWord, 0));
            answered = 1;
            EXPECT_TRUE(second.send(secondWord, 0));
            answered = 2;
        });
    }
};

TEST_F(InstanceTest, SecondStartWaitsUntilTheCommandWasCarriedOut)
{
    Instance first;
    ASSERT_TRUE(first.isFirst());
    // Masking with 0077 keeps the group and other permission bits; none may be set.
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "only the user may reach the socket";

    QList<std::pair<quint32, qint32>> carriedOut;
    std::atomic<int> sent{0};
    first.setHandler([&](quint32 w, qint32 l) {
        // The sender is still waiting while the command runs.
        EXPECT_EQ(sent.load(), int(carriedOut.size()));
        QTest::qWait(100);
        carriedOut.append({w, l});
    });

    std::thread sender = sendTwo(sent, 1, 0);
    // Held until all forms exist.
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.waiting() == 1; }, 5000));
    QTest::qWait(100);
    EXPECT_TRUE(carriedOut.isEmpty());
    first.setHolding(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sent.load() == 2; }, 5000));
    sender.join();
    EXPECT_EQ(carriedOut, (QList<std::pair<quint32, qint32>>{{1, 0}, {0, 0}}));
}

TEST_F(InstanceTest, ACommandThatGoesOnIsAnsweredWhenDoneAndTheNextWaitsForIt)
{
    Instance first;
    ASSERT_TRUE(first.isFirst());
    QList<quint32> started;
    std::function<void()> finish;
    // Like a login: the handler returns at once, the sequence ends later on the message loop.
    first.setAsyncHandler([&](quint32 w, qint32, std::function<void()> done) {
        started.append(w);
        finish = std::move(done);
    });
    first.setHolding(false);
    std::atomic<int> answered{0};
    std::thread sender = sendTwo(answered, 0, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return started.size() == 1; }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(answered.load(), 0) << "answered before the command was carried out";
    // exchange empties finish before the call, so the next handler can store its own done without
    // overwriting the function that is running.
    std::exchange(finish, nullptr)();
    EXPECT_TRUE(QTest::qWaitFor([&] { return started.size() == 2; }, 5000));
    // The second command started only after the first was answered, and it is itself unanswered.
    EXPECT_EQ(answered.load(), 1);
    std::exchange(finish, nullptr)();
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered.load() == 2; }, 5000));
    sender.join();
    EXPECT_EQ(started, (QList<quint32>{0, 1}));
}

TEST_F(InstanceTest, ExitAnswersWithoutCarryingOut)
{
    Instance first;
    ASSERT_TRUE(first.isFirst());
    int carried = 0;
    first.setHandler([&](quint32, qint32) { ++carried; });
    std::atomic<bool> done{false};
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        Instance second;
        second.isFirst();
        answered = second.send(2, 1);
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.waiting() == 1; }, 5000));
    // Discarding answers the held command without passing it to the handler.
    first.setDiscarding(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
    sender.join();
    // The sender hears that its command is done with, though nothing was carried out.
    EXPECT_TRUE(answered);
    EXPECT_EQ(carried, 0);
}

TEST_F(InstanceTest, QueryIsAnsweredAtOnceWhileCommandsWait)
{
    constexpr quint32 Query = 7;
    Instance first;
    ASSERT_TRUE(first.isFirst());
    QList<std::pair<quint32, qint32>> carriedOut;
    // Query 7 gets a responder, whose reply is built from lParam: 1 gives "state 1".
    first.setResponder(Query,
                       [](qint32 lParam) { return QByteArray("state ") + QByteArray::number(lParam); });
    std::atomic<bool> inDialog{false};
    std::atomic<bool> answeredInDialog{false};
    // Like a dialog the command opens: a nested loop until the user is done.
    first.setHandler([&](quint32 w, qint32 l) {
        inDialog = true;
        EXPECT_TRUE(QTest::qWaitFor([&] { return answeredInDialog.load(); }, 5000));
        carriedOut.append({w, l});
    });

    std::atomic<bool> commandDone{false};
    std::thread command([&] {
        Instance second;
        EXPECT_FALSE(second.isFirst());
        EXPECT_TRUE(second.send(0, 0));
        commandDone = true;
    });
    std::optional<QByteArray> whileHeld;
    std::optional<QByteArray> whileInDialog;
    std::atomic<bool> heldAnswered{false};
    std::atomic<bool> commandWaits{false};
    // The query thread asks only after commandWaits is set, so the command is already held when
    // the first query arrives.
    std::thread queries([&] {
        Instance second;
        // Held until all forms exist, and the login's command waits ahead of the query.
        while (!commandWaits.load())
            QThread::msleep(10);
        whileHeld = second.ask(Query, 1, 5000);
        heldAnswered = true;
        while (!inDialog.load())
            QThread::msleep(10);
        whileInDialog = second.ask(Query, 2, 5000);
        answeredInDialog = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.waiting() == 1; }, 5000));
    commandWaits = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return heldAnswered.load(); }, 5000));
    // The held command is still unanswered, though the query after it was answered.
    EXPECT_FALSE(commandDone.load());
    first.setHolding(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return commandDone.load(); }, 10000));
    command.join();
    queries.join();
    EXPECT_EQ(whileHeld, QByteArray("state 1"));
    EXPECT_EQ(whileInDialog, QByteArray("state 2"));
    // The queries never reached the handler.
    EXPECT_EQ(carriedOut, (QList<std::pair<quint32, qint32>>{{0, 0}}));
}

TEST_F(InstanceTest, RuntimeDirectoryOthersMayEnterIsPassedOver)
{
    const QString base = runtimeDir();
    const QString shared = base + QStringLiteral("/shared");
    const QString group = base + QStringLiteral("/group");
    const QString link = base + QStringLiteral("/link");
    const QString own = base + QStringLiteral("/own");
    // mkdir gets 0700 and chmod then sets the real mode, because the umask could strip group and
    // other bits from mkdir's mode; 01777 is world-writable with the sticky bit.
    for (const auto &[dir, mode] : {std::pair{shared, 01777}, {group, 0750}, {own, 0700}}) {
        ASSERT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), mode_t(mode)), 0);
    }
    // link points at the acceptable directory, but as a symbolic link it is still passed over.
    ASSERT_EQ(::symlink(QFile::encodeName(own).constData(), QFile::encodeName(link).constData()), 0);

    const struct
    {
        QString setting;
        bool taken;
    } cases[] = {
        {own, true},
        {shared, false},
        {group, false},
        {link, false},
        {base + QStringLiteral("/missing"), false},
        {QString(), false},
        {QStringLiteral("relative"), false},
    };
    for (const auto &c : cases) {
        // A null setting means the variable is unset, not set to an empty value.
        if (c.setting.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(c.setting));
        testing::internal::CaptureStderr();
        const QString dir = Instance::runtimeDirectory();
        const QString told = QString::fromLocal8Bit(testing::internal::GetCapturedStderr());
        // Only the private, absolute directory owned by the user is kept; every other setting
        // gives some other directory.
        EXPECT_EQ(dir == c.setting, c.taken) << c.setting.toStdString() << " -> " << dir.toStdString();
        // A directory passed over is named, with the one used instead.
        if (c.taken) {
            EXPECT_TRUE(told.isEmpty()) << told.toStdString();
        } else {
            EXPECT_TRUE(told.contains(QStringLiteral("XDG_RUNTIME_DIR")) && told.contains(dir) &&
                        told.contains(QStringLiteral("wird verwendet")))
                << told.toStdString();
        }
        struct stat st = {};
        ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0) << dir.toStdString();
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir.toStdString();
        EXPECT_EQ(st.st_uid, ::getuid()) << dir.toStdString();
        // The home directory can stand in as the directory used, and its permission bits are not
        // checked.
        if (dir != QDir::homePath()) {
            EXPECT_EQ(st.st_mode & 0077, 0u) << dir.toStdString();
        }
    }
    // Points XDG_RUNTIME_DIR back at the fixture's directory for the tests after this one.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base));
}

TEST_F(InstanceTest, FallbackDirectoryOthersCouldEnterIsPassedOverToo)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to hand a directory to another user";
    const struct
    {
        const char *name;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"another user's", 65534, 0700},
        {"ours, opened up", ::getuid(), 0777},
    };
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fallback's name exists before the start.
        const QString tmp = runtimeDir() + QStringLiteral("/tmp-") + QString::number(c.mode, 8);
        const QString fallback = tmp + QStringLiteral("/zepa-monitor-%1").arg(::getuid());
        ASSERT_TRUE(QDir().mkpath(fallback));
        // The per-user fallback directory is given to the case's owner, either another user or
        // this one, with the case's mode.
        ASSERT_EQ(::chown(QFile::encodeName(fallback).constData(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(fallback).constData(), c.mode), 0);
        qputenv("TMPDIR", QFile::encodeName(tmp));
        testing::internal::CaptureStderr();
        const QString dir = Instance::runtimeDirectory();
        const QString told = QString::fromLocal8Bit(testing::internal::GetCapturedStderr());
        // In both cases the fallback is refused and the home directory is used, and the message
        // names the refused directory.
        EXPECT_EQ(dir, QDir::homePath());
        EXPECT_TRUE(told.contains(fallback) && told.contains(QStringLiteral("nicht privat")))
            << told.toStdString();
    }
    // TMPDIR is put back exactly, or unset if it was unset before.
    if (hadTmp)
        qputenv("TMPDIR", oldTmp);
    else
        qunsetenv("TMPDIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
}

TEST_F(InstanceTest, FolderInTheSocketsPlaceSendsTheFirstInstanceToTheNextDirectory)
{
    // A folder of the socket's name where the first instance would listen, holding something of the user's.
    const QString blocked = runtimeDir() + QStringLiteral("/ZEPA-Monitor");
    // mine stands for the user's own content, which must survive the first instance's start.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/mine")));
    const QString tmp = runtimeDir() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp));
    const QString next = tmp + QStringLiteral("/zepa-monitor-%1").arg(::getuid());

    testing::internal::CaptureStderr();
    Instance first;
    ASSERT_TRUE(first.isFirst());
    const QString told = QString::fromLocal8Bit(testing::internal::GetCapturedStderr());
    EXPECT_TRUE(told.contains(blocked) && told.contains(QStringLiteral("Ordner")) && told.contains(next) &&
                told.contains(QStringLiteral("wird verwendet")))
        << told.toStdString();
    // The socket moves to the per-user directory under TMPDIR, keeping its usual name.
    EXPECT_EQ(first.socketPath(), next + QStringLiteral("/ZEPA-Monitor"));

    // A later start reaches it there.
    QList<std::pair<quint32, qint32>> carriedOut;
    first.setHandler([&](quint32 w, qint32 l) { carriedOut.append({w, l}); });
    first.setHolding(false);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        Instance second;
        EXPECT_FALSE(second.isFirst());
        // A later start finds the socket at that same moved place, without any message from the
        // first instance.
        EXPECT_EQ(second.socketPath(), next + QStringLiteral("/ZEPA-Monitor"));
        sent = second.send(2, 1);
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return !carriedOut.isEmpty(); }, 10000));
    sender.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(carriedOut, (QList<std::pair<quint32, qint32>>{{2, 1}}));
    EXPECT_TRUE(QFileInfo(blocked + QStringLiteral("/mine")).isDir()) << "the user's folder was touched";

    if (hadTmp)
        qputenv("TMPDIR", oldTmp);
    else
        qunsetenv("TMPDIR");
}

TEST_F(InstanceTest, StaleSocketOfAKilledInstanceDoesNotBlock)
{
    // A socket file nobody listens on, as a killed instance leaves it.
    const QString path = runtimeDir() + QStringLiteral("/ZEPA-Monitor");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path);
    // bind creates the socket file; closing without listen leaves the file behind with nobody
    // accepting on it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));

    Instance first;
    // The leftover file does not stop the first instance from taking over, and a later start then
    // finds the new first instance.
    EXPECT_TRUE(first.isFirst());
    Instance second;
    EXPECT_FALSE(second.isFirst());
}

} // namespace
