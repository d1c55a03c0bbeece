#pragma once

#include "platform/DateTime.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>

// The closed accounting days as the log file keeps them, read back for the history window, and the
// days and months the chart shows. Nothing here draws.
namespace History {

// One record of the log file: the accounting day it names and its two counts.
struct DayRecord
{
    // The accounting day the counts belong to, as the calendar day at whose 07:00 it begins.
    QDate day;
    qint64 downloaded = 0;
    qint64 uploaded = 0;
};

enum class LogState
{
    Read,
    // No log file yet: no day has been closed.
    Missing,
    // There is something under the name that cannot be read as a file (a folder, no permission).
    Unreadable,
};

struct Log
{
    QList<DayRecord> records; // in the order of the file
    // Entries skipped: damaged, cut off, with counts that are no counts.
    int unreadable = 0;
    LogState state = LogState::Read;
};

Log parseLog(const QByteArray &bytes);
Log readLog(const QString &path);

// One pair of bars in the chart: an accounting day or a calendar month.
struct Slot
{
    // The day, or the first day of the month.
    QDate first;
    bool month = false;
    // Today's slot carries the running counters.
    bool live = false;
    bool hasData = false;
    qint64 downloaded = 0;
    qint64 uploaded = 0;
    // Days over each limit: 0 or 1 for a day.
    int daysOverDownload = 0;
    int daysOverUpload = 0;
};

// `count` accounting days ending with `today`, oldest first. Records of the same day add up: each
// closing writes the bytes counted since the one before, so a second record of a day holds other bytes.
QList<Slot> days(const QList<DayRecord> &records, QDate today, int count);
// `count` calendar months ending with the one of `today`, oldest first; each accounting day counts in
// the month of the date on which it begins.
QList<Slot> months(const QList<DayRecord> &records, QDate today, int count);

// The accounting day of t as the calendar day on which it begins.
QDate accountingDate(TDateTime t);

bool overDownloadLimit(qint64 bytes);
bool overUploadLimit(qint64 bytes);

// The date of a slot as shown under its bars ("05.09." or "Sep 2026") and as its first line in the
// figures ("05.09.2026" or "September 2026").
QString shortLabel(const Slot &slot);
QString longLabel(const Slot &slot);
// The exact figures of a slot, one per line, as the tooltip and the accessible text give them.
QString figures(const Slot &slot);
// The note under the chart about entries that could not be read; empty when there is nothing to say.
QString note(const Log &log);

} // namespace History
