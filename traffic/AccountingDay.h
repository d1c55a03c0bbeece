#pragma once

#include "platform/DateTime.h"

// The campus meters traffic per accounting day, from 07:00 to 07:00 of the next morning; the program
// closes a day at 07:01. Every rule about those days lives here.
namespace AccountingDay {

// The hour that begins an accounting day; its closing runs a minute later.
inline constexpr int StartHour = 7;

// The accounting day of t as a day count: t minus 07:00, truncated towards zero.
qint64 of(TDateTime t);
// Accounting days from the one of `earlier` to the one of `later`; 0 when `later` is not later.
qint64 daysBetween(TDateTime earlier, TDateTime later);
// 07:00 that begins the accounting day of t, read from t's calendar hour.
TDateTime periodStart(TDateTime t);
// 07:01 of t's calendar day has come.
bool pastClosingTime(TDateTime t);
// t lies in the closing's minute, from 07:01 to 07:02.
bool isClosingMinute(TDateTime t);
// The latest 07:01 at or before t: the closing that the counters of t must have passed.
TDateTime lastClosingTime(TDateTime t);
// The date a closing run at t answers for: the day whose 07:00 began t's accounting day.
qint64 closingDateOf(TDateTime t);

} // namespace AccountingDay
