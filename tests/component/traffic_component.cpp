/*
 * Component tests of the traffic monitor, run under a clock the fixture sets. They cover the limit
 * bars, balloons and tray picture, the history window with its program list, and the capture
 * threads on a veth pair of their own. They also cover what waits when the settings store or the
 * log file refuses a write. TrafficTest points DateTime's test clock at its member `now`, writes
 * the stored counters before the forms are created, and reads the log back; the subclasses add a
 * program ledger, log refusal and store refusal. The capture tests build raw Ethernet frames, send
 * them into the peer end of the link and compare the accounting's download count with the frames'
 * wire lengths less their Ethernet headers. The mount tests skip themselves unless the process has
 * a mount namespace of its own.
 */
#include "app/gui/TrayPicture.h"
#include "platform/DailyAlarm.h"
#include "platform/LogFile.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/gui/Pictures.h"
#include "settings/Store.h"
#include "support/Forms.h"
#include "support/Session.h"
#include "traffic/Capture.h"
#include "traffic/FlowResolver.h"
#include "traffic/Limits.h"
#include "traffic/ProgramUse.h"
#include "traffic/Upcapthread.h"
#include "traffic/gui/HistoryWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QtEndian>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A mark's byte count: one byte more passes it.
qint64 markBytes(double mb)
{
    // The cast cuts any fraction toward zero, so a mark given in fractional megabytes lands on the
    // whole byte below it; the tests add 1 to the result to pass the mark.
    return qint64(mb * Limits::BytesPerMB);
}

} // namespace

namespace {

// Builds a TDateTime from local calendar fields through QDateTime, with seconds defaulting to 0.
// The tests elsewhere add multiples of 1 / 86400.0 to such a value to step it by seconds.
TDateTime at(int y, int m, int d, int h, int mi, int s = 0)
{
    return DateTime::fromQDateTime(QDateTime(QDate(y, m, d), QTime(h, mi, s)));
}

// Formats one log record in the layout the accounting writes: labelled lines with CRLF endings and
// an empty line after them, so several records can be joined and compared as one string.
QString record(const char *from, const char *to, const char *last, qint64 down, qint64 up)
{
    // The three texts fill %1 to %3 in one call; arg(down) then fills %4 and arg(up) fills %5,
    // because each arg() call replaces the lowest-numbered placeholder that is left.
    return QStringLiteral(
               "TimePeriod        = %1 --- %2\r\nLastTransfer      = %3\r\nBytesDownloaded   = %4\r\n"
               "BytesUploaded     = %5\r\n\r\n")
        .arg(QLatin1String(from), QLatin1String(to), QLatin1String(last))
        .arg(down)
        .arg(up);
}

// The monitor under a clock that the test sets.
class TrafficTest : public FormsTest
{
protected:
    void SetUp() override
    {
        // The base set-up runs first; the clock is installed only after it, for everything that
        // follows.
        FormsTest::SetUp();
        // The lambda reads `now` at each call, so a test moves time simply by assigning to `now`.
        DateTime::setClockForTesting([this] { return DateTime::toQDateTime(now); });
    }

    void TearDown() override
    {
        // The base tear-down runs while the test clock is still installed, so anything it destroys
        // still sees the test's time; only then is the real clock restored.
        FormsTest::TearDown();
        DateTime::setClockForTesting(nullptr);
    }

    void StartAt(TDateTime when, TDateTime lastTransfer, qint64 down = 0, qint64 up = 0)
    {
        // `now` and the stored counters are set before createForms(), so the forms start from
        // these values.
        now = when;
        WriteInt64Setting(Stored::Downloaded, down);
        WriteInt64Setting(Stored::Uploaded, up);
        WriteDateSetting(Stored::LastTransfer, lastTransfer);
        createForms();
        TheProgram->setFormsReady();
    }

    // Reads the whole log as Latin-1 and returns an empty string when the file cannot be opened
    // for reading.
    QString log() const
    {
        QFile file(LogFileName);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    }

    // The Highlight colour is the one the bar's filled part is drawn in; the tests compare it with
    // green, olive and maroon.
    QColor fill(QProgressBar *bar) const { return bar->palette().color(QPalette::Highlight); }

    // Read by the installed clock on every call; it stays 0 until StartAt or a test sets it.
    TDateTime now = 0;
};

TEST_F(TrafficTest, StartOnALaterDayShowsTheBarsFromZeroToTheLimits)
{
    // The counters were stored three days before the start, so the start on a later day shows the
    // download label at 0.00 MB rather than the stored 200 MB. The limit labels stand beside it.
    StartAt(at(2026, 12, 10, 9, 0), at(2026, 12, 7, 15, 0), 200LL * 1048576, 5);
    EXPECT_EQ(Monitor::child<QLabel>("labMaxDownload")->text(),
              QStringLiteral("%1 MB").arg(Limits::DownloadLimitMB));
    EXPECT_EQ(Monitor::child<QLabel>("labMaxUpload")->text(),
              QStringLiteral("%1 MB").arg(Limits::UploadLimitMB));
    EXPECT_EQ(Monitor::child<QLabel>("labDownload")->text(), QStringLiteral("0.00 MB"));
}

TEST_F(TrafficTest, HistoryShowsTheClosedDaysAndFollowsTheCounters)
{
    constexpr qint64 MB = 1048576;
    // 800 MB stored with a last transfer three days earlier: on start this becomes that day's
    // closed slot, and today begins at zero.
    StartAt(at(2026, 12, 10, 9, 0), at(2026, 12, 7, 15, 0), 800 * MB, 5);
    // A cut-off line that no record can be read from; the note below counts it as the one
    // unreadable entry.
    LogFile::append(LogFileName, "TimePeriod        = 10.12.2026 07:0");
    Monitor::child<QPushButton>("btnHistory")->click();
    auto *history = Monitor::window()->findChild<TFrmHistory *>();
    ASSERT_TRUE(history && history->isVisible());
    // The window title and the fixed size are checked first; a minimum size equal to the maximum
    // size means the window cannot be resized.
    EXPECT_EQ(history->windowTitle(), QStringLiteral("Verlauf"));
    EXPECT_EQ(history->minimumSize(), history->maximumSize());
    EXPECT_EQ(history->labNote->text(),
              QStringLiteral("1 Eintrag im Protokoll war nicht lesbar und fehlt hier."));

    const QList<History::Slot> &days = history->chart->shownSlots();
    // The day view holds 31 slots with today last, so the stored day three days back sits at index
    // size − 4.
    ASSERT_EQ(days.size(), 31);
    const History::Slot &closed = days[days.size() - 4];
    EXPECT_EQ(closed.first, QDate(2026, 12, 7));
    EXPECT_EQ(closed.downloaded, 800 * MB);
    // The 800 MB lie over the download limit, so that day counts as one day over; the tool tip
    // below says so as well.
    EXPECT_EQ(closed.daysOverDownload, 1);
    EXPECT_TRUE(days[days.size() - 2].hasData);
    // The last slot is today's live one, and it stands at zero because the stored count went to
    // the closed day.
    EXPECT_TRUE(days.last().live);
    EXPECT_EQ(days.last().downloaded, 0);
    EXPECT_FALSE(history->chart->grab().isNull());

    // The exact figures where the pointer rests on a day.
    const QRect column = history->chart->slotRect(days.size() - 4);
    // A tool tip help event at the slot's centre, in both local and global coordinates, as Qt
    // sends it when the pointer rests there; QToolTip::text() then reads what the chart showed.
    QHelpEvent help(QEvent::ToolTip, column.center(), history->chart->mapToGlobal(column.center()));
    QCoreApplication::sendEvent(history->chart, &help);
    EXPECT_EQ(QToolTip::text(),
              QStringLiteral("07.12.2026\nDownload: 800 MB (über dem Limit)\nUpload: 0.00 MB"));

    // Changes today's count directly; refresh() makes the window read the new value at once, so
    // the live slot shows 3 MB.
    TheProgram->limits()->SetDownloaded(false, 3 * MB);
    history->refresh();
    EXPECT_EQ(history->chart->shownSlots().last().downloaded, 3 * MB);
    EXPECT_TRUE(history->chart->accessibleDescription().endsWith(
        QStringLiteral("10.12.2026 (heute, läuft noch), Download: 3.00 MB, Upload: 0.00 MB")));

    // In the month view twelve slots end with this month, and its slot adds the closed 800 MB to
    // today's 3 MB, giving 803 MB.
    history->rbMonths->click();
    const QList<History::Slot> &months = history->chart->shownSlots();
    ASSERT_EQ(months.size(), 12);
    EXPECT_EQ(months.last().first, QDate(2026, 12, 1));
    EXPECT_EQ(months.last().downloaded, 803 * MB);
    EXPECT_FALSE(history->chart->grab().isNull());
}

// The history window's list of programs over a ledger fed as the capture feeds it, on 10.12.2026.
class ProgramsListTest : public TrafficTest
{
protected:
    static constexpr qint64 MB = 1048576;

    // One program's traffic for feed(): its download goes to the ledger as direction 0 and its
    // upload as direction 1, and both are added to `today`.
    struct Use
    {
        // Empty: the flow is never named.
        QString program;
        qint64 downloaded = 0;
        qint64 uploaded = 0;
    };

    void SetUp() override
    {
        TrafficTest::SetUp();
        // The clock is fixed on the test's day before the ledger opens, so the ledger's day and
        // the window's live slot agree.
        now = at(2026, 12, 10, 9, 0);
        ASSERT_TRUE(m_dir.isValid());
        // The ledger takes the resolver, whose `resolved` signal names the flows; feed() emits
        // that signal by hand.
        use = std::make_unique<ProgramUse>(&resolver);
        // The database lives in the fixture's fresh temporary folder, so every test starts with a
        // ledger that holds no days.
        ASSERT_TRUE(use->open(m_dir.filePath(QStringLiteral("programs.db"))));
    }

    void TearDown() override
    {
        // The window holds the raw ledger pointer it was given, so the window goes first, then the
        // ledger, and both go before the base tear-down restores the real clock.
        history.reset();
        use.reset();
        TrafficTest::TearDown();
    }

    // Each use as its own flow of this computer, named as the resolver names it, then counted; the flows.
    QList<FlowKey> feed(const QList<Use> &uses)
    {
        QList<FlowKey> keys;
        for (const Use &u : uses) {
            ++m_flows;
            // Each flow gets its own peer address and local port from the running counter, so no
            // two uses share a key, across days too. The addresses are in network byte order; port
            // 443 and protocol 6 (TCP) are the same for every flow.
            const FlowKey key{qToBigEndian(quint32(0x0a000117)), qToBigEndian(quint32(0xc0000200 + m_flows)),
                              quint16(40000 + m_flows), 443, 6};
            keys.append(key);
            // A use with an empty name is never resolved, so its bytes count as unknown until
            // something names the flow.
            if (!u.program.isEmpty())
                emit resolver.resolved(key, u.program);
            // Delivers the resolved signal before the bytes are added, so the name is known to the
            // ledger by the time they arrive.
            QCoreApplication::processEvents();
            use->add(0, {{key, quint64(u.downloaded)}});
            use->add(1, {{key, quint64(u.uploaded)}});
            today.downloaded += u.downloaded;
            today.uploaded += u.uploaded;
        }
        // One last pass of the event loop for whatever the adds queued, before the caller looks at
        // the ledger.
        QCoreApplication::processEvents();
        return keys;
    }

    // The counters closed as `day`, as the accounting closes them: a log record and the ledger's day.
    void close(QDate day)
    {
        // A day without traffic gets no log record; the quiet day in the test below relies on this
        // to show "no traffic".
        if (today.downloaded + today.uploaded > 0) {
            // Turns a date into the log's day.month.year text and appends a fixed time of day.
            const auto text = [](QDate date, const char *time) {
                return date.toString(QStringLiteral("dd.MM.yyyy")).toLatin1() + time;
            };
            // The record spans 07:00 of the day to 07:00 of the next day, with the last transfer
            // at 20:00 of the day.
            appendLog(record(text(day, " 07:00:00").constData(),
                             text(day.addDays(1), " 07:00:00").constData(),
                             text(day, " 20:00:00").constData(), today.downloaded, today.uploaded));
        }
        // The ledger closes the day whether or not it had traffic; the live counters then start
        // again from zero.
        use->closeDay(day);
        today = {};
    }

    void appendLog(const QString &text)
    {
        QFile file(logPath());
        // A failed ASSERT here ends only this helper, not the test that called it.
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(text.toLatin1());
    }

    QString logPath() const { return m_dir.filePath(QStringLiteral("ZEPA_Monitor.log")); }

    void open(ProgramUse *programUse)
    {
        // The callbacks return the log path and the current `today` whenever the window calls
        // them, so later feeds reach the window; the ledger pointer lets it list programs.
        history =
            std::make_unique<TFrmHistory>([this] { return logPath(); }, [this] { return today; }, programUse);
        history->showHistory();
    }

    // Returns the centre of the slot whose first day is `first` in the current view. A missing
    // slot is recorded as a failure and returns the point (0, 0), so the test goes on.
    QPoint column(QDate first) const
    {
        const QList<History::Slot> &columns = history->chart->shownSlots();
        for (int i = 0; i < columns.size(); ++i) {
            if (columns[i].first == first)
                return history->chart->slotRect(i).center();
        }
        ADD_FAILURE() << "no slot for " << first.toString().toStdString();
        return {};
    }

    void hover(QDate first) { hoverAt(column(first)); }

    void hoverAt(QPoint point)
    {
        // A mouse move with no button, in chart coordinates and the matching global ones, sent
        // straight to the chart without going through the event loop.
        QMouseEvent move(QEvent::MouseMove, QPointF(point), history->chart->mapToGlobal(QPointF(point)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(history->chart, &move);
    }

    // A click where the pointer rests.
    void click(QPoint point)
    {
        // The move comes first, so the chart knows which slot is under the pointer before the
        // press and the release.
        hoverAt(point);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(point),
                          history->chart->mapToGlobal(QPointF(point)), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(history->chart, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(point),
                            history->chart->mapToGlobal(QPointF(point)), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(history->chart, &release);
    }

    void leave()
    {
        // The Leave event the chart gets when the pointer leaves it; the tests expect the view to
        // go back to the chosen slot.
        QEvent leaving(QEvent::Leave);
        QCoreApplication::sendEvent(history->chart, &leaving);
    }

    // The list's rows, each as its four cells joined by " | ".
    QStringList rows() const
    {
        QStringList lines;
        for (int i = 0; i < history->lvPrograms->topLevelItemCount(); ++i) {
            const QTreeWidgetItem *item = history->lvPrograms->topLevelItem(i);
            QStringList cells;
            for (int c = 0; c < history->lvPrograms->columnCount(); ++c)
                cells << item->text(c);
            lines << cells.join(QStringLiteral(" | "));
        }
        return lines;
    }

    // Emits `resolved` for the ledger; the tests emit it by hand instead of resolving real flows.
    FlowResolver resolver;
    std::unique_ptr<ProgramUse> use;
    std::unique_ptr<TFrmHistory> history;
    // The live day's counters: feed() adds to them, close() clears them, and the window reads them
    // through open()'s callback.
    TFrmHistory::Counters today;

private:
    // Holds the ledger database and the log; the folder is removed together with the fixture.
    QTemporaryDir m_dir;
    // Counts flows over the whole test, so every key stays distinct from one day to the next.
    int m_flows = 0;
};

TEST_F(ProgramsListTest, ListFollowsTodayThePointerAndTheChosenSlot)
{
    // 06.12. before there was a ledger: only the log knows it.
    appendLog(record("06.12.2026 07:00:00", "07.12.2026 07:00:00", "06.12.2026 20:00:00", 6 * MB, MB));
    // Twelve programs, the smallest two beyond the top ten.
    const QStringList names = {
        QStringLiteral("Steam"),     QStringLiteral("Firefox"),     QStringLiteral("Dropbox"),
        QStringLiteral("Spotify"),   QStringLiteral("Thunderbird"), QStringLiteral("Discord"),
        QStringLiteral("Zoom"),      QStringLiteral("System"),      QStringLiteral("Chromium"),
        QStringLiteral("Nextcloud"), QStringLiteral("Telegram"),    QStringLiteral("ssh")};
    // Twelve names with 12 MB down to 1 MB. On their day the ten largest are listed, and the last
    // two, 2 MB and 1 MB, make up "Andere" with 3 MB.
    QList<Use> twelve;
    for (int i = 0; i < names.size(); ++i)
        twelve.append({names[i], (12 - i) * MB, 0});
    feed(twelve);
    close(QDate(2026, 12, 7));
    // 08.12.: nothing named before the day ended.
    feed({{QString(), 3 * MB, MB}});
    close(QDate(2026, 12, 8));
    // 09.12.: no traffic.
    close(QDate(2026, 12, 9));
    // Today's four flows, the last one unnamed; the returned keys let a later step name that flow.
    const QList<FlowKey> todays = feed({{QStringLiteral("Firefox"), 6 * MB, 2 * MB},
                                        {QStringLiteral("curl"), 4 * MB + MB / 2, 0},
                                        {QStringLiteral("ssh"), 10 * 1024, 10 * 1024},
                                        {QString(), MB + MB / 2, 0}});

    open(use.get());
    ASSERT_TRUE(history->lvPrograms);
    EXPECT_EQ(history->lvPrograms->accessibleName(), QStringLiteral("Programme"));
    // Fixed size, and at most 1280 pixels wide.
    EXPECT_EQ(history->minimumSize(), history->maximumSize());
    EXPECT_LE(history->width(), 1280);

    const QString todayHeading = QStringLiteral("Programme am 10.12.2026 (heute, läuft noch)");
    // Sorted by download plus upload, each as a share of the day's 14.02 MB: 8 MB is 57 %, 4.5 MB
    // is 32 %, and the unnamed 1.5 MB is 10.7 %, shown as 11 %. The 20 KiB of the last flow is
    // below 1 %, so it shows as "< 1 %" with 0.01 MB each way.
    const QStringList todayRows = {QStringLiteral("Firefox | 57 % | 6.00 MB | 2.00 MB"),
                                   QStringLiteral("curl | 32 % | 4.50 MB | 0.00 MB"),
                                   QStringLiteral("Unbekannt | 11 % | 1.50 MB | 0.00 MB"),
                                   QStringLiteral("ssh | < 1 % | 0.01 MB | 0.01 MB")};
    // The unnamed flow's program found while the window is open.
    const QStringList todayNamedRows = {QStringLiteral("Firefox | 57 % | 6.00 MB | 2.00 MB"),
                                        QStringLiteral("curl | 32 % | 4.50 MB | 0.00 MB"),
                                        QStringLiteral("Spotify | 11 % | 1.50 MB | 0.00 MB"),
                                        QStringLiteral("ssh | < 1 % | 0.01 MB | 0.01 MB")};
    // 78 MB in all: 12 MB is 15.4 %, shown as 15 %, and "Andere" holds the last two with 3 MB, 3.8
    // %, shown as 4 %. Sizes keep three figures, so the rows read 12.0 MB but 9.00 MB.
    const QStringList seventhRows = {QStringLiteral("Steam | 15 % | 12.0 MB | 0.00 MB"),
                                     QStringLiteral("Firefox | 14 % | 11.0 MB | 0.00 MB"),
                                     QStringLiteral("Dropbox | 13 % | 10.0 MB | 0.00 MB"),
                                     QStringLiteral("Spotify | 12 % | 9.00 MB | 0.00 MB"),
                                     QStringLiteral("Thunderbird | 10 % | 8.00 MB | 0.00 MB"),
                                     QStringLiteral("Discord | 9 % | 7.00 MB | 0.00 MB"),
                                     QStringLiteral("Zoom | 8 % | 6.00 MB | 0.00 MB"),
                                     QStringLiteral("System | 6 % | 5.00 MB | 0.00 MB"),
                                     QStringLiteral("Chromium | 5 % | 4.00 MB | 0.00 MB"),
                                     QStringLiteral("Nextcloud | 4 % | 3.00 MB | 0.00 MB"),
                                     QStringLiteral("Andere | 4 % | 3.00 MB | 0.00 MB")};
    const QString unknownDay = QStringLiteral("Für diesen Tag sind keine Programme bekannt.");
    const QString noTraffic = QStringLiteral("Kein Verkehr an diesem Tag.");

    // One action and what the list shows after it. The steps run in order on one window, so each
    // step starts from the state the one before it left.
    struct Step
    {
        const char *what;
        std::function<void()> act;
        QString heading;
        QStringList rows;
        QString note;
    };
    // In the month view the month holds 103.02 MB: the closed days' 78 MB and 4 MB, today's 14.02
    // MB, and 7 MB known only from the log. A share is taken of that sum: 19 MB is 18.4 %, shown
    // as 18 %. Unknown holds 4 + 7 = 11 MB, which is 11 %. "Andere" holds the four smallest, 10.02
    // MB, shown as 10 %.
    const QList<Step> steps = {
        {"opened: today", [] {}, todayHeading, todayRows, QString()},
        {"pointer on 07.12.", [&] { hover(QDate(2026, 12, 7)); }, QStringLiteral("Programme am 07.12.2026"),
         seventhRows, QString()},
        {"pointer off the chart", [&] { leave(); }, todayHeading, todayRows, QString()},
        {"click on 08.12.",
         [&] { click(column(QDate(2026, 12, 8))); },
         QStringLiteral("Programme am 08.12.2026"),
         {QStringLiteral("Unbekannt | 100 % | 3.00 MB | 1.00 MB")},
         unknownDay},
        {"pointer on 09.12.",
         [&] { hover(QDate(2026, 12, 9)); },
         QStringLiteral("Programme am 09.12.2026"),
         {},
         noTraffic},
        {"pointer on 06.12., before the ledger",
         [&] { hover(QDate(2026, 12, 6)); },
         QStringLiteral("Programme am 06.12.2026"),
         {QStringLiteral("Unbekannt | 100 % | 6.00 MB | 1.00 MB")},
         unknownDay},
        {"pointer off: the clicked day again",
         [&] { leave(); },
         QStringLiteral("Programme am 08.12.2026"),
         {QStringLiteral("Unbekannt | 100 % | 3.00 MB | 1.00 MB")},
         unknownDay},
        {"left arrow: the day before", [&] { QTest::keyClick(history->chart, Qt::Key_Left); },
         QStringLiteral("Programme am 07.12.2026"), seventhRows, QString()},
        {"click beside the slots: today", [&] { click(QPoint(2, 2)); }, todayHeading, todayRows, QString()},
        {"a program named while the window is open",
         [&] {
             // The spy exists before the emit, so the ledger's `changed` cannot come before anyone
             // listens for it.
             QSignalSpy changed(use.get(), &ProgramUse::changed);
             // Names today's unnamed flow; its 1.5 MB then move from "Unbekannt" to the new name.
             emit resolver.resolved(todays.last(), QStringLiteral("Spotify"));
             // The window looks again at its follow timer's next beat after the ledger's news.
             ASSERT_TRUE(changed.wait(5000));
             // refresh() reads the ledger now, so the step need not wait for the window's own
             // timer.
             history->refresh();
         },
         todayHeading, todayNamedRows, QString()},
        {"a day without a record",
         [&] { hover(QDate(2026, 11, 20)); },
         QStringLiteral("Programme am 20.11.2026"),
         {},
         noTraffic},
        {"click on 07.12., then shown again: today",
         [&] {
             // A past day is clicked and the window is shown again: showHistory() starts from
             // today, not from the clicked day.
             click(column(QDate(2026, 12, 7)));
             leave();
             history->hide();
             history->showHistory();
         },
         todayHeading, todayNamedRows, QString()},
        {"months: this month",
         [&] { history->rbMonths->click(); },
         QStringLiteral("Programme im Dezember 2026 (läuft noch)"),
         {QStringLiteral("Firefox | 18 % | 17.0 MB | 2.00 MB"),
          QStringLiteral("Steam | 12 % | 12.0 MB | 0.00 MB"),
          QStringLiteral("Unbekannt | 11 % | 9.00 MB | 2.00 MB"),
          QStringLiteral("Spotify | 10 % | 10.5 MB | 0.00 MB"),
          QStringLiteral("Dropbox | 10 % | 10.0 MB | 0.00 MB"),
          QStringLiteral("Thunderbird | 8 % | 8.00 MB | 0.00 MB"),
          QStringLiteral("Discord | 7 % | 7.00 MB | 0.00 MB"),
          QStringLiteral("Zoom | 6 % | 6.00 MB | 0.00 MB"),
          QStringLiteral("System | 5 % | 5.00 MB | 0.00 MB"),
          QStringLiteral("curl | 4 % | 4.50 MB | 0.00 MB"),
          QStringLiteral("Andere | 10 % | 10.0 MB | 0.01 MB")},
         QString()},
        {"a month without traffic",
         [&] { hover(QDate(2026, 10, 1)); },
         QStringLiteral("Programme im Oktober 2026"),
         {},
         QStringLiteral("Kein Verkehr in diesem Monat.")},
    };
    // Each check is tagged with the step's text, so a failure names the step it came from.
    for (const Step &step : steps) {
        step.act();
        EXPECT_EQ(history->labPrograms->text(), step.heading) << step.what;
        EXPECT_EQ(rows(), step.rows) << step.what;
        EXPECT_EQ(history->labProgramsNote->text(), step.note) << step.what;
    }
}

TEST_F(TrafficTest, LimitStatesMoveForwardOncePerDay)
{
    // The last transfer was an hour earlier on the same day, so the start keeps the day going,
    // with both counts at zero.
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    const QColor green(0, 128, 0), olive(128, 128, 0), maroon(128, 0, 0);
    struct Step
    {
        bool download;
        qint64 value;
        int newBalloons;
        QColor colour;
        const char *lastTitle;
    };
    // The marks in bytes, as markBytes() rounds them; each step lands on a mark, one byte past it,
    // or between two marks.
    const qint64 warnDown = markBytes(Limits::DownloadWarnMB), limitDown = markBytes(Limits::DownloadLimitMB);
    const qint64 warnUp = markBytes(Limits::UploadWarnMB), limitUp = markBytes(Limits::UploadLimitMB);
    // The download steps come first, then the upload steps. The steps midway and far beyond a mark
    // show that staying in a state adds no balloon, and that a value equal to a mark still counts
    // as below it.
    const Step steps[] = {
        {true, warnDown, 0, green, nullptr},
        {true, warnDown + 1, 1, olive, "Vorsicht mit dem Download!"},
        {true, (warnDown + limitDown) / 2, 0, olive, nullptr},
        {true, limitDown, 0, olive, nullptr},
        {true, limitDown + 1, 1, maroon, "Downloadlimit überschritten!"},
        {true, limitDown + 60000000, 0, maroon, nullptr},
        {false, warnUp, 0, green, nullptr},
        {false, warnUp + 1, 1, olive, "Vorsicht mit dem Upload!"},
        {false, limitUp, 0, olive, nullptr},
        {false, limitUp + 1, 1, maroon, "Uploadlimit überschritten!"},
    };
    for (const Step &step : steps) {
        const int before = Monitor::tray()->balloonCount();
        if (step.download)
            TheProgram->limits()->SetDownloaded(true, step.value);
        else
            TheProgram->limits()->SetUploaded(true, step.value);
        QProgressBar *bar = step.download ? Monitor::child<QProgressBar>("barDownload")
                                          : Monitor::child<QProgressBar>("barUpload");
        // A step adds at most one balloon, and only the step that passes a mark adds it.
        EXPECT_EQ(Monitor::tray()->balloonCount() - before, step.newBalloons) << step.value;
        EXPECT_EQ(fill(bar), step.colour) << step.value;
        if (step.lastTitle) {
            EXPECT_EQ(Monitor::balloon().title, QString::fromUtf8(step.lastTitle));
            EXPECT_EQ(Monitor::balloon().kind, Tray::NIIF_WARNING);
        }
    }
    // Far past their limits both bars stand at 10000.
    EXPECT_EQ(Monitor::child<QProgressBar>("barDownload")->value(), 10000);
    EXPECT_EQ(Monitor::child<QProgressBar>("barUpload")->value(), 10000);
    // The closing brings both back to zero and green.
    TheProgram->accounting()->AlarmAlarm(at(2026, 12, 11, 7, 1));
    settle();
    EXPECT_EQ(fill(Monitor::child<QProgressBar>("barDownload")), green);
    EXPECT_EQ(fill(Monitor::child<QProgressBar>("barUpload")), green);
    EXPECT_EQ(Monitor::child<QProgressBar>("barDownload")->value(), 0);
}

TEST_F(TrafficTest, OneJumpPastBothThresholdsWarnsThenActs)
{
    // 640 MB stored; a jump to 710 MB passes the warning and the limit in one call, so both
    // balloons come, with the limit's balloon last.
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0), 640LL * 1048576);
    // With the restart action chosen, passing the limit opens the countdown form in mode 2 with
    // the restart text.
    Monitor::item("miOLrestart")->setChecked(true);
    const int before = Monitor::tray()->balloonCount();
    TheProgram->limits()->SetDownloaded(true, 710LL * 1048576);
    EXPECT_EQ(Monitor::tray()->balloonCount() - before, 2);
    EXPECT_EQ(Monitor::balloon().title, QStringLiteral("Downloadlimit überschritten!"));
    EXPECT_TRUE(FrmShutdown->isVisible());
    EXPECT_EQ(FrmShutdown->ShutdownMode, 2u);
    EXPECT_EQ(FrmShutdown->labText->text(), QStringLiteral("Computer wird neugestartet..."));
    // Aborting the countdown does not allow the limit action again on the same day, whichever
    // action is chosen next.
    FrmShutdown->btnAbortClick();
    // Changing the action afterwards acts no more the same day.
    Monitor::item("miOLshutdown")->setChecked(true);
    TheProgram->limits()->SetDownloaded(true, 720LL * 1048576);
    EXPECT_FALSE(FrmShutdown->isVisible());
}

TEST_F(TrafficTest, TheBarsNameTheLargestUserAsItsNameIsTyped)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0), 680LL * 1048576);
    ASSERT_TRUE(TheProgram->programUse());
    // The session is logged in first, so the hand-overs below count.
    TheProgram->session()->setLoggedInForTesting(true);
    // Names from desktop entries, which anyone can write.
    const QString names[] = {QStringLiteral("<b>Fett</b>"), QStringLiteral("<img src=\"/etc/passwd\">"),
                             QStringLiteral("A & B &lt;")};
    quint16 port = 40000;
    // Doubled on each pass to 2, 4 and 8 MiB, each more than all the passes before together, so
    // each new name becomes today's largest user.
    quint32 bytes = 1048576;
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        // The same pair of addresses each time; only the local port, one higher per name, keeps
        // the flows apart.
        const FlowKey key{0x0101000a, 0x1471000a, ++port, 443, 6};
        emit TheProgram->flowResolver()->resolved(key, name);
        bytes *= 2;
        // Hands the download over together with its single flow, so the ledger files the bytes
        // under that flow's name.
        TheProgram->accounting()->AddTraffic(bytes, 0, {{key, bytes}});
        // Emitted by hand, so the bars read the ledger at once.
        emit TheProgram->programUse()->changed();
        // As the tool tip shows it.
        const QString tip = Monitor::child<QProgressBar>("barDownload")->toolTip();
        // The tip is read as rich text exactly when Qt would take it for rich text. Its plain text
        // must equal the name as typed, tags and entities included, so nothing in the name is
        // rendered.
        QTextDocument shown;
        if (Qt::mightBeRichText(tip))
            shown.setHtml(tip);
        else
            shown.setPlainText(tip);
        const QString typed =
            QStringLiteral("Größter Verbraucher heute: %1 (%2)").arg(name, FormatMegabytes(bytes));
        EXPECT_EQ(shown.toPlainText(), typed);
        // Both bars carry the same tip, and the accessible description carries the plain text.
        EXPECT_EQ(Monitor::child<QProgressBar>("barUpload")->toolTip(), tip);
        EXPECT_EQ(Monitor::child<QProgressBar>("barDownload")->accessibleDescription(), typed);
    }
}

TEST_F(TrafficTest, StoredCountOverTheWarningIsOliveWithoutABalloon)
{
    // A stored 680 MB is over the download warning: the bar starts olive, yet the start itself
    // shows no balloon. Passing the limit later still shows one.
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0), 680LL * 1048576);
    EXPECT_EQ(fill(Monitor::child<QProgressBar>("barDownload")), QColor(128, 128, 0));
    EXPECT_EQ(Monitor::tray()->balloonCount(), 0);
    TheProgram->limits()->SetDownloaded(true, 701LL * 1048576);
    EXPECT_EQ(Monitor::balloon().title, QStringLiteral("Downloadlimit überschritten!"));
}

TEST_F(TrafficTest, TrayPictureChangesWithTheStateAndOnlyThen)
{
    using TrayPicture::Mark;
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    // Five minutes past the start.
    now = at(2026, 12, 10, 12, 5);
    online = true;
    // The plain icon at 16×16 and scale 1 is the picture that TrayPicture::image() marks. The
    // shown icon is converted to premultiplied ARGB32 for the comparison.
    const QImage plain = Pictures::icon("zepa-monitor").pixmap(QSize(16, 16), 1.0).toImage();
    auto shownPicture = [] {
        return Monitor::tray()
            ->icon()
            .pixmap(QSize(16, 16), 1.0)
            .toImage()
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    // The icon is added greyed: nobody is logged in yet.
    EXPECT_EQ(shownPicture(), TrayPicture::image(plain, {false, Mark::None}));
    struct Step
    {
        const char *what;
        std::function<void()> act;
        TrayPicture::State shown;
        int changes;
    };
    // iconCount() counts icon changes. Asking again for the same login state, traffic that passes
    // no mark, and an upload warning while already warned each leave the icon unchanged.
    const Step steps[] = {
        {"login", [] { SessionSteps::setLoggedIn(*TheProgram->session(), true); }, {true, Mark::None}, 1},
        {"asked again",
         [] { SessionSteps::setLoggedIn(*TheProgram->session(), true); },
         {true, Mark::None},
         0},
        {"traffic below the warning",
         [] {
             // 50 hand-overs of 10,000,000 bytes, alternating download and upload: 250,000,000
             // bytes each way, all below the warning in this test.
             for (int i = 0; i < 50; ++i)
                 TheProgram->accounting()->AddTraffic(10000000, i % 2);
         },
         {true, Mark::None},
         0},
        {"download warned",
         [] { TheProgram->limits()->SetDownloaded(true, markBytes(Limits::DownloadWarnMB) + 1); },
         {true, Mark::Warned},
         1},
        {"upload warned too",
         [] { TheProgram->limits()->SetUploaded(true, markBytes(Limits::UploadWarnMB) + 1); },
         {true, Mark::Warned},
         0},
        {"upload over",
         [] { TheProgram->limits()->SetUploaded(true, markBytes(Limits::UploadLimitMB) + 1); },
         {true, Mark::Over},
         1},
        {"more traffic",
         [] {
             // Further traffic after the limit leaves the mark at Over.
             for (int i = 0; i < 50; ++i)
                 TheProgram->accounting()->AddTraffic(100000, i % 2);
         },
         {true, Mark::Over},
         0},
        {"logout", [] { SessionSteps::setLoggedIn(*TheProgram->session(), false); }, {false, Mark::Over}, 1},
        {"asked again",
         [] { SessionSteps::setLoggedIn(*TheProgram->session(), false); },
         {false, Mark::Over},
         0},
        {"daily closing",
         [] { TheProgram->accounting()->AlarmAlarm(at(2026, 12, 11, 7, 1)); },
         {false, Mark::None},
         1},
    };
    for (const Step &step : steps) {
        const int before = Monitor::tray()->iconCount();
        step.act();
        // The change count and the picture are both checked, so a redraw of an unchanged picture
        // fails the step as well.
        EXPECT_EQ(Monitor::tray()->iconCount() - before, step.changes) << step.what;
        EXPECT_EQ(shownPicture(), TrayPicture::image(plain, step.shown)) << step.what;
    }
}

// Running out ends in logind's request, which the end-to-end limit path checks against a stand-in.
TEST_F(TrafficTest, CountdownCountsAndItsCloseBoxAborts)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    // A countdown of 8: the text names shutting down, and the bar starts at 0.
    FrmShutdown->StartCountdown(8);
    EXPECT_EQ(FrmShutdown->labText->text(), QStringLiteral("Computer wird heruntergefahrt..."));
    EXPECT_EQ(FrmShutdown->barTime->value(), 0);
    // Each tDelayTimer() call is one tick and moves the bar on by one, so 19 ticks give a value of
    // 19.
    for (int i = 0; i < 19; ++i)
        FrmShutdown->tDelayTimer();
    EXPECT_EQ(FrmShutdown->barTime->value(), 19);
    EXPECT_TRUE(FrmShutdown->isVisible());
    // The close box aborts: it must never hide the only "Abbrechen" while the count runs on.
    FrmShutdown->close();
    EXPECT_FALSE(FrmShutdown->isVisible());
    // Closing also stops the timer and resets the bar.
    EXPECT_FALSE(FrmShutdown->tDelay->isActive());
    EXPECT_EQ(FrmShutdown->barTime->value(), 0);
    // A new countdown after the abort starts clean: for an argument of 2, Remaining is 20 and the
    // timer runs.
    FrmShutdown->StartCountdown(2);
    EXPECT_EQ(FrmShutdown->Remaining, 20);
    EXPECT_TRUE(FrmShutdown->tDelay->isActive());
}

// An Ethernet frame of an IPv4 packet from `source` to `target`, `length` bytes on the wire.
QByteArray wireFrame(const char *source, const char *target, int length)
{
    // The 14-byte Ethernet header: a broadcast destination, a fixed source, and in bytes 12 and 13
    // the type 0x0800 for IPv4.
    QByteArray frame(14, '\0');
    frame.replace(0, 6, QByteArray(6, '\xff'));
    frame.replace(6, 6, QByteArray("\x02\x00\x00\x00\x00\x01", 6));
    frame[12] = 0x08;
    QByteArray ip(20, '\0');
    // 0x45 is IPv4 version 4 with a five-word, 20-byte header.
    ip[0] = 0x45;
    // The total length is the frame less its Ethernet header, which is 1500 for a 1514-byte frame
    // and 46 for a 60-byte one.
    qToBigEndian(quint16(length - 14), ip.data() + 2);
    ip[8] = 64;
    // TTL 64 and protocol 17 (UDP); the checksum stays zero.
    ip[9] = 17;
    // Turns dotted text into four bytes in the order written; each part goes through toInt(), so a
    // part that is not a number gives 0.
    auto addr = [](const char *text) {
        const QList<QByteArray> parts = QByteArray(text).split('.');
        QByteArray out;
        for (const QByteArray &p : parts)
            out.append(char(p.toInt()));
        return out;
    };
    ip.replace(12, 4, addr(source));
    ip.replace(16, 4, addr(target));
    frame += ip;
    // Pads with zeros up to `length`; a length below 34 leaves both headers whole, since this
    // resize never cuts.
    frame.resize(std::max<qsizetype>(frame.size(), length), '\0');
    return frame;
}

// A veth pair of the test's own: the capture under test opens "zr0", a peer sends into "zr1".
struct ScratchLink
{
    ~ScratchLink() { down(); }
    // True only when all four commands succeed; the && chain stops at the first command that
    // fails.
    bool up() const
    {
        return std::system("ip link add zr0 type veth peer name zr1 2>/dev/null && "
                           "ip addr add 10.0.9.9/32 dev zr0 && ip link set zr0 up && ip link set zr1 up") ==
               0;
    }
    // Deleting one end of a veth pair removes both ends; the result is ignored, since the link may
    // already be gone.
    void down() const { [[maybe_unused]] const int ignored = std::system("ip link del zr0 2>/dev/null"); }
};

// Sends whole frames into zr1, as another computer on the segment would.
bool sendFrames(const QList<QByteArray> &frames)
{
    // A raw packet socket with protocol 0 can send but receives nothing, so no copy of the frames
    // comes back to it.
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return false;
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    // if_nametoindex() gives 0 when zr1 does not exist, and then no frame is sent.
    address.sll_ifindex = int(::if_nametoindex("zr1"));
    bool sent = address.sll_ifindex != 0;
    // Each frame goes out whole on zr1 and arrives on zr0 as received traffic; the && stops
    // sending after the first failed or short send.
    for (const QByteArray &frame : frames)
        sent = sent && ::sendto(fd, frame.constData(), size_t(frame.size()), 0,
                                reinterpret_cast<const sockaddr *>(&address), sizeof address) == frame.size();
    ::close(fd);
    return sent;
}

// The reopening's short waits and the hook, back to normal however a test ends.
struct ReopenTimes
{
    ReopenTimes(int intervalMs, int noticeMs) { TPcapThread::setReopenTimesForTesting(intervalMs, noticeMs); }
    ~ReopenTimes()
    {
        TPcapThread::setBeforeReopenForTesting(nullptr);
        // Restores the class's own ReopenIntervalMs and LostNoticeMs and removes the hook, also
        // when an ASSERT ends the test early.
        TPcapThread::setReopenTimesForTesting(TPcapThread::ReopenIntervalMs, TPcapThread::LostNoticeMs);
    }
};

// As the monitor connects its own capture threads: the batch stays with the thread until counted.
void handOverToMonitor(TPcapThread &thread)
{
    // With BlockingQueuedConnection the capture thread's emit waits until AddTraffic has run in
    // the accounting's thread. That works only while the emitter and the accounting live in
    // different threads; otherwise the emit would never return.
    QObject::connect(&thread, &TPcapThread::trafficCounted, TheProgram->accounting(), &Accounting::AddTraffic,
                     Qt::BlockingQueuedConnection);
}

void waitUntilFinished(TPcapThread &thread)
{
    QEventLoop loop;
    // Connected before the isFinished() check: a finish after the check still posts quit() to this
    // loop, so exec() ends instead of waiting for a signal already sent.
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    if (!thread.isFinished())
        loop.exec();
}

// The download to 10.0.9.9 on the scratch link, counted for the logged-in monitor from the start.
std::unique_ptr<TPcapThread> countOnScratchLink()
{
    TheProgram->session()->setLoggedInForTesting(true);
    // The thread is connected only when its capture opened; callers check OpenFailed() themselves.
    auto thread = std::make_unique<TPcapThread>(false, "zr0", "10.0.9.9", 0);
    if (!thread->OpenFailed())
        handOverToMonitor(*thread);
    return thread;
}

// Sends the frames from another computer on the scratch link to a capture that counts the download to
// 10.0.9.9 through the capture helper and hands over to the monitor. Stops once `handedOver` bytes have
// come (at once when 0); the stop hands the rest over.
void countOnScratchLink(const QList<QByteArray> &frames, qint64 handedOver = 0)
{
    ScratchLink link;
    ASSERT_TRUE(link.up());
    // Declared after the link, so the thread is destroyed before the link is deleted.
    const std::unique_ptr<TPcapThread> thread = countOnScratchLink();
    ASSERT_FALSE(thread->OpenFailed());
    const qint64 before = TheProgram->limits()->Downloaded();
    ASSERT_TRUE(sendFrames(frames));
    EXPECT_TRUE(QTest::qWaitFor(
        [before, handedOver] { return TheProgram->limits()->Downloaded() - before >= handedOver; }, 5000));
    // Stop, then wait for the thread to end, so every batch has reached the accounting before the
    // caller reads the count.
    thread->Stop();
    waitUntilFinished(*thread);
}

// wireFrame() with the IPv4 header's bytes from `offset` on replaced by `bytes`, cut to `length`.
QByteArray damagedFrame(int length, int offset, const QByteArray &bytes)
{
    // Built at least 60 bytes long, so every header field exists when it is overwritten; the cut
    // comes after the change.
    QByteArray frame = wireFrame("203.0.113.5", "10.0.9.9", std::max(length, 60));
    frame.replace(14 + offset, bytes.size(), bytes);
    return frame.left(length);
}

TEST_F(TrafficTest, CaptureCountsOutsideTrafficToThisComputer)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    QList<QByteArray> frames;
    for (int i = 0; i < 70; ++i)
        frames << wireFrame("203.0.113.5", "10.0.9.9", 1514);
    // A minimum-size frame of 60 bytes, which counts 46 bytes.
    frames << wireFrame("203.0.113.5", "10.0.9.9", 60);
    frames << wireFrame("198.18.0.1", "10.0.9.9", 1514);   // campus
    frames << wireFrame("10.0.0.50", "10.0.9.9", 1514);    // the own segment
    frames << wireFrame("203.0.113.5", "10.0.9.99", 1514); // another computer, seen in promiscuous mode
    frames << wireFrame("10.0.9.9", "203.0.113.5", 1514);  // upload

    const qint64 before = TheProgram->limits()->Downloaded();
    countOnScratchLink(frames);
    // 70 × 1500 + 46 = 105,046: only frames from outside to this computer count, each as its wire
    // length less the 14-byte Ethernet header.
    EXPECT_EQ(TheProgram->limits()->Downloaded() - before, 70 * 1500 + 46);
}

TEST_F(TrafficTest, HandOverComesOnlyWithTheBatchThatPassesOneHundredThousandBytes)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    // 66 full frames and one of 1,013 bytes: 99,999 bytes without their Ethernet headers, which stay with
    // the helper. The next full frame passes 100,000; the last 999 bytes go over at the stop.
    QList<QByteArray> frames(66, wireFrame("203.0.113.5", "10.0.9.9", 1514));
    frames << wireFrame("203.0.113.5", "10.0.9.9", 1013) << wireFrame("203.0.113.5", "10.0.9.9", 1514)
           << wireFrame("203.0.113.5", "10.0.9.9", 1013);

    // Every hand-over reaches the accounting as one call from the capture thread: the count before each.
    struct HandOvers : QObject
    {
        QList<qint64> before;
        // Queued and blocking-queued calls reach their receiver as MetaCall events, so each event
        // is one hand-over. The filter notes the count before the call applies it, and returns
        // false so the call still runs.
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::MetaCall)
                before.append(TheProgram->limits()->Downloaded());
            return false;
        }
    } handOvers;
    TheProgram->accounting()->installEventFilter(&handOvers);
    countOnScratchLink(frames, 99999 + 1500);
    TheProgram->accounting()->removeEventFilter(&handOvers);
    // The first hand-over finds 0 and the second finds 99,999 + 1,500 = 101,499; the stop brings
    // 999 more, 102,498 in all.
    EXPECT_EQ(handOvers.before, QList<qint64>({0, 99999 + 1500}));
    EXPECT_EQ(TheProgram->limits()->Downloaded(), 99999 + 1500 + 999);
}

TEST_F(TrafficTest, DamagedFramesCountWithTheirWireLengthAndNoFlowOfTheirs)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    struct Case
    {
        const char *what;
        QByteArray frame;
        // The bytes counted: the wire length less the Ethernet header, when the filter can read both
        // addresses.
        qint64 counted;
    };
    // The counts add up to 1,820: the whole frame 1,500, the 34-byte cut 20, the 40-byte frame 26,
    // five 60-byte frames 46 each, and two 36-byte frames 22 each. The frames of 24 bytes or less
    // count nothing.
    const Case cases[] = {
        {"a whole frame", wireFrame("203.0.113.5", "10.0.9.9", 1514), 1500},
        {"Ethernet header alone", damagedFrame(14, 0, {}), 0},
        {"IPv4 header cut before the addresses", damagedFrame(24, 0, {}), 0},
        {"IPv4 header cut after the addresses", damagedFrame(34, 0, {}), 20},
        {"header length beyond the frame", damagedFrame(40, 0, "\x4f"), 26},
        {"header length below the minimum", damagedFrame(60, 0, "\x41"), 46},
        {"version 6 in an IPv4 frame", damagedFrame(60, 0, "\x65"), 46},
        {"total length beyond the frame", damagedFrame(60, 2, "\xff\xff"), 46},
        {"total length 0", damagedFrame(60, 2, QByteArray(2, '\0')), 46},
        {"a later fragment", damagedFrame(60, 6, "\x00\x10"), 46},
        {"TCP cut before its ports", damagedFrame(36, 9, "\x06"), 22},
        {"UDP cut inside its ports", damagedFrame(36, 9, "\x11"), 22},
    };
    QList<QByteArray> frames;
    qint64 expected = 0;
    for (const Case &c : cases) {
        frames << c.frame;
        expected += c.counted;
    }
    ScratchLink link;
    ASSERT_TRUE(link.up());
    TheProgram->session()->setLoggedInForTesting(true);
    // Built directly rather than through countOnScratchLink(), so the flow callback and the
    // per-batch check are connected before start().
    TPcapThread thread(true, "zr0", "10.0.9.9", 0);
    ASSERT_FALSE(thread.OpenFailed());
    // With the flows: the helper reads their headers too.
    bool unreadableAnnounced = false;
    // Every flow the helper announces must have a readable header; an announced flow without one
    // sets the flag.
    thread.attributeFlows(
        [&unreadableAnnounced](const FlowKey &key) { unreadableAnnounced |= !key.readable(); });
    bool flowsDiffer = false;
    // Connected before handOverToMonitor() and as a direct connection, so it runs in the capture
    // thread on each batch ahead of the blocking hand-over. It checks that a batch's flow bytes
    // add up to the batch's count.
    QObject::connect(
        &thread, &TPcapThread::trafficCounted, &thread,
        [&flowsDiffer](quint32 count, int, const FlowBatch &flows) {
            quint64 sum = 0;
            for (const FlowBytes &flow : flows)
                sum += flow.bytes;
            flowsDiffer = flowsDiffer || sum != count;
        },
        Qt::DirectConnection);
    handOverToMonitor(thread);
    thread.start();
    const qint64 before = TheProgram->limits()->Downloaded();
    ASSERT_TRUE(sendFrames(frames));
    // Stopped straight after the send; the stop hands over what the capture still holds.
    thread.Stop();
    waitUntilFinished(thread);
    EXPECT_EQ(TheProgram->limits()->Downloaded() - before, expected);
    EXPECT_FALSE(flowsDiffer) << "the flows of a hand-over do not add up to its count";
    EXPECT_FALSE(unreadableAnnounced) << "a flow without a readable header was announced";
}

TEST_F(TrafficTest, CaptureComesBackAfterTheInterfaceReturns)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    ScratchLink link;
    ASSERT_TRUE(link.up());
    // Reopen attempts every 100 ms and a loss report after 400 ms, short enough for the waits
    // below.
    ReopenTimes times(100, 400);
    TPcapThread thread(false, "zr0", "10.0.9.9", 0);
    ASSERT_FALSE(thread.OpenFailed());
    QSignalSpy lost(&thread, &TPcapThread::countingLost);
    // The capture runs for a while before the interface goes away.
    QTest::qWait(300);
    link.down();
    EXPECT_TRUE(lost.wait(3000)) << "a lasting loss is reported";
    // One report for the whole outage.
    EXPECT_EQ(lost.count(), 1);
    ASSERT_TRUE(link.up());
    // QTRY_* would report to Qt's test logger, which GoogleTest never hears of.
    EXPECT_TRUE(QTest::qWaitFor([&thread] { return thread.reopenCount() == 1; }, 3000));
    // Reopening adds no second report.
    EXPECT_EQ(lost.count(), 1);
    thread.Stop();
    waitUntilFinished(thread);
}

TEST_F(TrafficTest, CaptureThatCameBackCountsExactly)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    TheProgram->session()->setLoggedInForTesting(true);
    ScratchLink link;
    ASSERT_TRUE(link.up());
    // The loss notice comes only after a minute, so none comes during this test.
    ReopenTimes times(100, 60000);
    TPcapThread thread(false, "zr0", "10.0.9.9", 0);
    ASSERT_FALSE(thread.OpenFailed());
    handOverToMonitor(thread);
    // The interface comes back, whole and up, just before the capture opens it again.
    TPcapThread::setBeforeReopenForTesting([&link](TPcapThread *) { link.up(); });
    QTest::qWait(300);
    link.down();
    ASSERT_TRUE(QTest::qWaitFor([&thread] { return thread.reopenCount() == 1; }, 5000));

    // The filter came back with the capture: campus traffic and uploads stay out.
    const qint64 before = TheProgram->limits()->Downloaded();
    QList<QByteArray> frames;
    for (int i = 0; i < 150; ++i)
        frames << wireFrame("203.0.113.5", "10.0.9.9", 1514);
    frames << wireFrame("203.0.113.5", "10.0.9.9", 60) << wireFrame("198.18.0.1", "10.0.9.9", 1514)
           << wireFrame("10.0.9.9", "203.0.113.5", 1514);
    // A hand-over comes once a batch passes 100,000 bytes: 66 frames make 99,000 and 67 make
    // 100,500, so two such batches give the 201,000 waited for below.
    ASSERT_TRUE(sendFrames(frames));
    // Two full batches are handed over while the capture runs, the rest when it stops.
    EXPECT_TRUE(QTest::qWaitFor(
        [before] { return TheProgram->limits()->Downloaded() - before >= 2 * 100500; }, 5000));
    thread.Stop();
    waitUntilFinished(thread);
    // 150 × 1500 + 46 = 225,046; the campus frame and the upload stay out after the reopen as
    // well.
    EXPECT_EQ(TheProgram->limits()->Downloaded() - before, 150 * 1500 + 46);
}

TEST_F(TrafficTest, StopWhileTheCaptureIsReopenedEndsTheThread)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    ScratchLink link;
    ASSERT_TRUE(link.up());
    ReopenTimes times(100, 60000);
    TPcapThread thread(false, "zr0", "10.0.9.9", 0);
    ASSERT_FALSE(thread.OpenFailed());
    handOverToMonitor(thread);
    // The interface is back and the stop comes just before the capture opens again: the stop finds no
    // handle to break, and nothing arrives on the quiet link that could end a read.
    TPcapThread::setBeforeReopenForTesting([&link](TPcapThread *capture) {
        // The stop is asked for only once the link is back, right before the capture would open
        // again.
        if (link.up())
            capture->Stop();
    });
    QTest::qWait(300);
    link.down();
    // Up to ten seconds for the thread to notice the stop while no capture is open.
    ASSERT_TRUE(QTest::qWaitFor([&thread] { return thread.isFinished(); }, 10000))
        << "the thread still waits in the capture";
    EXPECT_EQ(thread.reopenCount(), 0) << "a capture was opened after the stop";
}

TEST_F(TrafficTest, TheTooltipSaysWhileCountingIsPaused)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    Capture *capture = TheProgram->capture();
    // Thread 0 and thread 1 stand for the two directions; each direction's pause is emitted by
    // hand.
    ASSERT_TRUE(capture->captureThreadForTesting(0) && capture->captureThreadForTesting(1));
    const QString paused = QStringLiteral("\nZählung pausiert");
    EXPECT_FALSE(Monitor::tray()->tip().endsWith(paused));
    // Paused while either direction waits for its capture to open again.
    emit capture->captureThreadForTesting(0)->countingPaused(0, true);
    emit capture->captureThreadForTesting(1)->countingPaused(1, true);
    // The suffix appears while either direction is paused and goes only after both have resumed.
    EXPECT_TRUE(Monitor::tray()->tip().endsWith(paused));
    emit capture->captureThreadForTesting(0)->countingPaused(0, false);
    EXPECT_TRUE(Monitor::tray()->tip().endsWith(paused));
    emit capture->captureThreadForTesting(1)->countingPaused(1, false);
    EXPECT_FALSE(Monitor::tray()->tip().endsWith(paused));
    // The tip keeps its first lines, the name and the adapter's address, whatever the pause state.
    EXPECT_TRUE(Monitor::tray()->tip().startsWith(QStringLiteral("ZEPA-Monitor\n10.0.1.23\n")));
}

TEST_F(TrafficTest, CaptureNeverWaitsForABusyGuiAndLosesNothing)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    ScratchLink link;
    ASSERT_TRUE(link.up());
    const std::unique_ptr<TPcapThread> thread = countOnScratchLink();
    ASSERT_FALSE(thread->OpenFailed());
    QSignalSpy losses(thread.get(), &TPcapThread::possibleLoss);
    struct HandOvers : QObject
    {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::MetaCall;
            return false;
        }
    } handOvers;
    TheProgram->accounting()->installEventFilter(&handOvers);
    const qint64 before = TheProgram->limits()->Downloaded();
    // 60 MB while the GUI thread takes nothing: 600 batches, more than the socket to the helper holds.
    // The helper reads on and merges what waits.
    constexpr int Frames = 40000;
    // Frames go out in chunks of 2000 with 2 ms between them, 20 sends of 3,000,000 bytes each.
    // This thread runs no events meanwhile, so no blocking hand-over can be taken.
    const QList<QByteArray> chunk(2000, wireFrame("203.0.113.5", "10.0.9.9", 1514));
    for (int sent = 0; sent < Frames; sent += int(chunk.size())) {
        ASSERT_TRUE(sendFrames(chunk));
        ::usleep(2000);
    }
    ::sleep(1);
    // All but the last part batch, which stays with the helper until the stop.
    EXPECT_TRUE(QTest::qWaitFor(
        [before] {
            // More than 60,000,000 bytes less one batch: everything except what the helper still
            // holds.
            return TheProgram->limits()->Downloaded() - before >
                   qint64(Frames) * 1500 - TPcapThread::BatchBytes;
        },
        10000));
    thread->Stop();
    waitUntilFinished(*thread);
    TheProgram->accounting()->removeEventFilter(&handOvers);
    // A kernel drop would make any exact comparison meaningless, so it is checked first.
    EXPECT_EQ(losses.count(), 0) << "the kernel dropped packets: the count below cannot be exact";
    EXPECT_EQ(TheProgram->limits()->Downloaded() - before, qint64(Frames) * 1500);
    // Unmerged, each hand-over would carry about 100,500 bytes, some 597 for 60,000,000 bytes;
    // fewer than 600 events means that waiting batches were merged.
    EXPECT_LT(handOvers.count, Frames * 1500 / 100000) << "nothing was merged while the GUI was busy";
}

TEST_F(TrafficTest, AHelperThatDiesIsStartedAgainAtOnceAndCountedAsAPossibleLoss)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    ScratchLink link;
    ASSERT_TRUE(link.up());
    const std::unique_ptr<TPcapThread> thread = countOnScratchLink();
    ASSERT_FALSE(thread->OpenFailed());
    QSignalSpy losses(thread.get(), &TPcapThread::possibleLoss);
    const qint64 first = thread->helperPid();
    ASSERT_GT(first, 0);
    // SIGKILL cannot be caught, so the helper dies without handing anything over.
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return thread->helperPid() > 0 && thread->helperPid() != first; }, 5000));
    // The new helper has to come within a second of the kill.
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return losses.count() == 1; }, 1000));
    // The third argument of the loss signal is true when it reports a restart.
    EXPECT_EQ(losses.at(0).at(2).toBool(), true) << "told as a restart";
    // The new helper counts: once it has opened, nothing is missed.
    QTest::qWait(200);
    // Counted only after a 200 ms pause for the new helper to open, so every frame sent from here
    // on must count.
    const qint64 before = TheProgram->limits()->Downloaded();
    ASSERT_TRUE(sendFrames(QList<QByteArray>(100, wireFrame("203.0.113.5", "10.0.9.9", 1514))));
    QTest::qWait(100);
    thread->Stop();
    waitUntilFinished(*thread);
    // 100 × 1500 = 150,000 bytes, every frame sent after the restart.
    EXPECT_EQ(TheProgram->limits()->Downloaded() - before, 100 * 1500);
}

TEST_F(TrafficTest, RoamOpensTheNewCaptureBeforeTheOldOneIsDrained)
{
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
    ScratchLink link;
    ASSERT_TRUE(link.up());
    // A second address on the capture's end, for the thread to follow.
    ASSERT_EQ(std::system("ip addr add 10.0.9.10/32 dev zr0"), 0);
    const std::unique_ptr<TPcapThread> thread = countOnScratchLink();
    ASSERT_FALSE(thread->OpenFailed());
    QSignalSpy paused(thread.get(), &TPcapThread::countingPaused);
    const qint64 before = TheProgram->limits()->Downloaded();
    // follow() moves the count to the new address; the 150 ms wait gives the new capture time to
    // open.
    thread->follow("10.0.9.10");
    QTest::qWait(150);
    // Late packets to the old address and the first ones to the new: both count, none twice.
    QList<QByteArray> frames;
    // Each pair is a 1514-byte frame to the old address and a 1014-byte frame to the new one,
    // counted as 1500 + 1000, so 100 pairs give 250,000.
    for (int i = 0; i < 100; ++i)
        frames << wireFrame("203.0.113.5", "10.0.9.9", 1514) << wireFrame("203.0.113.5", "10.0.9.10", 1014);
    ASSERT_TRUE(sendFrames(frames));
    QTest::qWait(100);
    thread->Stop();
    waitUntilFinished(*thread);
    EXPECT_EQ(TheProgram->limits()->Downloaded() - before, 100 * (1500 + 1000));
    // No pause is reported: the old capture kept counting while the new one opened.
    EXPECT_EQ(paused.count(), 0);
}

// A second connection to the store, as the sqlite3 tool holding a transaction open.
class OtherConnection
{
public:
    explicit OtherConnection(const QString &path)
    {
        // Opens an existing database for reading and writing but never creates one; the handle is
        // closed in the destructor.
        sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~OtherConnection() { sqlite3_close_v2(m_db); }

    // True only for SQLITE_OK; no error text is kept.
    bool exec(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Returns the raw blob stored under the settings key and `name`, or an empty array when no row
    // matches.
    QByteArray value(const char *name)
    {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(m_db, "SELECT data FROM reg_values WHERE key = ?1 AND name = ?2", -1, &stmt,
                           nullptr);
        const QByteArray key = SettingsKey.toUtf8();
        // The key text is local to this call, so SQLite copies it; `name` is a caller's string
        // that outlives the statement.
        sqlite3_bind_text(stmt, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC);
        QByteArray data;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            data = QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, 0)),
                              sqlite3_column_bytes(stmt, 0));
        sqlite3_finalize(stmt);
        return data;
    }
    template <typename T> T number(const char *name)
    {
        const QByteArray data = value(name);
        // Decodes a little-endian value of exactly sizeof(T) bytes; any other size, empty
        // included, gives T(-1), so an absent value never reads as 0.
        return data.size() == sizeof(T) ? qFromLittleEndian<T>(data.constData()) : T(-1);
    }

private:
    sqlite3 *m_db = nullptr;
};

TEST_F(TrafficTest, HandOversWhileAnotherProgramLocksTheStoreAllReachItOnceTheLockEnds)
{
    const TDateTime start = at(2026, 12, 10, 12, 0);
    enum Ending
    {
        WhileRunning,
        AtExit,
        AfterExit
    };
    // Each ending starts afresh with StartAt() and ends with DestroyForms(), so the runs share
    // nothing but the store file.
    for (const Ending ending : {WhileRunning, AtExit, AfterExit}) {
        SCOPED_TRACE(ending == WhileRunning ? "lock ends while running"
                     : ending == AtExit     ? "lock ends at exit"
                                            : "lock outlasts the program");
        StartAt(start, at(2026, 12, 10, 11, 0));
        TheProgram->session()->setLoggedInForTesting(true);
        OtherConnection other(Registry::instance().path());
        // The other connection holds the store's lock from here until its COMMIT.
        ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));

        qint64 down = 0;
        qint64 up = 0;
        // 40 hand-overs each way, one second apart on the test clock: 4,000,820 bytes down and
        // 40,820 bytes up in all.
        for (int i = 1; i <= 40; ++i) {
            now = start + i / 86400.0;
            TheProgram->accounting()->AddTraffic(100000 + i, 0);
            TheProgram->accounting()->AddTraffic(1000 + i, 1);
            down += 100000 + i;
            up += 1000 + i;
            if (i % 10 == 0)
                QTest::qWait(250); // the retries meet the lock between hand-overs
        }
        EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 0), down) << "a read sees what waits for the lock";
        // The locking connection still sees the 0 written at the start, so none of the hand-overs
        // got past the lock.
        EXPECT_EQ(other.number<qint64>("downloaded"), 0) << "the lock was not held";

        // Locked for long: the user is told once.
        now += 11 / 86400.0;
        // The clock moves on to 51 seconds after the start; the warning balloon is then awaited.
        EXPECT_TRUE(QTest::qWaitFor(
            [] { return Monitor::balloon().title == QStringLiteral("Einstellungen gesperrt"); }, 5000));
        EXPECT_EQ(Monitor::balloon().kind, Tray::NIIF_WARNING);
        const int told = Monitor::tray()->balloonCount();
        QTest::qWait(500);
        // Half a second later there is still no new balloon.
        EXPECT_EQ(Monitor::tray()->balloonCount(), told) << "told again";

        // The last transfer time is taken while the lock holds; after the lock ends the store must
        // hold exactly this value.
        const TDateTime last = TheProgram->accounting()->LastTransfer();
        const QString path = Registry::instance().path();
        if (ending == AfterExit) {
            // Forms and store object go while the lock still holds, so what waits has to be kept
            // in the file beside the store.
            DestroyForms();
            Registry::resetForTesting();
            EXPECT_TRUE(QFile::exists(path + QStringLiteral(".wartend")))
                << "nothing kept for the next start";
        }
        ASSERT_TRUE(other.exec("COMMIT"));
        if (ending == WhileRunning) {
            // While running, the retries take in the values once the lock ends.
            EXPECT_TRUE(QTest::qWaitFor([] { return !Registry::instance().hasPending(); }, 5000));
        }
        if (ending == AtExit)
            DestroyForms();
        if (ending == AfterExit)
            Registry::instance(); // the next start
        // Every ending leaves the same values in the store and no file beside it.
        EXPECT_EQ(other.number<qint64>("downloaded"), down);
        EXPECT_EQ(other.number<qint64>("uploaded"), up);
        EXPECT_EQ(other.number<double>("date"), last);
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".wartend")));
        DestroyForms();
    }
}

// Whatever keeps the log file from taking a record: the record waits in the store, the user is told once
// where and why, and it goes in before the next one once the file takes records again.
class LogRefusalTest : public TrafficTest
{
protected:
    void ExpectRefusedRecordsWait(const std::function<void()> &refuse, const std::function<void()> &mend,
                                  const QString &why)
    {
        StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0));
        // The log is made to refuse before the first record is written.
        refuse();
        const QString before = log();
        // Three records for three days: the first is refused and the user is told, the second is
        // refused without a second balloon, and the third, written after mend(), goes in behind
        // the two that waited.
        TheProgram->accounting()->WriteLogRecord(at(2026, 12, 8, 12, 0), 1000, 10);
        // Compared only while a file stands at the log's name; with a folder there, there is no
        // content to compare.
        if (QFileInfo(LogFileName).isFile()) {
            EXPECT_EQ(log(), before) << "a refused record left a piece behind";
        }
        EXPECT_EQ(Monitor::balloon().kind, Tray::NIIF_ERROR);
        EXPECT_EQ(Monitor::balloon().title, QStringLiteral("Protokoll nicht geschrieben"));
        EXPECT_TRUE(Monitor::balloon().text.contains(LogFileName)) << Monitor::balloon().text.toStdString();
        EXPECT_TRUE(Monitor::balloon().text.contains(why)) << Monitor::balloon().text.toStdString();

        const int told = Monitor::tray()->balloonCount();
        TheProgram->accounting()->WriteLogRecord(at(2026, 12, 9, 12, 0), 2000, 20);
        EXPECT_EQ(Monitor::tray()->balloonCount(), told) << "told again";

        mend();
        TheProgram->accounting()->WriteLogRecord(at(2026, 12, 10, 12, 0), 3000, 30);
        EXPECT_EQ(log(),
                  before +
                      record("08.12.2026 07:00:00", "09.12.2026 07:00:00", "08.12.2026 12:00:00", 1000, 10) +
                      record("09.12.2026 07:00:00", "10.12.2026 07:00:00", "09.12.2026 12:00:00", 2000, 20) +
                      record("10.12.2026 07:00:00", "11.12.2026 07:00:00", "10.12.2026 12:00:00", 3000, 30));
        // Once the records are written, nothing is left pending in the store.
        EXPECT_FALSE(Registry::instance().read(SettingsKey, "logpending").has_value());
    }
};

TEST_F(LogRefusalTest, LogFileIsAFolder)
{
    // A folder created at the log's path makes every append fail.
    ExpectRefusedRecordsWait([] { ASSERT_TRUE(QDir().mkpath(LogFileName)); },
                             [] { ASSERT_TRUE(QDir(LogFileName).removeRecursively()); },
                             QStringLiteral("Ordner"));
}

TEST_F(LogRefusalTest, LogFileOnAFullDisk)
{
    // A small file system mounted over the log's folder, in this test's own mount namespace only; room
    // for the programs' store beside the log, which the filler then fills up too.
    struct stat own = {};
    struct stat parent = {};
    const QByteArray parentNs = QByteArray("/proc/") + QByteArray::number(::getppid()) + "/ns/mnt";
    // The mount namespaces match when their ns links share an inode; a run without a namespace of
    // its own is skipped rather than mounting over the real folder.
    if (::stat("/proc/self/ns/mnt", &own) != 0 || ::stat(parentNs.constData(), &parent) != 0 ||
        own.st_ino == parent.st_ino)
        GTEST_SKIP() << "needs a mount namespace of its own (tests/netns-run.sh)";
    // absolutePath() of a name inside the folder gives the folder itself as an absolute path.
    const QString dir = QFileInfo(Paths::dataHome() + QStringLiteral("/ZEPA_Monitor/x")).absolutePath();
    ASSERT_TRUE(QDir().mkpath(dir));
    // A 256 KiB tmpfs over the folder, visible in this namespace only.
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=256k,mode=0755"), 0)
        << std::strerror(errno);
    struct Unmount
    {
        QByteArray path;
        // The lazy detach still works while something keeps a file under the mount open.
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(dir)};

    const QString filler = dir + QStringLiteral("/filler");
    ExpectRefusedRecordsWait(
        [&] {
            // Whole records up to just short of a page's end, then nothing free: the next record
            // fits only in part.
            const QByteArray one =
                record("07.12.2026 07:00:00", "08.12.2026 07:00:00", "none", 0, 0).toLatin1();
            QFile log(LogFileName);
            ASSERT_TRUE(log.open(QIODevice::Append));
            // 4096 / one.size() whole records end short of the first page's end; once the filler
            // has taken the rest, the next record fits only in part.
            log.write(one.repeated(4096 / one.size()));
            log.close();
            QFile fill(filler);
            ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
            // Writes 4 KiB blocks until a write comes up short or a flush fails, at which point
            // the file system is full.
            while (fill.write(QByteArray(4096, 'f')) == 4096 && fill.flush()) {
            }
        },
        [&] { ASSERT_TRUE(QFile::remove(filler)); }, QStringLiteral("voll"));
}

// This test's own mount namespace (tests/netns-run.sh), where it may mount what it likes.
bool ownMountNamespace()
{
    struct stat own = {};
    struct stat parent = {};
    const QByteArray parentNs = QByteArray("/proc/") + QByteArray::number(::getppid()) + "/ns/mnt";
    // Compares the inode of this process's mount namespace link with the parent's; a different
    // inode means a namespace of its own.
    return ::stat("/proc/self/ns/mnt", &own) == 0 && ::stat(parentNs.constData(), &parent) == 0 &&
           own.st_ino != parent.st_ino;
}

struct Unmount
{
    QByteArray path;
    ~Unmount() { undo(); }
    void undo()
    {
        // Lazily: the store may still hold the file open.
        if (!path.isEmpty())
            ::umount2(path.constData(), MNT_DETACH);
        // Clearing the path makes the destructor after undo(), and any second undo(), do nothing.
        path.clear();
    }
};

// The store refuses values for other reasons than a lock: every hand-over and every closing still
// finishes, the values wait, the user is told once, with no box, and the values reach the store once it
// takes them again.
class StoreRefusalTest : public TrafficTest
{
protected:
    // Each pass moves the clock on by a second and hands over 100,000 + i bytes down and 1,000 + i
    // up, keeping `down` and `up` equal to what the store must end with.
    void HandOvers(int count)
    {
        for (int i = 0; i < count; ++i) {
            now += 1 / 86400.0;
            TheProgram->accounting()->AddTraffic(100000 + i, 0);
            TheProgram->accounting()->AddTraffic(1000 + i, 1);
            down += 100000 + i;
            up += 1000 + i;
        }
    }

    // Waits up to two seconds for the balloon and checks its kind and text; five more hand-overs
    // and 600 ms must then add no balloon, and `messages` must stay empty.
    void ExpectToldOnce(const QStringList &parts)
    {
        EXPECT_TRUE(QTest::qWaitFor(
            [] { return Monitor::balloon().title == QStringLiteral("Einstellungen nicht gespeichert"); },
            2000));
        EXPECT_EQ(Monitor::balloon().kind, 3u);
        for (const QString &part : parts) {
            EXPECT_TRUE(Monitor::balloon().text.contains(part)) << Monitor::balloon().text.toStdString();
        }
        const int told = Monitor::tray()->balloonCount();
        HandOvers(5);
        QTest::qWait(600);
        EXPECT_EQ(Monitor::tray()->balloonCount(), told) << "told again";
        EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    }

    qint64 down = 0;
    qint64 up = 0;
};

TEST_F(StoreRefusalTest, FullDiskKeepsEveryValueAndTheClosingFinishes)
{
    if (!ownMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (tests/netns-run.sh)";
    // The store's folder under the config folder gets its own 256 KiB tmpfs before the forms open
    // the store in it.
    const QString dir = configDir() + QStringLiteral("/ZEPA_Monitor");
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
    Unmount unmount{QFile::encodeName(dir)};

    // 5000 bytes down and 500 up are stored, so the final check also covers the values from before
    // the start.
    down = 5000;
    up = 500;
    StartAt(at(2026, 12, 10, 12, 0), at(2026, 12, 10, 11, 0), down, up);
    TheProgram->session()->setLoggedInForTesting(true);
    // Three hand-overs reach the store before the disk fills.
    HandOvers(3);
    const QString filler = dir + QStringLiteral("/filler");
    {
        QFile fill(filler);
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        // Fills the tmpfs with 4 KiB blocks until a write comes up short or a flush fails.
        while (fill.write(QByteArray(4096, 'f')) == 4096 && fill.flush()) {
        }
    }
    HandOvers(20);
    // The hand-overs after the disk filled are left waiting.
    EXPECT_TRUE(Registry::instance().hasPending());
    // Nor does the file beside the store take them: the user must not end the program now.
    ExpectToldOnce({QStringLiteral("voll"), QStringLiteral("nur im Speicher")});
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 0), down) << "a read sees what waits";

    // The closing while the log file refuses records too: the day's record waits with the other values.
    const QString closedDay =
        record("10.12.2026 07:00:00", "11.12.2026 07:00:00",
               DateTime::toText(TheProgram->accounting()->LastTransfer()).toLatin1().constData(), down, up);
    // A folder at the log's path refuses the closing's record as well; closedDay above is that
    // record, with today's counts as they stood before the closing cleared them.
    ASSERT_TRUE(QDir().mkpath(LogFileName));
    const TDateTime closing = at(2026, 12, 11, 7, 1);
    now = closing;
    // Called as the alarm calls it; settle() then lets what it queued run.
    TheProgram->accounting()->AlarmAlarm(closing);
    settle();
    EXPECT_EQ(TheProgram->limits()->Downloaded(), 0);
    EXPECT_EQ(TheProgram->limits()->Uploaded(), 0);
    EXPECT_EQ(TheProgram->accounting()->LastTransfer(), closing);
    // Reads return the new day's zeros, even though they too only wait.
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), 0);
    EXPECT_EQ(ReadInt64Setting(Stored::Uploaded, -1), 0);
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), closing);
    const auto waiting = Registry::instance().read(SettingsKey, "logpending");
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(QString::fromLatin1(waiting->data), closedDay);
    // Closed once: the minute's later calls close nothing more.
    TheProgram->accounting()->AlarmAlarm(closing + 20 / 86400.0);
    settle();
    // A second call 20 seconds later in the same minute leaves the waiting record unchanged, so
    // the day is not closed twice.
    EXPECT_EQ(QString::fromLatin1(Registry::instance().read(SettingsKey, "logpending")->data), closedDay);

    // The new day counts from zero (the closing's re-login had no password and left the user logged out).
    TheProgram->session()->setLoggedInForTesting(true);
    down = 0;
    up = 0;
    // Four hand-overs on the new day, counted from zero.
    HandOvers(4);
    EXPECT_EQ(TheProgram->limits()->Downloaded(), down);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();

    // Space again: everything reaches the store.
    ASSERT_TRUE(QFile::remove(filler));
    // The filler's removal frees the space, and everything waiting reaches the store.
    EXPECT_TRUE(QTest::qWaitFor([] { return !Registry::instance().hasPending(); }, 5000));
    OtherConnection other(Registry::instance().path());
    EXPECT_EQ(other.number<qint64>("downloaded"), down);
    EXPECT_EQ(other.number<qint64>("uploaded"), up);
    EXPECT_EQ(other.number<double>("date"), TheProgram->accounting()->LastTransfer());
    // The log still refuses, so the closing's record lies in the store as `logpending`.
    EXPECT_EQ(QString::fromLatin1(other.value("logpending")), closedDay);
    DestroyForms();
}

TEST_F(StoreRefusalTest, ReadOnlyStoreFileIsReadAndWhatIsWrittenWaitsBesideIt)
{
    if (!ownMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (tests/netns-run.sh)";
    // Two runs: the store is made writable once while the program runs and once after it has
    // ended.
    for (const bool mendedWhileRunning : {true, false}) {
        SCOPED_TRACE(mendedWhileRunning ? "made writable while running" : "made writable after the exit");
        const TDateTime start = at(2026, 12, 10, 12, 0);
        now = start;
        down = 5000;
        up = 500;
        // Written before the store turns read-only, so the start has values to read.
        WriteInt64Setting(Stored::Downloaded, down);
        WriteInt64Setting(Stored::Uploaded, up);
        WriteDateSetting(Stored::LastTransfer, at(2026, 12, 10, 11, 0));
        const QString path = Registry::instance().path();
        const QString beside = path + QStringLiteral(".wartend");
        // Dropping the store object makes the next instance() open the file again once it is
        // read-only.
        Registry::resetForTesting();
        // The store file read-only, as a file system mounted read-only or a file without write permission
        // for its user; its folder still takes files.
        const QByteArray file = QFile::encodeName(path);
        // A bind mount of the file onto itself, then a read-only remount of that bind: only this
        // file turns read-only, while its folder still takes new files.
        ASSERT_EQ(::mount(file.constData(), file.constData(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        Unmount unmount{file};
        ASSERT_EQ(::mount(nullptr, file.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);

        createForms();
        TheProgram->setFormsReady();
        TheProgram->session()->setLoggedInForTesting(true);
        // The start still reads the counts from the read-only file.
        EXPECT_EQ(TheProgram->limits()->Downloaded(), down) << "the read-only store is read";
        HandOvers(10);
        // The balloon names the read-only file and the file beside it where the values wait.
        ExpectToldOnce({QStringLiteral("schreibgeschützt"), QStringLiteral("registry.db.wartend")});
        EXPECT_TRUE(QFile::exists(beside));
        const TDateTime last = TheProgram->accounting()->LastTransfer();

        if (mendedWhileRunning) {
            // Making the file writable again while running: the retries empty the file beside it.
            unmount.undo();
            EXPECT_TRUE(QTest::qWaitFor([] { return !Registry::instance().hasPending(); }, 5000));
            EXPECT_FALSE(QFile::exists(beside));
            DestroyForms();
        } else {
            // GoogleTest's internal stderr capture; on exit the program writes to stderr where the
            // values wait.
            testing::internal::CaptureStderr();
            DestroyForms();
            const QString told = QString::fromLocal8Bit(testing::internal::GetCapturedStderr());
            EXPECT_TRUE(told.contains(QStringLiteral("liegen in ") + beside)) << told.toStdString();
            // The store object is reset before the file turns writable, so the next instance() is
            // the start that finds the file beside it.
            Registry::resetForTesting();
            unmount.undo();
            Registry::instance(); // the next start
            EXPECT_FALSE(Registry::instance().hasPending());
            EXPECT_FALSE(QFile::exists(beside));
        }
        // Both runs end with the same values in the store.
        OtherConnection other(path);
        EXPECT_EQ(other.number<qint64>("downloaded"), down);
        EXPECT_EQ(other.number<qint64>("uploaded"), up);
        EXPECT_EQ(other.number<double>("date"), last);
        Registry::resetForTesting();
    }
}

TEST(CampusAdapter, TheCountingStaysWhereItsAddressStillIs)
{
    // The namespace's veth zc0 holds 10.0.1.23/16; its peer zc1 holds nothing.
    QByteArray device;
    QByteArray address;
    // FindCampusAdapter() reports the adapter with the campus address and fills in its device and
    // address.
    ASSERT_TRUE(FindCampusAdapter(&device, &address, nullptr));
    EXPECT_EQ(device, QByteArray("zc0"));
    EXPECT_EQ(address, QByteArray("10.0.1.23"));
    struct Case
    {
        const char *device;
        const char *address;
        bool held;
    };
    // Only the pair found above holds; the same device with another address, the peer device, and
    // loopback do not.
    const Case cases[] = {
        {"zc0", "10.0.1.23", true},
        {"zc0", "10.0.1.77", false},
        {"zc1", "10.0.1.23", false},
        {"lo", "127.0.0.1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CampusAdapterHolds(c.device, c.address), c.held) << c.device << " " << c.address;
}

} // namespace
