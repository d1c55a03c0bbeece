/*
 * Component tests for the notice window and the statistic window, run on the CampusTest fixture
 * with its campus servers, tray monitor and list of shown messages. The notice tests feed texts to
 * the notice check through its testing setter or let it fetch through its timer slot, then check
 * three results: whether a text counts as new, which balloons the tray showed, and the 32 bytes
 * kept in the LastNotice setting, which stored() reads back. The statistic tests log in through
 * the menu, switch fail modes on the chart and login servers, and check the window's size, its
 * messages and the requests the servers recorded.
 */
#include "platform/gui/SaveDialog.h"
#include "support/Campus.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

namespace {

using NoticeTest = CampusTest;

// Reads the stored notice mark as exactly 32 bytes, so trailing zero padding is part of the value
// and a short notice compares together with its padding; a failed read gives the text "absent"
// instead, which is how the tests tell that nothing was stored.
QByteArray stored()
{
    // Zeroed and one byte longer than the 32 that are read, so the buffer always ends in a zero.
    char buffer[33] = {};
    return ReadBinarySetting(Stored::LastNotice, nullptr, buffer, 32) ? QByteArray(buffer, 32)
                                                                      : QByteArray("absent");
}

TEST_F(NoticeTest, NewNoticeIsJudgedByItsFirst32Characters)
{
    StartWith("demo", "demo1234");
    struct Case
    {
        QByteArray shown;   // the notice last shown, or empty for none
        QByteArray current; // the notice fetched now
        bool isNew;
    };
    const QByteArray notice = " RZTEXT Wartung am Montag von 8 bis 12 Uhr";
    // Only the first 32 characters decide: a text that matches the shown one in those 32 and
    // differs later is not new, while a change inside them, or a longer text whose first 32
    // characters differ from a shorter shown one, is new. A fetch error text and a text without
    // the full " RZTEXT" opening are never new, even with nothing shown before.
    const Case cases[] = {
        {"", notice, true},
        {notice, notice, false},
        {notice, notice.left(32) + " ganz anders weiter unten", false},
        {notice, " RZTEXT Wartung am Dienstag", true},
        {" RZTEXT kurz", " RZTEXT kurz und jetzt laenger", true},
        {" RZTEXT kurz", " RZTEXT kurz", false},
        {"", "Fehler:\n\nCould not resolve host", false},
        {"", " RZTEX", false},
    };
    for (const Case &c : cases) {
        // Each case starts without a stored mark, so the result depends only on what that case
        // shows.
        Registry::instance().remove(SettingsKey, "last_rztext");
        // Showing the window is what stores the mark; an empty shown text leaves the setting
        // absent.
        if (!c.shown.isEmpty()) {
            TheProgram->noticeCheck()->setNoticeTextForTesting(c.shown);
            FrmRZText->showNotice();
            FrmRZText->hide();
        }
        TheProgram->noticeCheck()->setNoticeTextForTesting(c.current);
        EXPECT_EQ(TheProgram->noticeCheck()->IsNewNotice(), c.isNew)
            << c.shown.constData() << " / " << c.current.constData();
    }
    // A short notice is stored zero-padded.
    TheProgram->noticeCheck()->setNoticeTextForTesting(" RZTEXT kurz");
    FrmRZText->showNotice();
    // " RZTEXT kurz" is 12 characters, so 20 zero bytes fill it up to the 32 that are stored.
    EXPECT_EQ(stored(), QByteArray(" RZTEXT kurz") + QByteArray(20, '\0'));
}

TEST_F(NoticeTest, AnnouncedOnceAndMarkedAsSeenOnlyWhenShown)
{
    // With the automatic option set, the start check fetches the notice and announces it in a
    // balloon.
    WriteIntSetting(Stored::AutoRZText, 1);
    StartWith("demo", "demo1234");
    TheProgram->noticeCheck()->checkAtStart();
    settle();
    EXPECT_TRUE(TheProgram->noticeCheck()->noticeTimer()->isActive());
    // 3600000 ms is one hour, the interval of the repeated check.
    EXPECT_EQ(TheProgram->noticeCheck()->noticeTimer()->interval(), 3600000);
    EXPECT_EQ(Monitor::balloon().title, QStringLiteral("RZText"));
    EXPECT_EQ(Monitor::balloon().text,
              QStringLiteral("Es gibt eine neue RZ Mitteilung.\nBitte hier klicken um es zu lesen."));
    // The balloon alone does not mark the notice as seen: the setting stays absent until the
    // window shows it.
    EXPECT_EQ(stored(), QByteArray("absent"));

    // The hourly check announces it again until it was shown; the balloon click shows it.
    const int balloons = Monitor::tray()->balloonCount();
    // Calls the timer's slot directly instead of waiting an hour.
    TheProgram->noticeCheck()->tRZTextTimer();
    settle();
    EXPECT_EQ(Monitor::tray()->balloonCount(), balloons + 1);
    // Simulates the user clicking the balloon; its title was "RZText", so the notice window opens
    // and stores the mark.
    emit Monitor::tray()->trayEvent(WM_TRAY_NOTIFY, Tray::NIN_BALLOONUSERCLICK);
    settle();
    EXPECT_TRUE(FrmRZText->isVisible());
    EXPECT_TRUE(FrmRZText->eText->toPlainText().startsWith(QStringLiteral(" RZTEXT")));
    EXPECT_TRUE(stored().startsWith(" RZTEXT"));
    FrmRZText->hide();
    // After the notice was shown, the next hourly check finds nothing new, so the balloon count
    // stays one above its earlier value.
    TheProgram->noticeCheck()->tRZTextTimer();
    settle();
    EXPECT_EQ(Monitor::tray()->balloonCount(), balloons + 1);

    // A reload shows a new text without marking it as seen.
    servers->setNotice(" RZTEXT Neue Mitteilung \xfc"
                       "ber das Netz");
    FrmRZText->showNotice();
    FrmRZText->btnReloadClick();
    settle();
    EXPECT_EQ(FrmRZText->eText->toPlainText(), QStringLiteral(" RZTEXT Neue Mitteilung über das Netz"));
    // A reload only replaces the text; the mark still names the earlier notice, so the new text
    // still counts as new.
    EXPECT_TRUE(TheProgram->noticeCheck()->IsNewNotice());

    // A click on a balloon with another title, or "RZText" in other letter case, does nothing.
    FrmRZText->hide();
    // The click is matched by the last balloon's title, compared with exact letter case, so a
    // lower-case "rztext" balloon opens nothing.
    emit TheProgram->balloon(1, QStringLiteral("rztext"), QStringLiteral("x"));
    emit Monitor::tray()->trayEvent(WM_TRAY_NOTIFY, Tray::NIN_BALLOONUSERCLICK);
    settle();
    EXPECT_FALSE(FrmRZText->isVisible());
}

TEST_F(NoticeTest, WithoutTheOptionNothingIsFetchedButTheMenuStillShowsIt)
{
    StartWith("demo", "demo1234");
    TheProgram->noticeCheck()->checkAtStart();
    settle();
    // Without the AutoRZText option, the start check sends no request at all.
    EXPECT_TRUE(servers->requests(Server::Notice).empty());
    Monitor::click("miRZText");
    settle();
    // The menu item fetches on demand, exactly once, and showing the result stores the mark.
    EXPECT_EQ(servers->requests(Server::Notice).size(), 1u);
    EXPECT_TRUE(FrmRZText->isVisible());
    EXPECT_TRUE(stored().startsWith(" RZTEXT"));
}

TEST_F(NoticeTest, FailedFetchIsShownButNeverAnnouncedOrStored)
{
    WriteIntSetting(Stored::AutoRZText, 1);
    StartWith("demo", "demo1234");
    FailMode down;
    down.kind = FailMode::Down;
    servers->setFailMode(Server::Notice, down);
    const int balloons = Monitor::tray()->balloonCount();
    TheProgram->noticeCheck()->tRZTextTimer();
    settle();
    // With the server down, the notice text becomes an error text starting with "Fehler:" and two
    // line breaks; it is shown but neither announced nor stored.
    EXPECT_TRUE(TheProgram->noticeCheck()->NoticeText().startsWith("Fehler:\n\n"))
        << TheProgram->noticeCheck()->NoticeText().constData();
    EXPECT_EQ(Monitor::tray()->balloonCount(), balloons);
    FrmRZText->showNotice();
    EXPECT_TRUE(FrmRZText->eText->toPlainText().startsWith(QStringLiteral("Fehler:")));
    EXPECT_EQ(stored(), QByteArray("absent"));
    // An error page with a status is a page like any other, but no notice.
    FailMode page;
    page.kind = FailMode::ErrorPage;
    servers->setFailMode(Server::Notice, page);
    // An error page still fills the notice text, but it does not count as a new notice.
    FrmRZText->FetchNotice();
    settle();
    EXPECT_FALSE(TheProgram->noticeCheck()->NoticeText().isEmpty());
    EXPECT_FALSE(TheProgram->noticeCheck()->IsNewNotice());
}

TEST_F(NoticeTest, SavedAsUtf8TextAsShown)
{
    StartWith("demo", "demo1234");
    // Split for the same reason as above: e is a hex digit and would otherwise join the escape.
    // The Latin-1 bytes come out as "Grüße" in the saved file.
    servers->setNotice(" RZTEXT Gr\xfc\xdf"
                       "e\nzweite Zeile");
    Monitor::click("miRZText");
    settle();
    const QString path = configDir() + QStringLiteral("/notice.txt");
    SaveDialogForTesting::setNextAnswer(path);
    FrmRZText->btnSaveClick();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is UTF-8 with a line break added after the last line.
    EXPECT_EQ(QString::fromUtf8(file.readAll()), QStringLiteral(" RZTEXT Grüße\nzweite Zeile\n"));
    // Cancelled: nothing written, neither anew nor over the last file.
    file.close();
    servers->setNotice(" RZTEXT neu");
    FrmRZText->btnReloadClick();
    settle();
    const QStringList before = QDir(configDir()).entryList(QDir::Files);
    // An empty answer stands for a cancelled dialog: the directory keeps the same files and the
    // earlier file keeps its old text, not the reloaded one.
    SaveDialogForTesting::setNextAnswer(QString());
    FrmRZText->btnSaveClick();
    EXPECT_EQ(QDir(configDir()).entryList(QDir::Files), before);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), QStringLiteral(" RZTEXT Grüße\nzweite Zeile\n"));
}

using StatisticTest = CampusTest;

TEST_F(StatisticTest, ChartInBothModesSizesTheWindow)
{
    StartWith("demo", "demo1234");
    // A fixed border holds the window at its size, before the chart and after it took the chart's.
    EXPECT_EQ(FrmStatistic->minimumSize(), QSize(612, 355));
    EXPECT_EQ(FrmStatistic->maximumSize(), QSize(612, 355));
    Monitor::click("miLogInOut");
    settle();
    ASSERT_TRUE(Monitor::item("miStatistic")->isEnabled());
    Monitor::click("miStatistic");
    settle();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(FrmStatistic->imStatistic->isVisible());
    const QSize chart = FrmStatistic->imStatistic->pixmap().size();
    // The window is the chart's size plus a fixed margin: a 400 by 200 chart would give 417 by
    // 283, and minimum and maximum follow it.
    const QSize sized(chart.width() + 17, chart.height() + 83);
    EXPECT_EQ(FrmStatistic->size(), sized);
    EXPECT_EQ(FrmStatistic->minimumSize(), sized);
    EXPECT_EQ(FrmStatistic->maximumSize(), sized);
    // The chart bytes are kept as received; the saved file further down must be byte-equal to
    // them.
    EXPECT_TRUE(FrmStatistic->chartBytes().startsWith("GIF8"));

    FrmStatistic->comMode->setCurrentIndex(1);
    settle();
    EXPECT_TRUE(FrmStatistic->imStatistic->isVisible());
    const auto charts = servers->requests(Server::Statistic);
    ASSERT_EQ(charts.size(), 2u);
    // The first mode asks with "&Mode=24H"; the second mode's request carries no Mode parameter at
    // all.
    EXPECT_NE(charts[0].query.find("&Mode=24H"), std::string::npos) << charts[0].query;
    EXPECT_EQ(charts[1].query.find("Mode="), std::string::npos) << charts[1].query;
    // Every fetch is a fresh login that asks for the traffic display.
    const auto logins = servers->requests(Server::Login);
    EXPECT_EQ(logins.back().formValue("ShowTraffic"), std::optional<std::string>("1"));

    const QString path = configDir() + QStringLiteral("/chart.gif");
    SaveDialogForTesting::setNextAnswer(path);
    FrmStatistic->btnSaveClick();
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), FrmStatistic->chartBytes());
}

TEST_F(StatisticTest, FailuresEndWithAMessageAndNoChart)
{
    StartWith("demo", "demo1234");
    Monitor::click("miLogInOut");
    settle();
    ASSERT_TRUE(TheProgram->session()->LoggedIn());
    struct Case
    {
        Server server;
        FailMode::Kind kind;
        const char *messagePart;
    };
    const Case cases[] = {
        {Server::Statistic, FailMode::ErrorPage, "GIF"}, {Server::Statistic, FailMode::NoMarkers, "GIF"},
        {Server::Statistic, FailMode::Huge, "zu gro"},   {Server::Statistic, FailMode::Down, "onnect"},
        {Server::Login, FailMode::NoMarkers, "Fehler"},
    };
    for (const Case &c : cases) {
        FailMode mode;
        mode.kind = c.kind;
        servers->setFailMode(c.server, mode);
        messages.clear();
        FrmStatistic->showAndLoad();
        settle();
        // Each failure must end in exactly one message; the loop stops at the first case that
        // breaks this.
        ASSERT_EQ(messages.size(), 1) << c.kind;
        EXPECT_TRUE(messages.first().contains(QLatin1String(c.messagePart)))
            << messages.first().toStdString();
        EXPECT_FALSE(FrmStatistic->imStatistic->isVisible());
        EXPECT_TRUE(FrmStatistic->btnReload->isEnabled());
        // Each case resets its server, so a fail mode never carries over into the next case.
        servers->setFailMode(c.server, FailMode{});
    }
}

TEST_F(StatisticTest, HidingTheWindowStopsASlowDownloadSilently)
{
    StartWith("demo", "demo1234");
    Monitor::click("miLogInOut");
    settle();
    FailMode slow;
    slow.kind = FailMode::Slow;
    servers->setFailMode(Server::Statistic, slow);
    // Runs once, 1500 ms after the slow download started; the test then expects the fetch to have
    // ended quietly within 6 seconds, with one chart request only and no message.
    const auto ran = Later(1500, FrmStatistic, [] {
        // A second request from the tray while the fetch runs only shows the window.
        FrmStatistic->showAndLoad();
        FrmStatistic->btnCloseClick();
    });
    QElapsedTimer clock;
    clock.start();
    FrmStatistic->showAndLoad();
    settle();
    EXPECT_EQ(*ran, 1);
    EXPECT_LT(clock.elapsed(), 6000);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_FALSE(FrmStatistic->imStatistic->isVisible());
    EXPECT_EQ(servers->requests(Server::Statistic).size(), 1u);
}

TEST_F(StatisticTest, NotLoggedInFetchesNothing)
{
    StartWith("demo", "demo1234");
    // Without a login no request reaches the login server and no chart or message appears.
    FrmStatistic->showAndLoad();
    settle();
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(servers->requests(Server::Login).empty());
    EXPECT_FALSE(FrmStatistic->imStatistic->isVisible());
}

} // namespace
