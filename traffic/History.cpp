#include "traffic/History.h"

#include "traffic/AccountingDay.h"
#include "traffic/Limits.h"

#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <charconv>
#include <limits>

namespace History {

namespace {

// Years of records are a few hundred kilobytes; a file far beyond that is read from its end only, so
// a damaged or foreign file cannot take the memory.
constexpr qint64 MaxReadBytes = 16 * 1024 * 1024;

const char *const MonthNames[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                                  "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
const char *const MonthShortNames[] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                                       "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

struct Line
{
    QByteArrayView text;
    // A last line without its line end may have been cut off in the middle of a number.
    bool ended = false;
};

bool number(QByteArrayView text, int from, int size, int *value)
{
    if (from + size > text.size())
        return false;
    int result = 0;
    for (int i = from; i < from + size; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// "dd.MM.yyyy", or with " HH:mm:ss" after it, as the log's date-time text is written.
bool dateTime(QByteArrayView text, QDate *date, QTime *time)
{
    int day = 0, month = 0, year = 0;
    if (!(text.size() == 10 || text.size() == 19) || !number(text, 0, 2, &day) || text[2] != '.' ||
        !number(text, 3, 2, &month) || text[5] != '.' || !number(text, 6, 4, &year))
        return false;
    *date = QDate(year, month, day);
    if (!date->isValid())
        return false;
    *time = QTime(0, 0);
    if (text.size() == 10)
        return true;
    int hour = 0, minute = 0, second = 0;
    if (text[10] != ' ' || !number(text, 11, 2, &hour) || text[13] != ':' || !number(text, 14, 2, &minute) ||
        text[16] != ':' || !number(text, 17, 2, &second))
        return false;
    *time = QTime(hour, minute, second);
    return time->isValid();
}

// The value of "Key<blanks>= value"; the writer pads the key with blanks.
bool value(QByteArrayView line, QByteArrayView key, QByteArrayView *result)
{
    if (!line.startsWith(key))
        return false;
    line = line.sliced(key.size()).trimmed();
    if (!line.startsWith('='))
        return false;
    *result = line.sliced(1).trimmed();
    return true;
}

bool count(QByteArrayView text, qint64 *result)
{
    // Only what the writer writes: digits, no sign, no separators. A counter is never negative.
    if (text.isEmpty() || text[0] < '0' || text[0] > '9')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *result);
    return error == std::errc() && end == text.data() + text.size();
}

bool record(const QList<Line> &lines, DayRecord *result)
{
    if (lines.size() != 4)
        return false;
    for (const Line &line : lines) {
        if (!line.ended)
            return false;
    }
    QByteArrayView period, last, down, up;
    if (!value(lines[0].text, "TimePeriod", &period) || !value(lines[1].text, "LastTransfer", &last) ||
        !value(lines[2].text, "BytesDownloaded", &down) || !value(lines[3].text, "BytesUploaded", &up))
        return false;

    // A period runs from 07:00 of its day to 07:00 of the next, whatever else a damaged line says.
    const qsizetype dash = period.indexOf(" --- ");
    if (dash < 0)
        return false;
    QDate start, end;
    QTime startTime, endTime;
    if (!dateTime(period.first(dash), &start, &startTime) ||
        !dateTime(period.sliced(dash + 5), &end, &endTime) || startTime != QTime(7, 0) ||
        endTime != QTime(7, 0) || end != start.addDays(1))
        return false;

    QDate lastDate;
    QTime lastTime;
    if (last != QByteArrayView("none") && !dateTime(last, &lastDate, &lastTime))
        return false;

    // Traffic between 07:00 and the closing at 07:01 moves the last transfer into the new day, and the
    // closing then names the new day for counts that the day before gathered.
    const bool countedBeforeClosing = lastDate == start && lastTime >= QTime(7, 0) && lastTime < QTime(7, 1);
    result->day = countedBeforeClosing ? start.addDays(-1) : start;
    return count(down, &result->downloaded) && count(up, &result->uploaded);
}

qint64 add(qint64 a, qint64 b)
{
    // Both are counts; a damaged file may bring numbers whose sum no longer fits.
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

struct Sum
{
    qint64 downloaded = 0;
    qint64 uploaded = 0;
};

QMap<QDate, Sum> sumsPerDay(const QList<DayRecord> &records)
{
    QMap<QDate, Sum> sums;
    for (const DayRecord &r : records) {
        Sum &sum = sums[r.day];
        sum.downloaded = add(sum.downloaded, r.downloaded);
        sum.uploaded = add(sum.uploaded, r.uploaded);
    }
    return sums;
}

void addDay(Slot *slot, const Sum &sum)
{
    slot->hasData = true;
    slot->downloaded = add(slot->downloaded, sum.downloaded);
    slot->uploaded = add(slot->uploaded, sum.uploaded);
    slot->daysOverDownload += overDownloadLimit(sum.downloaded) ? 1 : 0;
    slot->daysOverUpload += overUploadLimit(sum.uploaded) ? 1 : 0;
}

QString figure(const char *caption, qint64 bytes, int daysOver, bool month)
{
    QString text = QStringLiteral("%1: %2").arg(QLatin1String(caption), FormatMegabytes(bytes));
    if (daysOver > 0 && !month)
        text += QStringLiteral(" (über dem Limit)");
    return text;
}

QString daysOverText(int days, const char *limit)
{
    return days == 1 ? QStringLiteral("1 Tag über dem %1-Limit").arg(QLatin1String(limit))
                     : QStringLiteral("%1 Tage über dem %2-Limit").arg(days).arg(QLatin1String(limit));
}

} // namespace

Log parseLog(const QByteArray &bytes)
{
    Log log;
    QList<Line> lines;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', at);
        Line line;
        line.ended = end >= 0;
        line.text = QByteArrayView(bytes).sliced(at, (line.ended ? end : bytes.size()) - at);
        if (line.text.endsWith('\r'))
            line.text.chop(1);
        // A record cut off without its line end has the next one glued to it: the cut-off part ends
        // there, unfinished.
        const qsizetype glued = line.text.indexOf("TimePeriod", 1);
        if (glued > 0) {
            lines.append({line.text.first(glued), false});
            line.text = line.text.sliced(glued);
        }
        lines.append(line);
        at = line.ended ? end + 1 : bytes.size();
    }

    // An entry ends at an empty line or where the next record begins, so that a record cut off by a
    // crash costs only itself.
    QList<Line> entry;
    auto close = [&] {
        if (entry.isEmpty())
            return;
        DayRecord r;
        if (record(entry, &r))
            log.records.append(r);
        else
            ++log.unreadable;
        entry.clear();
    };
    for (const Line &line : lines) {
        if (line.text.isEmpty()) {
            close();
            continue;
        }
        if (line.text.startsWith("TimePeriod"))
            close();
        entry.append(line);
    }
    close();
    return log;
}

Log readLog(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        Log log;
        log.state = LogState::Missing;
        return log;
    }
    // A folder, or a pipe that would never end, is no log file.
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        Log log;
        log.state = LogState::Unreadable;
        return log;
    }
    QByteArray bytes;
    if (file.size() > MaxReadBytes) {
        file.seek(file.size() - MaxReadBytes);
        bytes = file.read(MaxReadBytes);
        // The cut falls inside a record: begin with the next whole one.
        const qsizetype next = bytes.indexOf("\nTimePeriod");
        bytes = next < 0 ? QByteArray() : bytes.mid(next + 1);
    } else {
        bytes = file.readAll();
    }
    return parseLog(bytes);
}

QList<Slot> days(const QList<DayRecord> &records, QDate today, int count)
{
    const QMap<QDate, Sum> sums = sumsPerDay(records);
    QList<Slot> columns;
    for (int i = count - 1; i >= 0; --i) {
        Slot slot;
        slot.first = today.addDays(-i);
        const auto found = sums.constFind(slot.first);
        if (found != sums.cend())
            addDay(&slot, *found);
        columns.append(slot);
    }
    return columns;
}

QList<Slot> months(const QList<DayRecord> &records, QDate today, int count)
{
    const QDate current(today.year(), today.month(), 1);
    QList<Slot> columns;
    for (int i = count - 1; i >= 0; --i) {
        Slot slot;
        slot.month = true;
        slot.first = current.addMonths(-i);
        columns.append(slot);
    }
    if (columns.isEmpty())
        return columns;
    const QDate firstMonth = columns.first().first;
    const QMap<QDate, Sum> sums = sumsPerDay(records);
    for (auto it = sums.cbegin(); it != sums.cend(); ++it) {
        const QDate day = it.key();
        if (day < firstMonth || day > today)
            continue;
        const int index = (day.year() - firstMonth.year()) * 12 + day.month() - firstMonth.month();
        addDay(&columns[index], it.value());
    }
    return columns;
}

QDate accountingDate(TDateTime t)
{
    return QDate(1899, 12, 30).addDays(AccountingDay::of(t));
}

bool overDownloadLimit(qint64 bytes)
{
    return double(bytes) / Limits::BytesPerMB > Limits::DownloadLimitMB;
}

bool overUploadLimit(qint64 bytes)
{
    return double(bytes) / Limits::BytesPerMB > Limits::UploadLimitMB;
}

QString shortLabel(const Slot &slot)
{
    if (slot.month)
        return QStringLiteral("%1 %2")
            .arg(QString::fromUtf8(MonthShortNames[slot.first.month() - 1]))
            .arg(slot.first.year());
    return slot.first.toString(QStringLiteral("dd.MM."));
}

QString longLabel(const Slot &slot)
{
    if (slot.month)
        return QStringLiteral("%1 %2")
            .arg(QString::fromUtf8(MonthNames[slot.first.month() - 1]))
            .arg(slot.first.year());
    return slot.first.toString(QStringLiteral("dd.MM.yyyy"));
}

QString figures(const Slot &slot)
{
    QString title = longLabel(slot);
    if (slot.live)
        title += slot.month ? QStringLiteral(" (läuft noch)") : QStringLiteral(" (heute, läuft noch)");
    QStringList lines = {title};
    if (!slot.hasData) {
        lines.append(slot.month ? QStringLiteral("Keine Einträge im Protokoll")
                                : QStringLiteral("Kein Eintrag im Protokoll"));
        return lines.join(QLatin1Char('\n'));
    }
    lines.append(figure("Download", slot.downloaded, slot.daysOverDownload, slot.month));
    lines.append(figure("Upload", slot.uploaded, slot.daysOverUpload, slot.month));
    if (slot.month && slot.daysOverDownload > 0)
        lines.append(daysOverText(slot.daysOverDownload, "Download"));
    if (slot.month && slot.daysOverUpload > 0)
        lines.append(daysOverText(slot.daysOverUpload, "Upload"));
    return lines.join(QLatin1Char('\n'));
}

QString note(const Log &log)
{
    switch (log.state) {
    case LogState::Missing:
        return QStringLiteral("Im Protokoll steht noch kein abgeschlossener Tag.");
    case LogState::Unreadable:
        return QStringLiteral("Das Protokoll ließ sich nicht lesen; hier steht nur der heutige Tag.");
    case LogState::Read:
        break;
    }
    if (log.unreadable == 1)
        return QStringLiteral("1 Eintrag im Protokoll war nicht lesbar und fehlt hier.");
    if (log.unreadable > 1)
        return QStringLiteral("%1 Einträge im Protokoll waren nicht lesbar und fehlen hier.")
            .arg(log.unreadable);
    if (log.records.isEmpty())
        return QStringLiteral("Im Protokoll steht noch kein abgeschlossener Tag.");
    return QString();
}

} // namespace History
