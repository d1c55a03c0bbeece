/*
 * Checks the notice side: rewriting the Mode parameter of a statistics address, deciding whether a
 * notice page is new to the user, and the hourly check that fetches only when its option is
 * ticked. The NoticeCheck tests share a fixture that attaches FakeOptions to the check and counts
 * newNotice emissions, so each test starts with the fetch option unticked and no announcements.
 * The fetch test waits on the Qt event loop for the request to end.
 */
#include "notices/NoticeCheck.h"
#include "notices/StatisticAddress.h"
#include "support/Rules.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

TEST(StatisticAddress, ModeParameterReplaced)
{
    struct Case
    {
        const char *address;
        const char *mode;
        const char *expected;
    };
    // editStatisticAddress removes the first Mode parameter with its value, then appends
    // &Mode=<mode> unless the mode is empty. For example, "a=1&Mode=A&b=2" with 24H loses
    // "Mode=A&" and becomes "a=1&b=2&Mode=24H". An address without Mode only gains the new
    // parameter.
    const Case cases[] = {
        {"http://statistic.x/s?a=1&Mode=A&b=2", "24H", "http://statistic.x/s?a=1&b=2&Mode=24H"},
        {"http://statistic.x/s?a=1&Mode=A&b=2", "", "http://statistic.x/s?a=1&b=2"},
        {"http://statistic.x/s?a=1&Mode=A", "24H", "http://statistic.x/s?a=1&&Mode=24H"},
        {"http://statistic.x/s?a=1&Mode=A", "", "http://statistic.x/s?a=1&"},
        {"http://statistic.x/s?a=1", "24H", "http://statistic.x/s?a=1&Mode=24H"},
        // Only the first occurrence goes.
        {"http://statistic.x/s?Mode=A&Mode=B", "", "http://statistic.x/s?Mode=B"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(editStatisticAddress(c.address, c.mode), QByteArray(c.expected))
            << c.address << " " << c.mode;
}

} // namespace

namespace {

class NoticeRules : public RulesTest
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, and the check gets the fake options before any step reads
        // them.
        RulesTest::SetUp();
        check.setOptions(&options);
        // Each newNotice emission raises announced, which the fetch test expects to stay zero.
        QObject::connect(&check, &NoticeCheck::newNotice, [this] { ++announced; });
    }

    // Of these options the tests change only rzText, which lets the hourly tick fetch.
    FakeOptions options;
    NoticeCheck check;
    int announced = 0;
};

TEST_F(NoticeRules, ANoticeIsNewUntilTheUserWasShownIt)
{
    struct Step
    {
        QByteArray page;
        bool shown;
        bool unseen;
    };
    // The rows run in order against one NoticeCheck, so each expectation depends on what earlier
    // rows marked as seen. A page without the leading RZTEXT marker, like the first row or the
    // error page, is never new. A notice stays new until markSeen, and a later page counts as the
    // same notice when its first 32 bytes match the one shown.
    const Step steps[] = {
        {"Wartungsarbeiten am Samstag", false, false},
        {" RZTEXT Wartung am Samstag", false, true},
        {" RZTEXT Wartung am Samstag", true, false},
        // Only the first 32 bytes tell notices apart.
        {" RZTEXT Wartung am Samstag, 8 Uhr, Netz aus", false, true},
        {" RZTEXT Wartung am Samstag, 8 Uhr, Netz an", true, false},
        {" RZTEXT Wartung am Samstag, 8 Uhr, Netz weg", false, false},
        {"Fehler:\n\nCould not connect", false, false},
    };
    for (const Step &s : steps) {
        // The step's page becomes the current notice text before markSeen or IsNewNotice read it.
        check.setNoticeTextForTesting(s.page);
        if (s.shown)
            check.markSeen();
        // IsNewNotice is asked after markSeen, so a row marked as shown must report false.
        EXPECT_EQ(check.IsNewNotice(), s.unseen) << s.page.constData();
    }
}

TEST_F(NoticeRules, TheHourlyCheckFetchesOnlyWhenTicked)
{
    check.setNoticeTextForTesting(" RZTEXT alt");
    // With rzText still false, the tick leaves the previously set text untouched.
    check.tRZTextTimer();
    EXPECT_EQ(check.NoticeText(), QByteArray(" RZTEXT alt")) << "not ticked: nothing fetched";
    // Ticked, the fetch runs; the notice page is out of reach here, so there is nothing to announce.
    options.rzText = true;
    // Once ticked, the fetch starts at once and runs asynchronously. The test then spins the event
    // loop for up to 60 s until it ends.
    check.tRZTextTimer();
    ASSERT_TRUE(check.isFetching()) << "the fetch runs on the event loop";
    EXPECT_TRUE(QTest::qWaitFor([this] { return !check.isFetching(); }, 60000));
    // A failed fetch leaves a page starting with "Fehler:" and a blank line. Such a page never
    // counts as a new notice, so announced stays 0.
    EXPECT_TRUE(check.NoticeText().startsWith("Fehler:\n\n")) << check.NoticeText().constData();
    EXPECT_EQ(announced, 0);
}

} // namespace
