/*
 * Checks the application's pure helpers against fixed inputs and literal expected results. The
 * helpers are the first-word matching that picks a command-line switch or the status query, the
 * one-line JSON form of a Status, CP1252 conversion with fixed-width fields, and day counts since
 * the end of 1899 with their German text form. Each test builds its inputs inline and compares
 * exact values, so any change of format shows up as a byte or value difference. The tests share no
 * state.
 */
#include "app/Commands.h"
#include "app/Status.h"
#include "app/Text.h"
#include "platform/DateTime.h"

#include <gtest/gtest.h>

namespace {

// One parameter row: the command line handed to Entry::switchIndex and the index it must return,
// -1 where no switch matches.
struct SwitchCase
{
    const char *commandLine;
    int expected;
};

class SwitchWords : public ::testing::TestWithParam<SwitchCase>
{
};

TEST_P(SwitchWords, FirstWordNamesTheSwitch)
{
    // The command line is streamed on failure so the failing row is named, because a parameterized
    // row only carries a number in its test name.
    EXPECT_EQ(Entry::switchIndex(GetParam().commandLine), GetParam().expected) << GetParam().commandLine;
}

// The first five rows fix the order /LOGIN, /LOGOUT, /RELOGIN, /SHOW, /HIDE as indexes 0 to 4. The
// rows after them probe where the match must fail.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SwitchWords,
    ::testing::Values(SwitchCase{"/LOGIN", 0}, SwitchCase{"/LOGOUT", 1}, SwitchCase{"/RELOGIN", 2},
                      SwitchCase{"/SHOW", 3}, SwitchCase{"/HIDE", 4},
                      // leading blanks skipped, case ignored, further words ignored
                      SwitchCase{"   /logout   more", 1}, SwitchCase{"/ReLogin x", 2},
                      // a tab is no blank; a word that only begins with a switch matches nothing
                      SwitchCase{"\t/LOGIN", -1}, SwitchCase{"/LOGIN,", -1}, SwitchCase{"\"/LOGIN\"", -1},
                      SwitchCase{"/LOGINX", -1}, SwitchCase{"/LOG", -1}, SwitchCase{"", -1},
                      SwitchCase{"   ", -1}, SwitchCase{"LOGIN", -1},
                      // the status query is no switch: the help text stays as it is
                      SwitchCase{"/STATUS", -1}));

// A line is the status query only when its first blank-separated word is /STATUS in any case. A
// tab before it, a suffix, or /STATUS as the second word does not count.
TEST(StatusQuery, FirstWordAsTheSwitchesAreMatched)
{
    const std::pair<const char *, bool> cases[] = {
        {"/STATUS", true},    {"  /status more", true},  {"/Status", true}, {"/STATUSX", false},
        {"\t/STATUS", false}, {"/LOGIN /STATUS", false}, {"STATUS", false}, {"", false},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(Entry::isStatusQuery(line), expected) << line;
}

// Pairs a Status with the exact bytes statusJson must return, and a label that names the case on
// failure.
struct StatusCase
{
    const char *label;
    Status status;
    const char *json;
};

// The expected strings list keys in sorted order at every level of nesting, so statusJson's output
// must sort them the same way.
TEST(StatusJson, OneLineWithExactBytes)
{
    // The offset is given in seconds: 3600 is written as +01:00 in periodStart and periodEnd, so
    // each time keeps its own offset instead of being converted to UTC.
    const QDateTime start(QDate(2026, 12, 12), QTime(7, 0), Qt::OffsetFromUTC, 3600);
    const QDateTime end(QDate(2026, 12, 13), QTime(7, 0), Qt::OffsetFromUTC, 3600);
    // A Qt::UTC time is written as +00:00, not with a Z. Adding one day gives periodEnd, and
    // adding 16 h 40 min to 07:00 gives the forecast time 23:40.
    const QDateTime utcStart(QDate(2026, 7, 1), QTime(7, 0), Qt::UTC);
    // In the first case the capture counters and the forecast are left out, so the expected
    // capture block holds zeros and false, and forecast is null. The std::nullopt lastTransfer
    // also gives null. In the second case an offset of -9000 s is -150 minutes, written as -02:30.
    // The text, warned and overLimit fields are copied as given, so "650 MB" is not recomputed
    // from the byte count. The upload byte count has more digits than a double holds exactly, yet
    // it must come out digit for digit.
    const StatusCase cases[] = {
        {"nothing counted yet",
         {{0, QStringLiteral("0.00 MB"), 734003200, false, false},
          {0, QStringLiteral("0.00 MB"), 367001600, false, false},
          false,
          QStringLiteral("?.?.?.?"),
          start,
          end,
          std::nullopt,
          QStringLiteral("1.0.0"),
          {}},
         R"({"capture":{"droppedPackets":0,"paused":false,"restarts":0},)"
         R"("download":{"bytes":0,"limitBytes":734003200,"overLimit":false,"text":"0.00 MB","warned":false},)"
         R"("forecast":null,"lastTransfer":null,"loggedIn":false,"periodEnd":"2026-12-13T07:00:00+01:00",)"
         R"("periodStart":"2026-12-12T07:00:00+01:00","programs":[],"publicAddress":"?.?.?.?",)"
         R"("upload":{"bytes":0,"limitBytes":367001600,"overLimit":false,"text":"0.00 MB","warned":false},)"
         R"("version":"1.0.0"})"},
        // An echo service's answer is outside input: quotes, backslashes and control characters stay
        // inside the string, and the line stays one line.
        {"warned, over and a hostile address",
         {{681574401, QStringLiteral("650 MB"), 734003200, true, false},
          {9007199254740993, QStringLiteral("8589934592 MB"), 367001600, true, true},
          true,
          QStringLiteral("1.2.3.4\"}\\\n\x01ä"),
          utcStart,
          utcStart.addDays(1),
          QDateTime(QDate(2026, 12, 12), QTime(23, 59, 58), Qt::OffsetFromUTC, -9000),
          QStringLiteral("1.0.0"),
          {{QStringLiteral("Web \"Browser\""), 681574000, 9007199254740000},
           {QStringLiteral("Unbekannt"), 401, 993}},
          12,
          1,
          true,
          StatusForecast{QStringLiteral("download"), utcStart.addSecs(16 * 3600 + 40 * 60),
                         QStringLiteral("Bei diesem Tempo ist das Downloadlimit um 23:40 erreicht")}},
         R"({"capture":{"droppedPackets":12,"paused":true,"restarts":1},)"
         R"("download":{"bytes":681574401,"limitBytes":734003200,"overLimit":false,"text":"650 MB",)"
         R"("warned":true},"forecast":{"at":"2026-07-01T23:40:00+00:00","direction":"download",)"
         R"("text":"Bei diesem Tempo ist das Downloadlimit um 23:40 erreicht"},)"
         R"("lastTransfer":"2026-12-12T23:59:58-02:30","loggedIn":true,)"
         R"("periodEnd":"2026-07-02T07:00:00+00:00","periodStart":"2026-07-01T07:00:00+00:00",)"
         R"("programs":[{"downloaded":681574000,"name":"Web \"Browser\"","uploaded":9007199254740000},)"
         R"({"downloaded":401,"name":"Unbekannt","uploaded":993}],)"
         R"("publicAddress":"1.2.3.4\"}\\\n\u0001ä","upload":{"bytes":9007199254740993,)"
         R"("limitBytes":367001600,"overLimit":true,"text":"8589934592 MB","warned":true},"version":"1.0.0"})"},
    };
    for (const auto &c : cases) {
        // Both the exact bytes and the absence of a raw newline are checked. The second check
        // names a newline as the cause when the strings differ for that reason.
        const QByteArray json = statusJson(c.status);
        EXPECT_EQ(json, QByteArray(c.json)) << c.label;
        EXPECT_FALSE(json.contains('\n')) << c.label;
    }
}

TEST(Text, Cp1252RoundTripAndUnencodable)
{
    // German letters and the euro sign must survive the round trip through CP1252 unchanged.
    const QString german = QStringLiteral("Überprüfen Sie Ihr LoginID äöüß €");
    EXPECT_EQ(Text::fromCp1252(Text::toCp1252(german)), german);
    // The euro sign encodes to the single byte 0x80, and byte 0xFC decodes to ü, as the CP1252
    // table places them.
    EXPECT_EQ(Text::toCp1252(QStringLiteral("€")), QByteArray("\x80"));
    EXPECT_EQ(Text::fromCp1252(QByteArray("\xfc")), QStringLiteral("ü"));
    // isCp1252 rejects a character the code page lacks, such as ł, and accepts ASCII letters and
    // URL punctuation.
    EXPECT_FALSE(Text::isCp1252(QStringLiteral("ł")));
    EXPECT_TRUE(Text::isCp1252(QStringLiteral("abc&=+%")));
    // fixedField caps a field at 31 bytes, so 40 bytes in give 31 out. It also stops at the first
    // NUL, so "ab\0cd" gives "ab".
    EXPECT_EQ(Text::fixedField(QByteArray(40, 'a')).size(), 31);
    EXPECT_EQ(Text::fixedField(QByteArray("ab\0cd", 5)), QByteArray("ab"));
}

// A local time and its expected day count, whose fraction holds the time of day.
struct DateCase
{
    QDateTime time;
    double days;
};

TEST(DateTime, DayCountsSince1899)
{
    // The epoch day at midnight is 0.0. Noon two days later is 2 + 0.5 = 2.5. 07:00 adds 7/24 to
    // the whole-day count.
    const DateCase cases[] = {
        {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), 0.0},
        {QDateTime(QDate(1900, 1, 1), QTime(12, 0)), 2.5},
        {QDateTime(QDate(2007, 9, 5), QTime(7, 0)), 39330.0 + 7.0 / 24.0},
    };
    for (const auto &c : cases) {
        // The forward conversion may differ by up to 1e-9 days, because the fraction is not exact
        // in a double.
        EXPECT_NEAR(DateTime::fromQDateTime(c.time), c.days, 1e-9) << c.time.toString().toStdString();
        // The reverse conversion must give back the very same QDateTime, not just a nearby one.
        EXPECT_EQ(DateTime::toQDateTime(c.days), c.time);
    }
}

TEST(DateTime, GermanTextLeavesOutMidnight)
{
    // toText writes day.month.year and a 24-hour time with seconds.
    const double start = DateTime::fromQDateTime(QDateTime(QDate(2007, 9, 5), QTime(7, 0)));
    EXPECT_EQ(DateTime::toText(start), QStringLiteral("05.09.2007 07:00:00"));
    // std::trunc drops the fraction and leaves midnight, and toText then ends the text after the
    // date.
    EXPECT_EQ(DateTime::toText(std::trunc(start)), QStringLiteral("05.09.2007"));
    // hourOf and dayOfMonth read parts of the same count back: 7 and 5 here.
    EXPECT_EQ(DateTime::hourOf(start), 7);
    EXPECT_EQ(DateTime::dayOfMonth(start), 5);
}

TEST(DateTime, OnlyPlausibleDatesCount)
{
    // Only a finite count within a range is plausible. A mid-range day with a half-day fraction
    // passes, while NaN, infinity, a negative count and 1e12 fail.
    EXPECT_TRUE(DateTime::isPlausible(45000.5));
    EXPECT_FALSE(DateTime::isPlausible(std::nan("")));
    EXPECT_FALSE(DateTime::isPlausible(INFINITY));
    EXPECT_FALSE(DateTime::isPlausible(-5.0));
    EXPECT_FALSE(DateTime::isPlausible(1e12));
}

} // namespace
