#include "traffic/Forecast.h"

#include "traffic/AccountingDay.h"
#include "traffic/Limits.h"

#include <QDateTime>

namespace {

constexpr TDateTime Minute = 1.0 / (24 * 60);
constexpr TDateTime Hour = 1.0 / 24;
// The day's first seconds say nothing of its pace: a single page would reach any limit by noon.
constexpr TDateTime ShortestSpan = Minute;
// Times are fractions of days: a reading an hour old may come out a hair younger.
constexpr TDateTime Slack = 0.001 / 86400;

} // namespace

void Forecast::record(TDateTime t, qint64 downloaded, qint64 uploaded)
{
    const Reading reading{t, {downloaded, uploaded}};
    if (!m_readings.empty()) {
        const Reading &last = m_readings.back();
        const bool anotherDay = AccountingDay::of(last.t) != AccountingDay::of(t);
        if (anotherDay || t < last.t || downloaded < last.bytes[0] || uploaded < last.bytes[1])
            m_readings.clear();
    }
    // The latest reading replaces one taken less than a minute after the one before it.
    if (m_readings.size() >= 2 && t - m_readings[m_readings.size() - 2].t < Minute - Slack)
        m_readings.back() = reading;
    else
        m_readings.push_back(reading);
    while (m_readings.size() > 2 && m_readings[1].t <= t - Hour + Slack)
        m_readings.pop_front();
}

std::optional<Forecast::Reach> Forecast::reach(TDateTime now) const
{
    if (m_readings.empty() || AccountingDay::of(m_readings.back().t) != AccountingDay::of(now))
        return std::nullopt;
    const TDateTime dayStart = AccountingDay::periodStart(now);
    const TDateTime dayEnd = dayStart + 1;
    const Reading &latest = m_readings.back();
    // The newest reading at least an hour old begins the hour; without one, the day's start at 0 does.
    const Reading *from = nullptr;
    for (const Reading &reading : m_readings) {
        if (reading.t > now - Hour + Slack)
            break;
        from = &reading;
    }
    const TDateTime since = from ? from->t : dayStart;
    const TDateTime span = now - since;
    if (span < ShortestSpan)
        return std::nullopt;

    std::optional<Reach> earliest;
    for (int direction = 0; direction < 2; ++direction) {
        const double limit = Limits::limitMB(direction) * Limits::BytesPerMB;
        const double counted = double(latest.bytes[direction]);
        const double rate = (counted - (from ? double(from->bytes[direction]) : 0.0)) / span;
        if (counted >= limit || rate <= 0)
            continue;
        const TDateTime at = now + (limit - counted) / rate;
        if (at < dayEnd && (!earliest || at < earliest->at))
            earliest = Reach{direction, at};
    }
    return earliest;
}

QString Forecast::text(const Reach &reach)
{
    // The minute it falls in, never a minute early; half a millisecond for the day fraction's rounding.
    const QDateTime when = DateTime::toQDateTime(reach.at + Slack / 2);
    return QStringLiteral("Bei diesem Tempo ist das %1 um %2 erreicht")
        .arg(Limits::limitName(reach.direction), when.toString(QStringLiteral("HH:mm")));
}
