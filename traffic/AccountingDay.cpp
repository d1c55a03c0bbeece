/*
 * Maps times, counted in days with the time of day as a fraction, onto accounting days that begin
 * at 07:00 by shifting them back seven hours, and finds the 07:01 closings.
 */
#include "traffic/AccountingDay.h"

#include <cmath>

namespace AccountingDay {

namespace {

constexpr double SevenOClock = StartHour / 24.0;
constexpr double ClosingTime = SevenOClock + 1.0 / 1440.0;

} // namespace

qint64 of(TDateTime t)
{
    // Example: 06:00 on day 100 is 100.25; minus 0.2917 gives 99.96, which truncates to day 99.
    return qint64(std::trunc(t - SevenOClock));
}

qint64 daysBetween(TDateTime earlier, TDateTime later)
{
    const double earlierShifted = earlier - SevenOClock;
    const double laterShifted = later - SevenOClock;
    // Equal or earlier times give 0, never a negative count.
    if (!(earlierShifted < laterShifted))
        return 0;
    return qint64(std::trunc(laterShifted)) - qint64(std::trunc(earlierShifted));
}

TDateTime periodStart(TDateTime t)
{
    double start = DateTime::dateOf(t);
    if (DateTime::hourOf(t) < StartHour)
        start -= 1;
    return start + SevenOClock;
}

bool pastClosingTime(TDateTime t)
{
    const int hour = DateTime::hourOf(t);
    return hour > StartHour || (hour == StartHour && DateTime::minuteOf(t) >= 1);
}

bool isClosingMinute(TDateTime t)
{
    return DateTime::hourOf(t) == StartHour && DateTime::minuteOf(t) == 1;
}

TDateTime lastClosingTime(TDateTime t)
{
    // Before 07:01 the latest closing was yesterday's.
    return DateTime::dateOf(t) - (pastClosingTime(t) ? 0 : 1) + ClosingTime;
}

qint64 closingDateOf(TDateTime t)
{
    return qint64(DateTime::dateOf(periodStart(t)));
}

} // namespace AccountingDay
