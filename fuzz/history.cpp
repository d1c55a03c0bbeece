// The log file read back for the history window: records cut off, glued together, damaged numbers and
// dates, and the day and month sums over whatever was read.
#include "traffic/History.h"
#include "fuzz/FuzzSupport.h"

namespace {

const QByteArray Whole = "TimePeriod        = 05.09.2007 07:00:00 --- 06.09.2007 07:00:00\r\n"
                         "LastTransfer      = 05.09.2007 12:34:56\r\n"
                         "BytesDownloaded   = 734003201\r\n"
                         "BytesUploaded     = 42\r\n"
                         "\r\n";

void checkSlots(const QList<History::Slot> &shown)
{
    for (const History::Slot &slot : shown) {
        Fuzz::check(slot.downloaded >= 0 && slot.uploaded >= 0, "sum wrapped around");
        Fuzz::check(slot.daysOverDownload >= 0 && slot.daysOverDownload <= 31, "days over out of range");
        Fuzz::check(!History::figures(slot).isEmpty(), "no figures");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    const History::Log log = History::parseLog(input);
    Fuzz::check(log.unreadable >= 0, "negative count of unreadable entries");
    for (const History::DayRecord &r : log.records)
        Fuzz::check(r.day.isValid() && r.downloaded >= 0 && r.uploaded >= 0, "record taken that is none");

    const QDate today = log.records.isEmpty() ? QDate(2007, 9, 5) : log.records.last().day;
    const QList<History::Slot> days = History::days(log.records, today, 31);
    Fuzz::check(days.size() == 31 && days.last().first == today, "not the 31 days up to today");
    checkSlots(days);
    const QList<History::Slot> months = History::months(log.records, today, 12);
    Fuzz::check(months.size() == 12, "not 12 months");
    checkSlots(months);
    (void)History::note(log);

    // Whatever came before, a whole record after an empty line is read.
    const History::Log after = History::parseLog(input + "\r\n\r\n" + Whole);
    Fuzz::check(!after.records.isEmpty() && after.records.last().day == QDate(2007, 9, 5) &&
                    after.records.last().downloaded == 734003201 && after.records.last().uploaded == 42,
                "a whole record after damage lost");
    return 0;
}
