#include "traffic/History.h"
#include "traffic/Limits.h"
#include "traffic/Upcapthread.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <clocale>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <vector>

namespace {

TEST(FormatMegabytes, PlacesByMagnitudeWithAPointInEveryLocale)
{
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the set-up generates de_DE.UTF-8";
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
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(FormatMegabytes(bytes).toStdString(), text) << bytes;
    std::setlocale(LC_ALL, "C");
}

TEST(Filters, OutsideTrafficOfThisComputerOnly)
{
    EXPECT_EQ(downloadFilter("10.0.1.23"),
              QByteArray("ip dst host 10.0.1.23 and not src net ( 198.18 or 10.0 )"));
    EXPECT_EQ(uploadFilter("10.0.1.23"),
              QByteArray("ip src host 10.0.1.23 and not dst net ( 198.18 or 10.0 )"));
}

} // namespace

// Found by argument-dependent lookup: gtest compares and prints the records.
namespace History {

bool operator==(const DayRecord &a, const DayRecord &b)
{
    return a.day == b.day && a.downloaded == b.downloaded && a.uploaded == b.uploaded;
}

void PrintTo(const DayRecord &r, std::ostream *os)
{
    *os << r.day.toString(Qt::ISODate).toStdString() << " " << r.downloaded << "/" << r.uploaded;
}

} // namespace History

namespace {

using History::DayRecord;

QByteArray record(const char *from, const char *to, const char *last, const char *down, const char *up)
{
    return QByteArray("TimePeriod        = ") + from + " --- " + to + "\r\nLastTransfer      = " + last +
           "\r\nBytesDownloaded   = " + down + "\r\nBytesUploaded     = " + up + "\r\n\r\n";
}

QByteArray day(const char *from, const char *to, const char *down, const char *up)
{
    return record(from, to, "05.09.2007 12:00:00", down, up);
}

const QByteArray Sep4 = day("04.09.2007 07:00:00", "05.09.2007 07:00:00", "1000", "20");
const QByteArray Sep5 = day("05.09.2007 07:00:00", "06.09.2007 07:00:00", "734003201", "5000");

TEST(HistoryLog, ReadsWholeRecordsAndCountsTheOthers)
{
    const DayRecord four{QDate(2007, 9, 4), 1000, 20};
    const DayRecord five{QDate(2007, 9, 5), 734003201, 5000};
    struct Case
    {
        const char *what;
        QByteArray bytes;
        std::vector<DayRecord> records;
        int unreadable;
    };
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
    for (const Case &c : cases) {
        const History::Log log = History::parseLog(c.bytes);
        EXPECT_EQ(std::vector<DayRecord>(log.records.begin(), log.records.end()), c.records) << c.what;
        EXPECT_EQ(log.unreadable, c.unreadable) << c.what;
    }
}

TEST(HistoryLog, MissingFileAndFolderInsteadOfAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const History::Log missing = History::readLog(dir.filePath(QStringLiteral("ZEPA_Monitor.log")));
    EXPECT_EQ(missing.state, History::LogState::Missing);
    EXPECT_EQ(History::note(missing), QStringLiteral("Im Protokoll steht noch kein abgeschlossener Tag."));

    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("ZEPA_Monitor.log")));
    const History::Log folder = History::readLog(dir.filePath(QStringLiteral("ZEPA_Monitor.log")));
    EXPECT_EQ(folder.state, History::LogState::Unreadable);
    EXPECT_TRUE(folder.records.isEmpty());
    EXPECT_EQ(History::note(folder),
              QStringLiteral("Das Protokoll ließ sich nicht lesen; hier steht nur der heutige Tag."));

    QFile file(dir.filePath(QStringLiteral("other.log")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Sep4 + Sep4.left(70) + Sep5 + "junk\r\n\r\n");
    file.close();
    const History::Log damaged = History::readLog(file.fileName());
    EXPECT_EQ(damaged.records.size(), 2);
    EXPECT_EQ(History::note(damaged),
              QStringLiteral("2 Einträge im Protokoll waren nicht lesbar und fehlen hier."));
}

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
    const QList<History::Slot> shown = History::days(records, today, 31);
    ASSERT_EQ(shown.size(), 31);
    EXPECT_EQ(shown.first().first, QDate(2026, 11, 12));
    EXPECT_EQ(shown.last().first, today);
    const History::Slot &tenth = shown[shown.size() - 3];
    EXPECT_EQ(tenth.downloaded, 800 * MB);
    EXPECT_EQ(tenth.uploaded, 100 * MB);
    EXPECT_EQ(tenth.daysOverDownload, 1);
    EXPECT_EQ(tenth.daysOverUpload, 0);
    // 700 MB exactly is the limit, not over it, as the monitor's bar sees it.
    const History::Slot &eleventh = shown[shown.size() - 2];
    EXPECT_EQ(eleventh.daysOverDownload, 0);
    EXPECT_EQ(eleventh.daysOverUpload, 1);
    EXPECT_FALSE(shown[shown.size() - 4].hasData);
    EXPECT_EQ(shown.last().downloaded, 3 * MB);

    EXPECT_EQ(History::figures(tenth),
              QStringLiteral("10.12.2026\nDownload: 800 MB (über dem Limit)\nUpload: 100 MB"));
    EXPECT_EQ(History::figures(shown[shown.size() - 4]),
              QStringLiteral("09.12.2026\nKein Eintrag im Protokoll"));
    History::Slot live = shown.last();
    live.live = true;
    EXPECT_EQ(History::figures(live),
              QStringLiteral("12.12.2026 (heute, läuft noch)\nDownload: 3.00 MB\nUpload: 2.00 MB"));

    // Counts from a damaged file whose sum would not fit stay at the largest count.
    const qint64 huge = std::numeric_limits<qint64>::max() - 1;
    const QList<History::Slot> big = History::days({{today, huge, 1}, {today, huge, 1}}, today, 1);
    EXPECT_EQ(big.first().downloaded, std::numeric_limits<qint64>::max());
    EXPECT_EQ(big.first().uploaded, 2);
}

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
    const QList<History::Slot> shown = History::months(records, today, 12);
    ASSERT_EQ(shown.size(), 12);
    EXPECT_EQ(shown.first().first, QDate(2026, 2, 1));
    EXPECT_EQ(shown.first().downloaded, 7 * MB);
    const History::Slot &december = shown[10];
    EXPECT_EQ(december.first, QDate(2026, 12, 1));
    EXPECT_EQ(december.downloaded, 900 * MB);
    EXPECT_EQ(december.uploaded, 410 * MB);
    EXPECT_EQ(december.daysOverDownload, 1);
    EXPECT_EQ(december.daysOverUpload, 1);
    EXPECT_EQ(shown[11].downloaded, 3 * MB);
    EXPECT_FALSE(shown[9].hasData);
    EXPECT_EQ(History::figures(december), QStringLiteral("Dezember 2026\nDownload: 900 MB\nUpload: 410 MB\n"
                                                         "1 Tag über dem Download-Limit\n"
                                                         "1 Tag über dem Upload-Limit"));
    EXPECT_EQ(History::shortLabel(december), QStringLiteral("Dez 2026"));
}

TEST(HistoryDays, TodayBeginsAtSevenOClock)
{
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
