/*
 * Unit tests for the traffic monitor's accounting. They cover how megabytes are formatted, how the
 * daily history log is parsed and summed into days and months, the 07:00-to-07:00 accounting day
 * with its 07:01 closing, the limits with their balloons and limit actions, how flows are read
 * from captured Ethernet frames, the per-program shares and their store on disk, the forecast of
 * when a limit is reached, and the glance label. Most tests are tables of cases run through one
 * function, with each case's name or input streamed into the failure message. The AccountingRules
 * fixture deletes the log file and the program store and then builds a fresh bundle that wires the
 * session, limits, accounting, resolver and program use together. Its tests move time by assigning
 * the fixture's now before each call that reads the clock.
 */
#include "access/Session.h"
#include "settings/Store.h"
#include "support/Rules.h"
#include "support/Session.h"
#include "traffic/AccountingDay.h"
#include "traffic/FlowResolver.h"
#include "traffic/Flows.h"
#include "traffic/Forecast.h"
#include "traffic/History.h"
#include "traffic/Limits.h"
#include "traffic/ProgramUse.h"
#include "traffic/Upcapthread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <gtest/gtest.h>
#include <limits>
#include <malloc.h>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed memory back for a while: it tells what is in use itself (GCC
// ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The table pins the size bands. Below 10 MB the text has two decimals, below 100 MB one decimal,
// and above that whole megabytes. A value just under a band edge stays in the lower band even when
// it rounds up: 10485759 bytes is 9.999999 MB and prints as "10.00 MB", not "10.0 MB".
TEST(FormatMegabytes, PlacesByMagnitudeWithAPointInEveryLocale)
{
    // The German locale's decimal separator is a comma, so a point in every expected text proves
    // the formatting ignores the C library's locale. The assertion stops the test if the set-up
    // did not generate that locale.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the set-up generates de_DE.UTF-8";
    // Each pair is a byte count and its text. For example, 734003200 is 700 × 1048576 and lands in
    // the whole-megabyte band as "700 MB".
    const std::pair<qint64, const char *> cases[] = {
        {0, "0.00 MB"},
        {5242880, "5.00 MB"},
        {10485759, "10.00 MB"},
        {52428800, "50.0 MB"},
        {104857599, "100.0 MB"},
        {734003200, "700 MB"},
        {1048576LL * 1234, "1234 MB"},
        // Exact ties (0.125, 0.375, 10.25 and 700.5 MB) go to the even digit, as printf rounds them.
        {131072, "0.12 MB"},
        {393216, "0.38 MB"},
        {10747904, "10.2 MB"},
        {734527488, "700 MB"},
        // Just above a tie rounds up.
        {131073, "0.13 MB"},
        {734527489, "701 MB"},
    };
    // The byte count goes into the failure message, so a wrong case can be found without the
    // table's index.
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(FormatMegabytes(bytes).toStdString(), text) << bytes;
    // Restoring the "C" locale keeps the German separator out of the tests that run after this one
    // in the same process.
    std::setlocale(LC_ALL, "C");
}

} // namespace

// Found by argument-dependent lookup: gtest compares and prints the records.
namespace History {

// EXPECT_EQ on vectors of records needs this equality; it compares the date and both counts, which
// are all the fields the tests fill.
bool operator==(const DayRecord &a, const DayRecord &b)
{
    return a.day == b.day && a.downloaded == b.downloaded && a.uploaded == b.uploaded;
}

// Failure messages then show a record as, for example, "2007-09-04 1000/20" instead of raw bytes.
void PrintTo(const DayRecord &r, std::ostream *os)
{
    *os << r.day.toString(Qt::ISODate).toStdString() << " " << r.downloaded << "/" << r.uploaded;
}

} // namespace History

namespace {

using History::DayRecord;

// Builds one record exactly as the log holds it. There are four "Key = value" lines with the
// values starting in a common column, each ended by CRLF, and an empty line closes the record. The
// period and last-transfer times use the dd.MM.yyyy hh:mm:ss form.
QByteArray record(const char *from, const char *to, const char *last, const char *down, const char *up)
{
    return QByteArray("TimePeriod        = ") + from + " --- " + to + "\r\nLastTransfer      = " + last +
           "\r\nBytesDownloaded   = " + down + "\r\nBytesUploaded     = " + up + "\r\n\r\n";
}

// Fixes the last-transfer time for the cases where that field is not what is being tested.
QByteArray day(const char *from, const char *to, const char *down, const char *up)
{
    return record(from, to, "05.09.2007 12:00:00", down, up);
}

// Two consecutive accounting days. Sep5's download of 734003201 bytes is one byte over 700 MB
// (734003200), so it also serves as an over-limit day.
const QByteArray Sep4 = day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "1000", "20");
const QByteArray Sep5 = day("05.09.2007 07:00:00", "06.09.2007 07:00:00", "734003201", "5000");

// The parser returns the records it could read in file order and counts the others. It never stops
// at the first bad one, so records after damage are still shown.
TEST(HistoryLog, ReadsWholeRecordsAndCountsTheOthers)
{
    const DayRecord four{QDate(2007, 9, 4), 1000, 20};
    const DayRecord five{QDate(2007, 9, 5), 734003201, 5000};
    // One parser case: the file's bytes, the records expected in order, and how many unreadable
    // records the parser should count.
    struct Case
    {
        const char *what;
        QByteArray bytes;
        std::vector<DayRecord> records;
        int unreadable;
    };
    // A record is readable only when its last line ends with a line break. Sep5.chopped(4) removes
    // both CRLFs and leaves "5000" whole but unterminated, and chopped(6) also cuts "5000" to
    // "50"; both count as unreadable. chopped(2) still leaves "5000\r\n" and is read.
    // Sep4.left(70) ends inside the LastTransfer key: the half and nothing else is counted, and
    // the Sep5 glued to it is still read. Duplicate days are both returned, because merging them
    // is left to the day summary.
    const Case cases[] = {
        {"empty file", "", {}, 0},
        {"two records", Sep4 + Sep5, {four, five}, 0},
        {"no traffic: none",
         record("04.09.2007 07:00:00", "05.09.2007 07:00:00", "none", "0", "0"),
         {{QDate(2007, 9, 4), 0, 0}},
         0},
        {"lines ended by LF alone", QByteArray(Sep4).replace("\r\n", "\n"), {four}, 0},
        {"the same day twice", Sep4 + Sep4, {four, four}, 0},
        // The closing at 07:01 after traffic in the minute before names the new day for the old day's counts.
        {"last traffic at 07:00",
         record("05.09.2007 07:00:00", "06.09.2007 07:00:00", "05.09.2007 07:00:59", "1000", "20"),
         {four},
         0},
        {"last traffic at 07:01",
         record("04.09.2007 07:00:00", "05.09.2007 07:00:00", "04.09.2007 07:01:00", "1000", "20"),
         {four},
         0},
        {"last empty line missing", Sep4 + Sep5.chopped(2), {four, five}, 0},
        {"no empty line between records", Sep4.chopped(2) + Sep5, {four, five}, 0},
        // A crash in the middle of a record, and the next start appends after the half.
        {"half record, then a whole one", Sep4.left(70) + Sep5, {five}, 1},
        {"cut inside the last number", Sep4 + Sep5.chopped(6), {four}, 1},
        {"cut after the last number", Sep4 + Sep5.chopped(4), {four}, 1},
        {"garbage between records", Sep4 + "\x01\xff garbage\r\nmore\r\n\r\n" + Sep5, {four, five}, 1},
        {"negative count", day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "-1", "0"), {}, 1},
        {"count with a separator", day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "1.000", "0"), {}, 1},
        {"count with a sign", day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "+1", "0"), {}, 1},
        {"count with letters", day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "12abc", "0"), {}, 1},
        {"count that does not fit",
         day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "99999999999999999999", "0"),
         {},
         1},
        {"empty count", day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "1", ""), {}, 1},
        {"period not from 07:00", day("04.09.2007 06:00:00", "05.09.2007 06:00:00", "1", "1"), {}, 1},
        {"period of two days", day("04.09.2007 07:00:00", "06.09.2007 07:00:00", "1", "1"), {}, 1},
        {"no such date", day("31.02.2007 07:00:00", "01.03.2007 07:00:00", "1", "1"), {}, 1},
        {"last transfer no date",
         record("04.09.2007 07:00:00", "05.09.2007 07:00:00", "gestern", "1", "1"),
         {},
         1},
        {"a wrong key", QByteArray(Sep4).replace("BytesDownloaded", "BytesXownloaded"), {}, 1},
        {"a line too many", QByteArray(Sep4).insert(Sep4.size() - 2, "Extra = 1\r\n"), {}, 1},
    };
    // log.records is converted to a std::vector so it can be compared with the case's vector and
    // printed through PrintTo.
    for (const Case &c : cases) {
        const History::Log log = History::parseLog(c.bytes);
        EXPECT_EQ(std::vector<DayRecord>(log.records.begin(), log.records.end()), c.records) << c.what;
        EXPECT_EQ(log.unreadable, c.unreadable) << c.what;
    }
}

// Covers the three ways readLog can fail to give a full history, and the note shown for each.
TEST(HistoryLog, MissingFileAndFolderInsteadOfAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A file that does not exist is reported as Missing, and its note reads the same as for a log
    // that has not yet closed a day.
    const History::Log missing = History::readLog(dir.filePath(QStringLiteral("ZEPA_Monitor.log")));
    EXPECT_EQ(missing.state, History::LogState::Missing);
    EXPECT_EQ(History::note(missing), QStringLiteral("Im Protokoll steht noch kein abgeschlossener Tag."));

    // A folder with the log's name cannot be read as a file, so the state is Unreadable, no
    // records come back, and the note says only today is shown.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("ZEPA_Monitor.log")));
    const History::Log folder = History::readLog(dir.filePath(QStringLiteral("ZEPA_Monitor.log")));
    EXPECT_EQ(folder.state, History::LogState::Unreadable);
    EXPECT_TRUE(folder.records.isEmpty());
    EXPECT_EQ(History::note(folder),
              QStringLiteral("Das Protokoll ließ sich nicht lesen; hier steht nur der heutige Tag."));

    // Sep4 is read, the half of Sep4 spoils only itself so Sep5 after it is read, and the junk
    // block is a second unreadable record. That gives 2 records, and a note counting 2 lost
    // entries.
    QFile file(dir.filePath(QStringLiteral("other.log")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Sep4 + Sep4.left(70) + Sep5 + "junk\r\n\r\n");
    file.close();
    const History::Log damaged = History::readLog(file.fileName());
    EXPECT_EQ(damaged.records.size(), 2);
    EXPECT_EQ(History::note(damaged),
              QStringLiteral("2 Einträge im Protokoll waren nicht lesbar und fehlen hier."));
}

// days() gives one slot per accounting date in a window ending at today. Several records of one
// date are added together, and a date over a limit is marked.
TEST(HistoryDays, SumsEachDayAndMarksTheLimits)
{
    constexpr qint64 MB = 1048576;
    const QDate today(2026, 12, 12);
    // Two records of one day: the day closed at 07:01 and, after a restart, the catch-up's empty one.
    const QList<DayRecord> records = {
        {QDate(2026, 12, 10), 400 * MB, 100 * MB},
        {QDate(2026, 12, 10), 400 * MB, 0},
        {QDate(2026, 12, 11), 700 * MB, 351 * MB},
        {QDate(2026, 12, 11), 0, 0},
        {QDate(2026, 11, 11), 999 * MB, 0},
        {QDate(2026, 12, 13), 5, 5},
        {today, 3 * MB, 2 * MB},
    };
    // A window of 31 ending on 12 December starts on 12 November. The 11 November record falls
    // outside it, and the 13 December record lies after today and is not added to any slot: today
    // still shows only its own 3 MB.
    const QList<History::Slot> shown = History::days(records, today, 31);
    ASSERT_EQ(shown.size(), 31);
    EXPECT_EQ(shown.first().first, QDate(2026, 11, 12));
    EXPECT_EQ(shown.last().first, today);
    // The two 10 December records add up to 800 MB down and 100 MB up. 800 MB is over the 700 MB
    // download limit, and 100 MB is under the upload limit.
    const History::Slot &tenth = shown[shown.size() - 3];
    EXPECT_EQ(tenth.downloaded, 800 * MB);
    EXPECT_EQ(tenth.uploaded, 100 * MB);
    EXPECT_EQ(tenth.daysOverDownload, 1);
    EXPECT_EQ(tenth.daysOverUpload, 0);
    // 700 MB exactly is the limit, not over it, as the monitor's bar sees it.
    const History::Slot &eleventh = shown[shown.size() - 2];
    EXPECT_EQ(eleventh.daysOverDownload, 0);
    EXPECT_EQ(eleventh.daysOverUpload, 1);
    // 9 December has no record at all, so its slot has no data rather than zeros.
    EXPECT_FALSE(shown[shown.size() - 4].hasData);
    EXPECT_EQ(shown.last().downloaded, 3 * MB);

    // A day's figures are the date in dd.MM.yyyy, then each direction in the size bands of
    // FormatMegabytes. The over-limit mark is added only to the direction that was over.
    EXPECT_EQ(History::figures(tenth),
              QStringLiteral("10.12.2026\nDownload: 800 MB (über dem Limit)\nUpload: 100 MB"));
    // A slot without data gets the no-entry line instead of figures.
    EXPECT_EQ(History::figures(shown[shown.size() - 4]),
              QStringLiteral("09.12.2026\nKein Eintrag im Protokoll"));
    // Marking the slot live adds the "today, still running" note to the date. Its 3 MB is in the
    // two-decimal band.
    History::Slot live = shown.last();
    live.live = true;
    EXPECT_EQ(History::figures(live),
              QStringLiteral("12.12.2026 (heute, läuft noch)\nDownload: 3.00 MB\nUpload: 2.00 MB"));

    // Counts from a damaged file whose sum would not fit stay at the largest count.
    const qint64 huge = std::numeric_limits<qint64>::max() - 1;
    // huge + huge would overflow qint64. The sum stops at the largest value instead of wrapping
    // negative, while the small upload counts still add normally (1 + 1 = 2).
    const QList<History::Slot> big = History::days({{today, huge, 1}, {today, huge, 1}}, today, 1);
    EXPECT_EQ(big.first().downloaded, std::numeric_limits<qint64>::max());
    EXPECT_EQ(big.first().uploaded, 2);
}

// months() sums the records by the calendar month of their accounting date into a window of whole
// months ending with today's month.
TEST(HistoryMonths, SumsPerCalendarMonthAcrossTheYear)
{
    constexpr qint64 MB = 1048576;
    const QDate today(2027, 1, 2);
    const QList<DayRecord> records = {
        // The accounting day of 31 December runs into 1 January and counts for December.
        {QDate(2026, 12, 31), 800 * MB, 10 * MB},
        {QDate(2026, 12, 1), 100 * MB, 400 * MB},
        {QDate(2027, 1, 1), 1 * MB, 1 * MB},
        {today, 2 * MB, 0},
        {QDate(2026, 2, 1), 7 * MB, 0},
        // Older than the twelve months shown.
        {QDate(2026, 1, 31), 900 * MB, 0},
    };
    // Twelve months ending in January 2027 start in February 2026, so the 31 January 2026 record
    // is left out.
    const QList<History::Slot> shown = History::months(records, today, 12);
    ASSERT_EQ(shown.size(), 12);
    EXPECT_EQ(shown.first().first, QDate(2026, 2, 1));
    EXPECT_EQ(shown.first().downloaded, 7 * MB);
    // December holds 800 + 100 = 900 MB down and 10 + 400 = 410 MB up. The day with 800 MB is over
    // the download limit and the day with 400 MB is over the 350 MB upload limit, which gives one
    // overrun day each.
    const History::Slot &december = shown[10];
    EXPECT_EQ(december.first, QDate(2026, 12, 1));
    EXPECT_EQ(december.downloaded, 900 * MB);
    EXPECT_EQ(december.uploaded, 410 * MB);
    EXPECT_EQ(december.daysOverDownload, 1);
    EXPECT_EQ(december.daysOverUpload, 1);
    // January 2027 is the last slot, with 1 MB + 2 MB = 3 MB. November 2026, just before December,
    // has no records and shows as no data.
    EXPECT_EQ(shown[11].downloaded, 3 * MB);
    EXPECT_FALSE(shown[9].hasData);
    // A month's figures name the month in German, give the totals, and then count the days over
    // each limit, using the singular form for one day.
    EXPECT_EQ(History::figures(december), QStringLiteral("Dezember 2026\nDownload: 900 MB\nUpload: 410 MB\n"
                                                         "1 Tag über dem Download-Limit\n"
                                                         "1 Tag über dem Upload-Limit"));
    EXPECT_EQ(History::shortLabel(december), QStringLiteral("Dez 2026"));
}

// An accounting date is the calendar date of the most recent 07:00, so every time before 07:00,
// midnight included, belongs to the day before.
TEST(HistoryDays, TodayBeginsAtSevenOClock)
{
    // Builds a TDateTime for a day of September 2007 through the DateTime helpers used throughout
    // these tests.
    const auto at = [](int d, int h, int m, int s) {
        return DateTime::fromQDateTime(QDateTime(QDate(2007, 9, d), QTime(h, m, s)));
    };
    const std::pair<TDateTime, QDate> cases[] = {
        {at(5, 6, 59, 59), QDate(2007, 9, 4)},
        {at(5, 7, 0, 0), QDate(2007, 9, 5)},
        {at(5, 23, 59, 59), QDate(2007, 9, 5)},
        {at(6, 0, 0, 0), QDate(2007, 9, 5)},
    };
    for (const auto &[time, date] : cases)
        EXPECT_EQ(History::accountingDate(time), date) << DateTime::toText(time).toStdString();
}

} // namespace

namespace {

// The accounting day starts at 07:00, but the day before is closed at 07:01. That one minute lets
// traffic from just before 07:00 reach the counters before they are written.
TEST(AccountingDay, TheDayRunsFromSevenToSevenAndClosesAtSevenOhOne)
{
    const auto at = [](int day, int hour, int minute, int second = 0) {
        return DateTime::fromQDateTime(QDateTime(QDate(2026, 12, day), QTime(hour, minute, second)));
    };
    // t is the moment tested, start its expected period start. pastClosing means 07:01 or later on
    // the same calendar date. closingMinute means inside 07:01:00 to 07:01:59.
    struct Case
    {
        TDateTime t;
        TDateTime start;
        bool pastClosing;
        bool closingMinute;
    };
    // 07:00:59 is already in the new period but not yet past the closing. Midnight on the 12th is
    // still in the period of the 11th, and its pastClosing is false because the flag restarts with
    // the calendar date.
    const Case cases[] = {
        {at(11, 6, 59, 59), at(10, 7, 0), false, false}, {at(11, 7, 0), at(11, 7, 0), false, false},
        {at(11, 7, 0, 59), at(11, 7, 0), false, false},  {at(11, 7, 1), at(11, 7, 0), true, true},
        {at(11, 7, 1, 59), at(11, 7, 0), true, true},    {at(11, 7, 2), at(11, 7, 0), true, false},
        {at(11, 23, 59), at(11, 7, 0), true, false},     {at(12, 0, 0), at(11, 7, 0), false, false},
    };
    for (const Case &c : cases) {
        const QString when = DateTime::toText(c.t);
        // TDateTime counts days as a floating value, as the tests' own arithmetic shows (one
        // minute is 1.0 / 1440), so period starts are compared as doubles.
        EXPECT_DOUBLE_EQ(AccountingDay::periodStart(c.t), c.start) << when.toStdString();
        EXPECT_EQ(AccountingDay::pastClosingTime(c.t), c.pastClosing) << when.toStdString();
        EXPECT_EQ(AccountingDay::isClosingMinute(c.t), c.closingMinute) << when.toStdString();
    }
    // Friday noon to Monday 06:30 crosses the closings of Saturday and Sunday; the one at 07:01 is ahead.
    EXPECT_EQ(AccountingDay::daysBetween(at(11, 12, 0), at(14, 6, 30)), 2);
    // daysBetween counts the 07:00 period starts that were passed. Monday 07:00 is the third one,
    // Saturday's and Sunday's being the first two, even though Monday's 07:01 closing is still a
    // minute ahead.
    EXPECT_EQ(AccountingDay::daysBetween(at(11, 12, 0), at(14, 7, 0)), 3);
    // A later first argument gives 0, not a negative count. This is what keeps a clock set back
    // from closing any day.
    EXPECT_EQ(AccountingDay::daysBetween(at(14, 7, 0), at(11, 12, 0)), 0);
    // At Monday 06:30 Monday's closing has not come yet, so the last closing was Sunday at 07:01.
    EXPECT_DOUBLE_EQ(AccountingDay::lastClosingTime(at(14, 6, 30)), at(13, 7, 1));
}

// The accounting and the limits as the monitor connects them, with the balloons and countdowns they ask
// for; fresh() starts over with new services and no log file.
class AccountingRules : public RulesTest
{
protected:
    // Members are built in declaration order. The session comes before limits, and limits and
    // session come before accounting, which takes pointers to both; the resolver comes before
    // programs. Reordering them would hand out pointers to objects not yet constructed.
    struct Services
    {
        FakeOptions options;
        CampusSession session;
        Limits limits{&session};
        Accounting accounting{&limits, &session};
        FlowResolver resolver;
        ProgramUse programs{&resolver};
        QStringList balloons;
        QList<quint32> countdowns;

        // Gives the session its fake options, attaches the program use to the accounting, and
        // opens the program store beside the log file. Then it records every balloon title from
        // limits and session and every countdown mode the limits request.
        Services()
        {
            session.setOptions(&options);
            accounting.setProgramUse(&programs);
            programs.open(sharesPath());
            QObject::connect(&limits, &Limits::balloon,
                             [this](int, const QString &title) { balloons << title; });
            QObject::connect(&session, &CampusSession::balloon,
                             [this](int, const QString &title) { balloons << title; });
            QObject::connect(&limits, &Limits::countdownRequested,
                             [this](quint32 mode) { countdowns << mode; });
        }
    };

    // The base set-up runs first, because fresh() builds services that read the settings it
    // prepares.
    void SetUp() override
    {
        RulesTest::SetUp();
        fresh();
    }

    // The files are removed before the new services are built, so the new ProgramUse opens an
    // empty store and no day is found in the log.
    void fresh()
    {
        QFile::remove(LogFileName);
        QFile::remove(sharesPath());
        r = std::make_unique<Services>();
    }

    // As after a start at noon, today's closing behind.
    void startedAtNoon()
    {
        now = at(2026, 12, 11, 12, 0);
        r->accounting.setLastTransferForTesting(now);
        r->accounting.CatchUpDays();
    }

    // The program store lives in the same folder as the log file, so fresh() can remove both.
    static QString sharesPath()
    {
        return QFileInfo(LogFileName).absolutePath() + QStringLiteral("/programs.db");
    }

    // The downloaded bytes of each record in the log file.
    static QList<qint64> recordedDownloads()
    {
        QFile log(LogFileName);
        QList<qint64> bytes;
        if (!log.open(QIODevice::ReadOnly))
            return bytes;
        for (const QByteArray &line : log.readAll().split('\n'))
            if (line.startsWith("BytesDownloaded"))
                bytes << line.mid(line.indexOf('=') + 1).trimmed().toLongLong();
        return bytes;
    }

    // Held by pointer so a test can reset it to simulate the program's exit and build it again to
    // simulate a restart.
    std::unique_ptr<Services> r;
};

// Each case starts fresh, puts 600 MB on the download counter at the time of the last traffic, and
// fires the alarm at another time. It then checks which day records the log gained, whether the
// counter started again, and that a second alarm one minute later writes nothing more.
TEST_F(AccountingRules, ClosingWritesTheDaysPassedOnceAndStartsTheCountersAgain)
{
    constexpr qint64 MB = 1048576;
    struct Case
    {
        const char *what;
        TDateTime lastTraffic;
        TDateTime alarm;
        QList<qint64> records;
    };
    // Sleeping from Friday noon until Monday 06:30 passes two period starts. Friday is written
    // with its 600 MB and Saturday with 0, and Sunday's day is still running. A clock set back to
    // the 10th writes nothing and keeps the 600 MB.
    const Case cases[] = {
        {"traffic in the minute before the closing",
         at(2026, 12, 11, 7, 0, 30),
         at(2026, 12, 11, 7, 1),
         {600 * MB}},
        {"07:01", at(2026, 12, 10, 12, 0), at(2026, 12, 11, 7, 1), {600 * MB}},
        {"before the closing", at(2026, 12, 11, 1, 0), at(2026, 12, 11, 6, 58), {}},
        {"a wake before 07:01 after sleeping through two closings",
         at(2026, 12, 11, 12, 0),
         at(2026, 12, 14, 6, 30),
         {600 * MB, 0}},
        {"a clock set back", at(2026, 12, 11, 12, 0), at(2026, 12, 10, 9, 0), {}},
    };
    for (const Case &c : cases) {
        fresh();
        now = c.lastTraffic;
        r->accounting.setLastTransferForTesting(c.lastTraffic);
        // Passing false sets the count without balloons, so only the closing's effects are
        // checked.
        r->limits.SetDownloaded(false, 600 * MB);
        now = c.alarm;
        r->accounting.AlarmAlarm(c.alarm);
        EXPECT_EQ(recordedDownloads(), c.records) << c.what;
        // The counter starts again only when a day was written; in the cases that write nothing it
        // keeps its 600 MB.
        EXPECT_EQ(r->limits.Downloaded(), c.records.isEmpty() ? 600 * MB : 0) << c.what;
        // The same morning does not close twice.
        now = c.alarm + 1.0 / 1440;
        r->accounting.AlarmAlarm(now);
        EXPECT_EQ(recordedDownloads(), c.records) << c.what;
    }
}

// The stored counter of 123 bytes belongs to 9 December, the day of the last transfer. Starting at
// noon on 11 December writes 9 December with 123 and 10 December with 0, and then starts today's
// counter at zero.
TEST_F(AccountingRules, StartCatchesUpTheDaysTheProgramDidNotRun)
{
    WriteInt64Setting(Stored::Downloaded, 123);
    WriteDateSetting(Stored::LastTransfer, at(2026, 12, 9, 20, 0));
    now = at(2026, 12, 11, 12, 0);
    r->accounting.startDay();
    EXPECT_EQ(recordedDownloads(), QList<qint64>({123, 0}));
    EXPECT_EQ(r->limits.Downloaded(), 0);
    // Today's 07:01 is behind the start: the alarm does not close the day just begun.
    r->accounting.AlarmAlarm(now);
    EXPECT_EQ(recordedDownloads().size(), 2);
}

// Traffic before login adds nothing to the counters. After login both directions count, the stored
// setting follows the download counter, and counting leaves the session's timers as they were.
TEST_F(AccountingRules, TrafficCountsOnlyWhileLoggedInAndKeepsTheWatchesWaiting)
{
    now = at(2026, 12, 11, 12, 0);
    r->accounting.setLastTransferForTesting(now);
    // As at a start: today's closing is behind.
    r->accounting.CatchUpDays();
    r->accounting.AddTraffic(1000, 0);
    EXPECT_EQ(r->limits.Downloaded(), 0);
    r->session.setLoggedInForTesting(true);
    // The ten-minute keep-alive is started by hand, so the test can see that adding traffic leaves
    // it running.
    r->session.keepAliveTimerForTesting()->start(600000);
    r->accounting.AddTraffic(1000, 0);
    // Direction 1 is upload, and the 500 bytes go to Uploaded only.
    r->accounting.AddTraffic(500, 1);
    EXPECT_EQ(r->limits.Downloaded(), 1000);
    EXPECT_EQ(r->limits.Uploaded(), 500);
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), 1000);
    EXPECT_TRUE(r->session.keepAliveTimer()->isActive());
    EXPECT_FALSE(r->session.disconnectedTimer()->isActive()) << "a stopped watch stays stopped";
}

// Each step sets one counter and checks the resulting state and the balloons that step produced. A
// mark is crossed only by a count above it, and a balloon comes only on the step that moves the
// state up.
TEST_F(AccountingRules, WarningAndLimitBalloonsComeOncePerDayPastTheirMarks)
{
    constexpr qint64 MB = 1048576;
    const qint64 warnDown = qint64(Limits::DownloadWarnMB) * MB;
    const qint64 limitDown = qint64(Limits::DownloadLimitMB) * MB;
    const qint64 warnUp = qint64(Limits::UploadWarnMB) * MB;
    const qint64 limitUp = qint64(Limits::UploadLimitMB) * MB;
    // The balloons' words, with the figures the marks give.
    const auto mb = [](double value) { return QString::number(value, 'f', 0); };
    const QString warnedDown =
        QStringLiteral("Vorsicht mit dem Download!: Sie können nur noch %1MB gefahrlos downloaden!")
            .arg(mb(Limits::DownloadLimitMB - Limits::DownloadWarnMB));
    const QString overDown =
        QStringLiteral("Downloadlimit überschritten!: Sie haben mehr als %1MB gedownloaded!")
            .arg(mb(Limits::DownloadLimitMB));
    const QString warnedUp =
        QStringLiteral("Vorsicht mit dem Upload!: Sie können nur noch %1MB gefahrlos uploaden!")
            .arg(mb(Limits::UploadLimitMB - Limits::UploadWarnMB));
    const QString overUp = QStringLiteral("Uploadlimit überschritten!: Sie haben mehr als %1MB geuploaded!")
                               .arg(mb(Limits::UploadLimitMB));
    // direction 0 is download and 1 is upload. warn says whether the step may announce.
    // newBalloons are the full "title: text" strings expected from that step alone.
    struct Step
    {
        int direction;
        qint64 bytes;
        bool warn;
        LimitState state;
        QStringList newBalloons;
    };
    // Exactly warnDown stays Normal and one byte more warns. Exactly limitDown stays Warned and
    // one byte more is Over. Setting 0 without announcing returns to Normal, so the next warning
    // comes again. Setting the upload over its limit without announcing gives Over silently, which
    // is how a start restores the state.
    const Step steps[] = {
        {0, warnDown, true, LimitState::Normal, {}},
        {0, warnDown + 1, true, LimitState::Warned, {warnedDown}},
        {0, limitDown - 10 * MB, true, LimitState::Warned, {}},
        {0, limitDown, true, LimitState::Warned, {}},
        {0, limitDown + 1, true, LimitState::Over, {overDown}},
        {0, limitDown + 100 * MB, true, LimitState::Over, {}},
        {1, warnUp + 1, true, LimitState::Warned, {warnedUp}},
        {1, limitUp + 1, true, LimitState::Over, {overUp}},
        // The closing starts the day again: the next day warns again.
        {0, 0, false, LimitState::Normal, {}},
        {0, warnDown + MB, true, LimitState::Warned, {warnedDown}},
        // At start the state is set, but nothing is announced.
        {1, 0, false, LimitState::Normal, {}},
        {1, limitUp + MB, false, LimitState::Over, {}},
    };
    QStringList texts;
    // The fixture's own connection keeps only titles; this one keeps title and text, so the texts'
    // figures are checked too.
    QObject::connect(&r->limits, &Limits::balloon, [&texts](int, const QString &title, const QString &text) {
        texts << title + ": " + text;
    });
    for (const Step &s : steps) {
        texts.clear();
        if (s.direction == 0)
            r->limits.SetDownloaded(s.warn, s.bytes);
        else
            r->limits.SetUploaded(s.warn, s.bytes);
        EXPECT_EQ(s.direction == 0 ? r->limits.downloadState() : r->limits.uploadState(), s.state) << s.bytes;
        EXPECT_EQ(texts, s.newBalloons) << s.bytes;
    }
    // The bar runs from 0 to 10000 across the limit. Half the limit gives 5000, and anything past
    // the limit stays at 10000.
    EXPECT_EQ(Limits::barPosition(limitDown / 2, Limits::DownloadLimitMB), 5000);
    EXPECT_EQ(Limits::barPosition(limitDown + 200 * MB, Limits::DownloadLimitMB), 10000);
}

// For each limit action this checks what happens when the download passes its limit during a
// running access. The action waits until the access ends, a logout is tried only when logged in
// and the action asks for one, and the restart or shutdown countdown comes after that.
TEST_F(AccountingRules, LimitActionFollowsTheChoiceAndWaitsForARunningAccess)
{
    constexpr qint64 MB = 1048576;
    // countdowns is the list of modes the limits should request (Restart's case expects 2 and
    // Shutdown's 8). logoutTried says whether a logout request should be sent.
    struct Case
    {
        LimitAction action;
        bool loggedIn;
        QList<quint32> countdowns;
        bool logoutTried;
    };
    const Case cases[] = {
        {LimitAction::Nothing, true, {}, false},    {LimitAction::Logout, true, {}, true},
        {LimitAction::Logout, false, {}, false},    {LimitAction::Restart, false, {2}, false},
        {LimitAction::Shutdown, false, {8}, false}, {LimitAction::Shutdown, true, {8}, true},
    };
    for (const Case &c : cases) {
        fresh();
        r->limits.setLimitAction(c.action);
        r->session.setLoggedInForTesting(c.loggedIn);
        // The keep-alive runs, so its stop can show that a logout went ahead.
        r->session.keepAliveTimerForTesting()->start(600000);
        // The access that runs when the limit is passed holds the action back until it ends.
        ASSERT_TRUE(r->session.beginAccess());
        QStringList steps;
        QObject::connect(&r->session, &CampusSession::stepped,
                         [&steps](const QString &step) { steps << step; });
        // 701 MB is one megabyte over the 700 MB limit. While the access runs, no countdown is
        // requested.
        r->limits.SetDownloaded(true, 701 * MB);
        EXPECT_TRUE(r->countdowns.isEmpty());
        // Ending the access and then running the session's end-of-access step is what lets the
        // held-back action go ahead.
        r->session.endAccess();
        SessionSteps::accessEnded(r->session);
        // The logout begins only after the running access has ended.
        const QStringList expected = c.logoutTried ? QStringList{"access end", "logout post", "access end"}
                                                   : QStringList{"access end"};
        EXPECT_EQ(steps, expected) << int(c.action);
        // The countdown comes after the logout has had its answer.
        EXPECT_EQ(r->countdowns, c.countdowns) << int(c.action);
        // The login server is out of reach here: a tried logout ends in its error balloon.
        EXPECT_EQ(r->balloons.count(QStringLiteral("Logout Fehler")), c.logoutTried ? 1 : 0) << int(c.action);
        // Only a tried logout stops the keep-alive. Every other case leaves it running, even a
        // shutdown countdown when logged out.
        EXPECT_EQ(r->session.keepAliveTimer()->isActive(), !c.logoutTried) << int(c.action);
    }
}

} // namespace

namespace {

// An Ethernet frame with an IPv4 header (20 bytes, or 24 with options) and the ports after it.
QByteArray frame(quint8 protocol, const char *source, const char *destination, quint16 sourcePort,
                 quint16 destinationPort, bool vlan = false, int optionWords = 0, quint16 fragment = 0)
{
    // Twelve bytes stand for the destination and source MAC addresses; readFlow does not look at
    // their values.
    QByteArray f(12, '\x02');
    // An 802.1Q tag is 0x8100 plus a two-byte tag, and it moves everything after it 4 bytes
    // further.
    if (vlan)
        f += QByteArray("\x81\x00\x00\x05", 4);
    // EtherType 0x0800 marks an IPv4 payload.
    f += QByteArray("\x08\x00", 2);
    QByteArray ip(20 + 4 * optionWords, '\0');
    // The version 4 goes in the high nibble, the header length in 32-bit words in the low one: 5
    // words is 20 bytes, and one option word makes 6 words, 24 bytes.
    ip[0] = char(0x40 | (5 + optionWords));
    // Bytes 6 and 7 carry the flags and fragment offset. A non-zero offset such as 0x00b9 makes
    // this a later fragment, which carries no transport header.
    ip[6] = char(fragment >> 8);
    ip[7] = char(fragment & 0xff);
    ip[9] = char(protocol);
    // Writes the dotted address's four octets in order from the given offset: 12 for the source,
    // 16 for the destination.
    const auto put = [&ip](int at, const char *address) {
        const QStringList parts = QString::fromLatin1(address).split(u'.');
        for (int i = 0; i < 4; ++i)
            ip[at + i] = char(parts[i].toInt());
    };
    put(12, source);
    put(16, destination);
    f += ip;
    // Source port, then destination port, each high byte first, directly after the IP header.
    for (quint16 port : {sourcePort, destinationPort})
        f += QByteArray(1, char(port >> 8)) + QByteArray(1, char(port & 0xff));
    // Padding stands for the rest of the packet. The snapshot length passed to readFlow decides
    // how much of it counts as captured.
    return f + QByteArray(100, 'x');
}

// The octets are copied in memory order, so the result holds the address as the packet bytes do,
// not as a host-order number.
quint32 address(const char *dotted)
{
    const QStringList parts = QString::fromLatin1(dotted).split(u'.');
    const unsigned char octets[4] = {uchar(parts[0].toInt()), uchar(parts[1].toInt()),
                                     uchar(parts[2].toInt()), uchar(parts[3].toInt())};
    quint32 raw;
    memcpy(&raw, octets, 4);
    return raw;
}

// A key seen from this computer's side: the local address is fixed, and by default the remote end
// is the address and port used by the download frames.
FlowKey flow(quint8 protocol, quint16 localPort, const char *remote = "203.0.113.20",
             quint16 remotePort = 5001)
{
    return {address("10.0.1.23"), address(remote), localPort, remotePort, protocol};
}

} // namespace

// readFlow reads the IPv4 addresses, ports and protocol out of a captured frame. Direction decides
// which end is local, and the snapshot decides how much of the frame can be trusted.
TEST(Flows, EachFrameNamesItsLocalAndRemoteEnd)
{
    struct Case
    {
        const char *what;
        QByteArray frame;
        int snapshot; // bytes of the frame the capture kept
        int direction;
        bool readable;
        FlowKey key;
    };
    // Ethernet (14) + IPv4 (20) + ports (4) = 38 bytes. A VLAN tag or one option word makes it 42.
    const FlowKey download = flow(6, 40000);
    // In a download the local end is the destination and in an upload the source, so both
    // directions give the same local port 40000. When the ports lie past the snapshot, in a later
    // fragment or with ICMP, the frame is still read with both ports 0. A snapshot of 33 ends
    // before the 34th byte where the IP header ends. An IHL of 4 words (16 bytes) is too short for
    // IPv4. Neither of these is read, and neither is a frame that is not IPv4.
    const Case cases[] = {
        {"a download", frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000), 38, 0, true, download},
        {"an upload", frame(17, "10.0.1.23", "203.0.113.20", 40000, 5001), 38, 1, true, flow(17, 40000)},
        {"behind a VLAN tag", frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000, true), 42, 0, true,
         download},
        {"with IP options", frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000, false, 1), 42, 0, true,
         download},
        {"IP options past the snapshot: no ports",
         frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000, false, 1), 38, 0, true,
         flow(6, 0, "203.0.113.20", 0)},
        {"a later fragment carries no ports",
         frame(17, "203.0.113.20", "10.0.1.23", 5001, 40000, false, 0, 0x00b9), 38, 0, true,
         flow(17, 0, "203.0.113.20", 0)},
        {"ICMP has no ports", frame(1, "203.0.113.20", "10.0.1.23", 0, 0), 38, 0, true,
         flow(1, 0, "203.0.113.20", 0)},
        {"the snapshot ends inside the IP header",
         frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000),
         33,
         0,
         false,
         {}},
        {"no IPv4",
         frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000).replace(12, 2, "\x86\xdd"),
         38,
         0,
         false,
         {}},
        {"an IP header length below 20",
         frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000).replace(14, 1, "\x44"),
         38,
         0,
         false,
         {}},
    };
    for (const Case &c : cases) {
        FlowKey key;
        // A protocol of 99 is set before each call, so a key left unchanged by a failed read would
        // not equal the empty key the unreadable cases expect.
        key.protocol = 99;
        // The third argument is the capture's link type: 1 is read here, and the check at the end
        // shows that 113 is refused.
        EXPECT_EQ(readFlow(reinterpret_cast<const unsigned char *>(c.frame.constData()), quint32(c.snapshot),
                           1, c.direction, &key),
                  c.readable)
            << c.what;
        // FlowKey has no printer for gtest, so the comparison is wrapped in EXPECT_TRUE.
        EXPECT_TRUE(key == c.key) << c.what;
    }
    FlowKey key;
    const QByteArray tcp = frame(6, "203.0.113.20", "10.0.1.23", 5001, 40000);
    EXPECT_FALSE(readFlow(reinterpret_cast<const unsigned char *>(tcp.constData()), 38, 113, 0, &key))
        << "only Ethernet frames are read";
}

// Adding the same flow again adds its bytes to the entry already there. takeInto empties the table
// into a batch with one entry per flow, and no byte is lost between adding and taking.
TEST(Flows, TheTableKeepsEveryByteOfAHandOverWithItsFlow)
{
    FlowTable table;
    bool added = false;
    quint64 sum = 0;
    // Ports cycle through 40000 to 40006, so 3 × Capacity adds fall on seven flows, and only the
    // first add of each reports a new entry.
    for (int i = 0; i < 3 * FlowTable::Capacity; ++i) {
        const quint32 bytes = 1000 + quint32(i);
        sum += bytes;
        ASSERT_TRUE(table.add(flow(6, quint16(40000 + i % 7)), bytes, &added));
        EXPECT_EQ(added, i < 7);
    }
    FlowBatch batch;
    table.takeInto(&batch);
    ASSERT_EQ(batch.size(), 7u);
    quint64 taken = 0;
    for (const FlowBytes &f : batch)
        taken += f.bytes;
    EXPECT_EQ(taken, sum);
    EXPECT_TRUE(table.empty());
    // Capacity distinct flows fill the table. A new flow is then refused, so the caller must hand
    // over first, while a flow already held keeps adding.
    for (int i = 0; i < FlowTable::Capacity; ++i)
        ASSERT_TRUE(table.add(flow(17, quint16(i)), 1, &added));
    EXPECT_FALSE(table.add(flow(17, 60000), 1, &added)) << "a full table asks for the hand-over first";
    EXPECT_TRUE(table.add(flow(17, 3), 1, &added)) << "a flow it holds still adds";
}

namespace {

using Shares = QList<std::tuple<QString, qint64, qint64>>;

// Turns the shares into plain tuples that gtest can compare and print.
Shares plain(const QList<ProgramShare> &shares)
{
    Shares list;
    for (const ProgramShare &share : shares)
        list.append({share.program, share.downloaded, share.uploaded});
    return list;
}

} // namespace

// Shares name the bytes of flows whose program is known. The difference between the counters and
// the named bytes is reported as unknown, so the shares always add up to the counters.
TEST_F(AccountingRules, ProgramsShareTheCountsAndTheUnknownRestMakesThemExact)
{
    startedAtNoon();
    const FlowKey curl = flow(6, 40001), iperf = flow(6, 40002), ping = flow(1, 0), gone = flow(17, 40003);
    emit r->resolver.resolved(curl, QStringLiteral("curl"));
    // While logged out the counters do not move, and the flows' bytes are not given to any program
    // either.
    r->accounting.AddTraffic(2000, 0, {{curl, 1000}, {ping, 1000}});
    EXPECT_EQ(plain(r->programs.current(r->limits.Downloaded(), r->limits.Uploaded())), Shares({}))
        << "logged out";

    r->session.setLoggedInForTesting(true);
    // 6000 bytes down split as curl 1000, the third key 3000, ICMP 500 and the fourth key 1500.
    // Then 700 bytes up split as 200 and 500.
    r->accounting.AddTraffic(6000, 0, {{curl, 1000}, {iperf, 3000}, {ping, 500}, {gone, 1500}});
    r->accounting.AddTraffic(700, 1, {{curl, 200}, {iperf, 500}});
    // A name that comes after the bytes takes them; a flow whose socket went stays unknown.
    emit r->resolver.resolved(iperf, QStringLiteral("iperf3"));
    emit r->resolver.resolved(gone, FlowResolver::unknownName());
    // The unnamed third key gets 3000 + 1000 = 4000 down and 500 up. ICMP's 500 and the
    // unknown-named 1500 make 2000 unknown. The counter is 6000 + 1000 = 7000, so the shares add
    // up exactly. The list is ordered by the bytes downloaded.
    r->accounting.AddTraffic(1000, 0, {{iperf, 1000}});
    const Shares expected = {{"iperf3", 4000, 500}, {"Unbekannt", 2000, 0}, {"curl", 1000, 200}};
    EXPECT_EQ(plain(r->programs.current(r->limits.Downloaded(), r->limits.Uploaded())), expected);
    EXPECT_EQ(r->limits.Downloaded(), 7000);

    // A megabyte of shares goes to the store at once: a program that ends without a word loses less of
    // them than its capture's ring holds, and what it loses only becomes unknown.
    constexpr quint32 MB = 1048576;
    // Crossing a megabyte writes all shares to the store, as a second ProgramUse opened on the
    // same file shows. The remainder of 7000 + MB − (1000 + MB) − 4000 = 2000 stays unknown.
    r->accounting.AddTraffic(MB, 0, {{curl, MB}});
    const Shares crashed = {{"curl", 1000 + MB, 200}, {"iperf3", 4000, 500}, {"Unbekannt", 2000, 0}};
    {
        ProgramUse restarted(nullptr);
        ASSERT_TRUE(restarted.open(sharesPath()));
        EXPECT_EQ(plain(restarted.current(r->limits.Downloaded(), r->limits.Uploaded())), crashed);
    }
    // The rest at the latest at the exit.
    r->accounting.AddTraffic(500, 0, {{iperf, 500}});
    const qint64 downloaded = r->limits.Downloaded();
    // Destroying the services writes the last 500 bytes that had not reached the store. The
    // reopened store then has 4000 + 500 = 4500 for that program.
    r.reset();
    ProgramUse restarted(nullptr);
    ASSERT_TRUE(restarted.open(sharesPath()));
    EXPECT_EQ(plain(restarted.current(downloaded, 700)),
              Shares({{"curl", 1000 + MB, 200}, {"iperf3", 4500, 500}, {"Unbekannt", 2000, 0}}));
}

// The closing moves the running shares to the day just closed and to its month, with unknown again
// being the remainder of each slot's totals. The store keeps days for a month and months for a
// year.
TEST_F(AccountingRules, TheClosingGivesTheSharesToItsDayAndMonthForAMonthAndAYear)
{
    startedAtNoon();
    r->session.setLoggedInForTesting(true);
    const FlowKey curl = flow(6, 40001);
    emit r->resolver.resolved(curl, QStringLiteral("curl"));
    r->accounting.AddTraffic(5000, 0, {{curl, 4000}});
    now = at(2026, 12, 12, 7, 1);
    r->accounting.AlarmAlarm(now);
    // The closing's re-login, which this test does not answer, ended the session.
    r->session.setLoggedInForTesting(true);
    r->accounting.AddTraffic(300, 1, {{curl, 300}});

    // The slot for the closed 11 December with its 5000 bytes. A copy with month set and marked
    // live stands for December so far plus today's running upload of 300.
    History::Slot day;
    day.first = QDate(2026, 12, 11);
    day.downloaded = 5000;
    History::Slot month = day;
    month.first = QDate(2026, 12, 1);
    month.month = true;
    month.live = true;
    month.uploaded = 300;
    const Shares closed = {{"curl", 4000, 0}, {"Unbekannt", 1000, 0}};
    EXPECT_EQ(plain(r->programs.shares(day)), closed);
    EXPECT_EQ(plain(r->programs.shares(month)), Shares({{"curl", 4000, 300}, {"Unbekannt", 1000, 0}}))
        << "the month so far and today's running counters";
    // After the closing only the 300 bytes up since then are running; the 4000 down belong to 11
    // December.
    EXPECT_EQ(plain(r->programs.current(0, 300)), Shares({{"curl", 0, 300}}));
    ProgramUse restarted(nullptr);
    ASSERT_TRUE(restarted.open(sharesPath()));
    EXPECT_EQ(plain(restarted.shares(day)), closed);

    // Days are kept for a month and months for a year, as the history shows them, in the store too.
    const Shares unknownDay = {{"Unbekannt", 5000, 0}};
    const Shares unknownMonth = {{"Unbekannt", 5000, 300}};
    month.live = false;
    // Each step closes a later date and checks the same two slots. The December slot, no longer
    // live, still totals 300 up, but after the first closing the named upload share belongs to
    // January's day, so the 300 shows as unknown. A year after December 2026 its month is dropped
    // and everything is unknown.
    const struct
    {
        QDate closing;
        Shares day, month;
    } steps[] = {
        // Today's upload goes to the day and month it is closed as.
        {QDate(2027, 1, 11), closed, {{"curl", 4000, 0}, {"Unbekannt", 1000, 300}}},
        {QDate(2027, 1, 12), unknownDay, {{"curl", 4000, 0}, {"Unbekannt", 1000, 300}}},
        {QDate(2027, 11, 30), unknownDay, {{"curl", 4000, 0}, {"Unbekannt", 1000, 300}}},
        {QDate(2027, 12, 1), unknownDay, unknownMonth},
    };
    for (const auto &step : steps) {
        r->programs.closeDay(step.closing);
        ProgramUse reopened(nullptr);
        ASSERT_TRUE(reopened.open(sharesPath()));
        // The object that closed the days and a store reopened from the file must agree after
        // every step.
        for (const ProgramUse *programs : {&r->programs, &reopened}) {
            EXPECT_EQ(plain(programs->shares(day)), step.day) << step.closing.toString().toStdString();
            EXPECT_EQ(plain(programs->shares(month)), step.month) << step.closing.toString().toStdString();
        }
    }
}

// A store that cannot be opened, because a folder stands in its place, costs only the stored
// shares: counters, stored settings and in-memory shares still work. A file of non-database bytes
// is replaced by a new store, so open succeeds.
TEST_F(AccountingRules, AStoreThatRefusesCostsTheSharesOnlyAndADamagedOneStartsAnew)
{
    startedAtNoon();
    const FlowKey curl = flow(6, 40001);
    for (const bool folder : {true, false}) {
        // Both a file and a folder from the previous round are removed, so each round starts from
        // nothing at the store's path.
        QFile::remove(sharesPath());
        QDir().rmdir(sharesPath());
        if (folder) {
            QDir().mkpath(sharesPath());
        } else {
            QFile damaged(sharesPath());
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
            damaged.write(QByteArray(8192, '\x5a'));
        }
        ProgramUse programs(&r->resolver);
        EXPECT_EQ(programs.open(sharesPath()), !folder);
        // The accounting is pointed at this local ProgramUse and detached again before the loop
        // leaves its scope, so it never holds a pointer to a destroyed object.
        r->accounting.setProgramUse(&programs);
        r->session.setLoggedInForTesting(true);
        emit r->resolver.resolved(curl, QStringLiteral("curl"));
        const qint64 before = r->limits.Downloaded();
        r->accounting.AddTraffic(3000, 0, {{curl, 2000}});
        EXPECT_EQ(r->limits.Downloaded(), before + 3000);
        EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, -1), before + 3000);
        EXPECT_EQ(plain(programs.current(3000, 0)), Shares({{"curl", 2000, 0}, {"Unbekannt", 1000, 0}}));
        r->accounting.setProgramUse(nullptr);
    }
}

// Each open sets the store's permissions back to owner read and write. A store that cannot be read
// is moved aside with the date in its name, bytes unchanged, and a new one is made.
TEST_F(AccountingRules, TheProgramsStoreIsPrivateAtEveryOpenAndADamagedOneIsKeptAside)
{
    // Destroying the fixture's services closes the store they opened, so this test's opens are the
    // only ones.
    r.reset();
    const QString path = sharesPath();
    const QString folder = QFileInfo(path).absolutePath();
    // Lists the files kept aside for this store. Leftovers from earlier runs are removed first, so
    // exactly one can be expected.
    auto asides = [&] {
        return QDir(folder).entryList({QFileInfo(path).fileName() + QStringLiteral(".beschaedigt-*")},
                                      QDir::Files);
    };
    for (const QString &aside : asides())
        QFile::remove(folder + u'/' + aside);
    {
        ProgramUse programs(nullptr);
        ASSERT_TRUE(programs.open(path));
    }
    // Only the permission bits are compared; the file-type bits are masked off.
    auto mode = [&] {
        struct stat status = {};
        ::stat(QFile::encodeName(path).constData(), &status);
        return status.st_mode & 0777;
    };
    // Loosening the mode to 0644 between opens shows that the open itself sets 0600 again, not
    // only the creation.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    {
        ProgramUse programs(nullptr);
        ASSERT_TRUE(programs.open(path));
    }
    EXPECT_EQ(mode(), 0600u);

    // The -wal and -shm files beside the store are removed, so the damaged bytes are the store's
    // only content when it is reopened.
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    const QByteArray damage(8192, '\x5a');
    {
        QFile damaged(path);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(damage);
    }
    ProgramUse programs(nullptr);
    ASSERT_TRUE(programs.open(path));
    ASSERT_EQ(asides().size(), 1) << "a month of days and a year of months, kept for the student";
    EXPECT_TRUE(asides().first().startsWith(QStringLiteral("programs.db.beschaedigt-") +
                                            QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
    QFile kept(folder + u'/' + asides().first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The file kept aside holds the damaged bytes as written, and the new store in its place is
    // again 0600.
    EXPECT_EQ(kept.readAll(), damage);
    EXPECT_EQ(mode(), 0600u);
}

// At start the stored shares are compared with the restored download counter. A counter of 5000
// still covers the stored 4000 + 1000, so they stay. A counter of only 100 cannot hold them, so
// they are dropped and all 100 bytes are unknown.
TEST_F(AccountingRules, SharesLargerThanTheCountersAtTheStartAreDropped)
{
    startedAtNoon();
    r->session.setLoggedInForTesting(true);
    const FlowKey curl = flow(6, 40001);
    emit r->resolver.resolved(curl, QStringLiteral("curl"));
    r->accounting.AddTraffic(5000, 0, {{curl, 4000}});
    r.reset();
    // The same counters at the next start keep their shares; counters of a store started anew do not.
    for (const qint64 counter : {5000, 100}) {
        WriteInt64Setting(Stored::Downloaded, counter);
        r = std::make_unique<Services>();
        r->accounting.startDay();
        EXPECT_EQ(plain(r->programs.current(r->limits.Downloaded(), 0)),
                  counter == 5000 ? Shares({{"curl", 4000, 0}, {"Unbekannt", 1000, 0}})
                                  : Shares({{"Unbekannt", 100, 0}}));
        r.reset();
    }
    ProgramUse reopened(nullptr);
    ASSERT_TRUE(reopened.open(sharesPath()));
    EXPECT_EQ(plain(reopened.current(100, 0)), Shares({{"Unbekannt", 100, 0}})) << "dropped in the store too";
}

namespace {

// The heap in use, as exactly as the allocator tells it.
std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer, mallinfo2 would see the sanitizer's own allocator, so the
    // sanitizer is asked for the bytes in use.
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is what is in use from the heap arenas, and hblkhd is what sits in separately
    // mapped blocks. Large tables would land in the second, so both are added.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace

// Each second has 200 hand-overs of 250 new outside flows, plus a named program and one that
// starts that second. The heap must grow by less than 6 MiB, and every byte must end up with the
// right name.
TEST(ProgramShares, AMinuteOfFiftyThousandNewFlowsASecondKeepsTheTablesSmallAndTheCountsExact)
{
    FlowResolver resolver;
    ProgramUse programs(&resolver);
    constexpr int PerSecond = 50000;
    constexpr int Batch = 250;
    const FlowKey curl = flow(6, 40001);
    emit resolver.resolved(curl, QStringLiteral("curl"));
    qint64 downloaded = 0;
    FlowBatch batch;
    quint32 next = 0;
    const std::size_t before = heapInUse();
    std::size_t most = before;
    // Per hand-over 250 × 100 + 1000 + 10 = 26010 bytes, so 60 seconds × 200 hand-overs give
    // 312120000 bytes in all.
    for (int second = 0; second < 60; ++second) {
        // A program that starts this second and is named after its first bytes.
        const FlowKey started = flow(17, quint16(50000 + second));
        for (int handOver = 0; handOver < PerSecond / Batch; ++handOver) {
            batch.clear();
            // Flows from outside that no program of this computer owns; the resolver answers some.
            for (int i = 0; i < Batch; ++i, ++next)
                batch.push_back({{address("10.0.1.23"), next, quint16(next), 443, 6}, 100});
            batch.push_back({curl, 1000});
            batch.push_back({started, 10});
            programs.add(0, batch);
            downloaded += Batch * 100 + 1000 + 10;
            for (std::size_t i = 0; i < Batch; i += 4)
                emit resolver.resolved(batch[i].key, FlowResolver::unknownName());
            // The name comes after the first hand-over's 10 bytes, and those bytes still go to it:
            // all 60 × 200 × 10 = 120000 are named.
            if (handOver == 0)
                emit resolver.resolved(started, QStringLiteral("iperf3"));
        }
        most = std::max(most, heapInUse());
    }
    EXPECT_LT(most - before, std::size_t(6) << 20) << "bytes more than at the start";
    // 60 × 200 × 1010 = 12120000 bytes are named, so the unknown remainder is 312120000 − 12120000
    // = 300000000.
    const qint64 named = 60 * (PerSecond / Batch) * qint64(1000 + 10);
    EXPECT_EQ(plain(programs.current(downloaded, 0)),
              Shares({{"Unbekannt", downloaded - named, 0},
                      {"curl", 60 * (PerSecond / Batch) * qint64(1000), 0},
                      {"iperf3", 60 * (PerSecond / Batch) * qint64(10), 0}}));
}

// top() keeps the ten largest shares and adds the rest together under "Andere".
TEST(ProgramShares, TheTopTenAndTheOthers)
{
    QList<ProgramShare> shares;
    // Share i downloads 100 − i and uploads i, so p0 to p12 are already in descending order of
    // download.
    for (int i = 0; i < 13; ++i)
        shares.append({QStringLiteral("p%1").arg(i), 100 - i, i});
    const QList<ProgramShare> top = ProgramUse::top(shares);
    ASSERT_EQ(top.size(), 11);
    EXPECT_EQ(top[9].program, QStringLiteral("p9"));
    // p10, p11 and p12 add up to 90 + 89 + 88 = 267 down and 10 + 11 + 12 = 33 up.
    EXPECT_EQ(plain({top.last()}), Shares({{"Andere", 90 + 89 + 88, 10 + 11 + 12}}));
    // One more than ten is shown as it is: "Andere" would only rename it.
    EXPECT_EQ(ProgramUse::top(shares.mid(0, 11)).size(), 11);
    EXPECT_EQ(ProgramUse::top(shares.mid(0, 11)).last().program, QStringLiteral("p10"));
}

namespace {

// A time on a day of December 2026, the month all forecast and glance cases use.
TDateTime at(int day, int hour, int minute)
{
    return DateTime::fromQDateTime(QDateTime(QDate(2026, 12, day), QTime(hour, minute)));
}

constexpr qint64 MB = 1048576;

} // namespace

// The forecast takes the pace over the last hour of readings, or the average since 07:00 when less
// than an hour has been seen. It names the minute the first limit would be reached, but only if
// that falls before the next 07:00.
TEST(Forecast, SaysWhenTheLastHoursPaceReachesALimitBeforeTheDayEnds)
{
    // readings are fed in order. expected is the full sentence, or nothing when no limit would be
    // reached within the day.
    struct Case
    {
        const char *name;
        // Readings: time (day 13 of December, hour, minute) and the counters in MB.
        std::vector<std::tuple<int, int, int, qint64, qint64>> readings;
        TDateTime now;
        const char *expected; // nullptr: nothing said
    };
    const Case cases[] = {
        // 100 MB in the last hour from 500 MB: 200 MB more take two hours.
        {"last hour",
         {{13, 20, 0, 400, 0}, {13, 20, 30, 450, 0}, {13, 21, 0, 500, 0}},
         at(13, 21, 0),
         "Bei diesem Tempo ist das Downloadlimit um 23:00 erreicht"},
        // The hour's pace counts, not the day's: a quiet hour says nothing even after a busy morning.
        {"quiet hour",
         {{13, 10, 0, 600, 0}, {13, 20, 0, 600, 0}, {13, 21, 0, 600, 0}},
         at(13, 21, 0),
         nullptr},
        // Less than an hour seen: the day's average since 07:00 (300 MB in 3 hours; 400 MB more by 14:00).
        {"day's average",
         {{13, 9, 40, 280, 0}, {13, 10, 0, 300, 0}},
         at(13, 10, 0),
         "Bei diesem Tempo ist das Downloadlimit um 14:00 erreicht"},
        // Would come only after 07:00, when the day's counts start again.
        {"after the day's end", {{13, 21, 0, 100, 0}, {13, 22, 0, 110, 0}}, at(13, 22, 0), nullptr},
        // The upload's limit comes first: 300 of 350 MB and 50 MB an hour.
        {"upload first",
         {{13, 21, 0, 100, 250}, {13, 22, 0, 150, 300}},
         at(13, 22, 0),
         "Bei diesem Tempo ist das Uploadlimit um 23:00 erreicht"},
        // Already past the limit: no forecast for that counter.
        {"past the limit", {{13, 21, 0, 700, 0}, {13, 22, 0, 800, 0}}, at(13, 22, 0), nullptr},
        // The minute the limit comes in, never a minute early: 200 MB at 90 MB an hour is 2 h 13 min 20 s.
        {"minute it falls in",
         {{13, 20, 0, 410, 0}, {13, 21, 0, 500, 0}},
         at(13, 21, 0),
         "Bei diesem Tempo ist das Downloadlimit um 23:13 erreicht"},
        // The day's first minute says nothing of its pace.
        {"day's first seconds", {{13, 7, 0, 5, 0}}, at(13, 7, 0) + 20.0 / 86400, nullptr},
        // The closing started the counters again: yesterday's readings are not today's pace (300 MB since
        // 07:00; with yesterday's 100 MB at 06:00 the pace would say 10:30).
        {"after the closing",
         {{13, 6, 0, 100, 0}, {13, 7, 30, 300, 0}},
         at(13, 7, 30),
         "Bei diesem Tempo ist das Downloadlimit um 08:10 erreicht"},
    };
    for (const Case &c : cases) {
        // A new forecast per case, so readings from one case never enter another's pace.
        Forecast forecast;
        for (const auto &[day, hour, minute, down, up] : c.readings)
            forecast.record(at(day, hour, minute), down * MB, up * MB);
        const std::optional<Forecast::Reach> reach = forecast.reach(c.now);
        // No forecast compares as the empty string, so nullptr cases and a wrongly given forecast
        // both show in the message.
        const std::string said = reach ? Forecast::text(*reach).toStdString() : std::string();
        EXPECT_EQ(said, c.expected ? c.expected : "") << c.name;
    }
}

// With a reading every second, the forecast must keep only the readings it needs for the last hour
// of pace, and the pace must follow the newest reading at once.
TEST(Forecast, KeepsAnHourOfReadingsFromManyCounts)
{
    // A reading every second for three hours at a steady 60 MB an hour: the pace is the last hour's.
    Forecast forecast;
    const TDateTime start = at(13, 12, 0);
    for (int s = 0; s <= 3 * 3600; ++s)
        forecast.record(start + s / 86400.0, qint64(s) * 60 * MB / 3600, 0);
    // 180 MB at 15:00; 520 MB more at 60 MB an hour take 8 h 40 min.
    std::optional<Forecast::Reach> reach = forecast.reach(at(13, 15, 0));
    ASSERT_TRUE(reach);
    EXPECT_EQ(Forecast::text(*reach),
              QStringLiteral("Bei diesem Tempo ist das Downloadlimit um 23:40 erreicht"));
    // The jump to 680 MB at 15:30 raises the hour's pace from 60 to 530 MB an hour. That brings
    // the 700 MB limit within minutes.
    forecast.record(at(13, 15, 30), 680 * MB, 0);
    // 530 MB in the last hour (from 150 MB at 14:30): 20 MB more in about 2 minutes 16 s.
    reach = forecast.reach(at(13, 15, 30));
    ASSERT_TRUE(reach);
    EXPECT_EQ(Forecast::text(*reach),
              QStringLiteral("Bei diesem Tempo ist das Downloadlimit um 15:32 erreicht"));
}

// The label shows the counter that has used the larger part of its own limit, download against 700
// MB and upload against 350 MB. The figure is in whole megabytes rounded down, and counts over the
// limit are shown as they are.
TEST(Limits, GlanceLabelShowsTheCounterNearerItsLimit)
{
    const struct
    {
        qint64 downloaded, uploaded;
        const char *expected;
    } cases[] = {
        {312 * MB + MB / 2, 100 * MB, "312/700 MB"}, // whole megabytes, never rounded up
        {300 * MB, 200 * MB, "200/350 MB"},          // 43 % against 57 %: the upload is nearer
        {350 * MB, 175 * MB, "350/700 MB"},          // equally near: the download
        {0, 0, "0/700 MB"},
        {812 * MB, 0, "812/700 MB"},
        {0, 400 * MB, "400/350 MB"},
    };
    // 300/700 is 43 % and 200/350 is 57 %, so the upload is shown. 350/700 and 175/350 are both 50
    // %, and the tie goes to the download.
    for (const auto &c : cases)
        EXPECT_EQ(Limits::glanceLabel(c.downloaded, c.uploaded).toStdString(), c.expected);
}
