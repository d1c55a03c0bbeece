#pragma once

#include "platform/DateTime.h"

#include <QString>

#include <deque>
#include <optional>

// When today's pace would reach a daily limit before the accounting day ends at 07:00. The pace is the
// last hour's, or the day's average while less than an hour of counts has been seen.
class Forecast
{
public:
    // The moment a counter would reach its limit; direction 0 is the download, 1 the upload.
    struct Reach
    {
        int direction = 0;
        TDateTime at = 0;
    };

    // The day's counters as they stand at t. A counter that went down (the day's closing) starts the
    // history again.
    void record(TDateTime t, qint64 downloaded, qint64 uploaded);
    // The earlier of the two limits' moments, when one comes before the day ends; none when neither does,
    // when a counter is past its limit already, or when no counts of this accounting day were seen.
    std::optional<Reach> reach(TDateTime now) const;

    // "Bei diesem Tempo ist das Downloadlimit um 23:40 erreicht"
    static QString text(const Reach &reach);

private:
    struct Reading
    {
        TDateTime t;
        qint64 bytes[2];
    };
    // At most one reading a minute, back to the newest one at least an hour old, and the latest.
    std::deque<Reading> m_readings;
};
