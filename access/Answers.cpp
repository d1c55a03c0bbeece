/*
 * Reads figures and addresses out of the bytes of server answers. daysUntilUnblocked finds two
 * figures behind their "(max. …)" markers through figureBehind, which trims the bytes after the
 * marker and parses them with readLenientNumber. It then counts the days of 20% decay until both
 * figures are under their limits. The address readers only cut text between fixed markers or check
 * its length.
 */
#include "access/Answers.h"

#include <clocale>
#include <cstdlib>

namespace Answers {
namespace {

// Every byte up to 32 (space and the control bytes) is cut from both ends; a text made only of
// such bytes gives an empty result.
QByteArray trimControls(const QByteArray &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 32)
        ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32)
        --end;
    return text.mid(start, end - start);
}

// Parses at most 30 bytes after the marker; an absent marker gives 0, and with cutAtLineFeed only
// the part before the first line feed counts.
double figureBehind(const QByteArray &message, const char *marker, bool cutAtLineFeed)
{
    const qsizetype at = message.indexOf(marker);
    if (at < 0)
        return 0;
    QByteArray figure = trimControls(message.mid(at + qstrlen(marker), 30));
    if (cutAtLineFeed) {
        const qsizetype lf = figure.indexOf('\n');
        if (lf >= 0)
            figure.truncate(lf);
    }
    return readLenientNumber(figure);
}

} // namespace

// Keeps only digits, signs, "E", "e" and ".", so "1,234.5" becomes "1234.5"; a trailing "-" or "."
// gets a "0", so "12." reads as 12.0.
double readLenientNumber(const QByteArray &text)
{
    QByteArray kept;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'E' || c == 'e' || c == '.')
            kept.append(c);
    }
    if (kept.endsWith('-') || kept.endsWith('.'))
        kept.append('0');
    if (kept.isEmpty())
        return 0;
    // The C library under its own "C" locale: a point on every desktop, infinity for a figure too large
    // and 0 for one too small to hold.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char *stop = nullptr;
    const double value = strtod_l(kept.constData(), &stop, cLocale);
    // The whole kept text must be consumed: "1-2" stops at the "-" and gives 0.
    return stop == kept.constData() + kept.size() ? value : 0;
}

// Both figures shrink by 20% a day until both are under their limits, e.g. down 1000 and up 0 give
// 1000, 800, 640: 2 days; absent markers give 0 days.
int daysUntilUnblocked(const QByteArray &message)
{
    double down = figureBehind(message, "(max. 700): ", true);
    double up = figureBehind(message, "(max. 350): ", false);
    int days = 0;
    // A figure that reads as infinite would never fall below its limit.
    while ((down >= 700 || up >= 350) && days < MaxDays) {
        down *= 0.8;
        up *= 0.8;
        ++days;
    }
    return days;
}

QByteArray withDaysUntilUnblocked(const QByteArray &message)
{
    const int days = daysUntilUnblocked(message);
    if (days <= 0)
        return message;
    if (days >= MaxDays)
        return message + "\n\nTage bis entspeerung: mehr als " + QByteArray::number(MaxDays);
    return message + "\n\nTage bis entspeerung: " + QByteArray::number(days);
}

// The address runs up to, but not including, the first ">" within 200 bytes of its start; no ">"
// there gives an empty result.
QByteArray statisticAddress(const QByteArray &body)
{
    const qsizetype at = body.indexOf("http://statistic.");
    if (at < 0)
        return QByteArray();
    const QByteArray window = body.mid(at, 200);
    const qsizetype end = window.indexOf('>');
    return end < 0 ? QByteArray() : window.left(end);
}

QByteArray echoAddress1(const QByteArray &body, bool *valid)
{
    *valid = body.size() >= 7 && body.size() <= 15;
    return *valid ? body : QByteArray();
}

QByteArray echoAddress2(const QByteArray &body, bool *valid)
{
    *valid = false;
    const qsizetype at = body.indexOf("Your IP: ");
    if (at < 0)
        return QByteArray();
    // 9 is the length of "Your IP: ".
    const qsizetype start = at + 9;
    const qsizetype end = body.indexOf(" <!--    END PRINT TIME AND DATE    -->");
    // The end marker is searched from the body's start, so valid can be true with an empty result
    // when that marker lies before the address.
    if (end < 0)
        return QByteArray();
    *valid = true;
    return end < start ? QByteArray() : body.mid(start, end - start);
}

} // namespace Answers
