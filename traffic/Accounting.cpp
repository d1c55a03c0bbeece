#include "traffic/Accounting.h"

#include "access/Session.h"
#include "platform/DailyAlarm.h"
#include "platform/LogFile.h"
#include "platform/Registry.h"
#include "settings/Store.h"
#include "traffic/AccountingDay.h"
#include "traffic/History.h"
#include "traffic/Limits.h"
#include "traffic/ProgramUse.h"

#include <QDir>

namespace {

const QByteArray LogPendingName = QByteArrayLiteral("logpending");

} // namespace

QString LogFileName;

Accounting::Accounting(Limits *limits, CampusSession *session, QObject *parent)
    : QObject(parent), m_limits(limits), m_session(session)
{
    Alarm = new DailyAlarm(this);
    Alarm->setObjectName(QStringLiteral("Alarm"));
    Alarm->setTime(QTime(7, 1));
    connect(Alarm, &DailyAlarm::alarm, this, &Accounting::AlarmAlarm);
}

void Accounting::startDay()
{
    // A counter below zero or a date that is no date would only mislead the accounting.
    m_limits->loadCounters();
    m_lastTransfer = ReadDateSetting(Stored::LastTransfer, DateTime::now());
    CatchUpDays();
    if (m_programs)
        m_programs->fitTo(m_limits->Downloaded(), m_limits->Uploaded());
    m_limits->SetDownloaded(false, m_limits->Downloaded());
    m_limits->SetUploaded(false, m_limits->Uploaded());
}

void Accounting::AddTraffic(quint32 count, int direction, const FlowBatch &flows)
{
    if (!m_session->LoggedIn())
        return;
    // A closing missed while the computer slept comes first, so the new day's limits are judged on the
    // new day's traffic only.
    const TDateTime now = DateTime::now();
    // The bytes came while logged in: they count for the new day whatever the re-login brings.
    if (closingOverdue(now))
        runDailyClosing(now);
    m_lastTransfer = now;
    WriteDateSetting(Stored::LastTransfer, m_lastTransfer);
    if (direction == 0) {
        m_limits->SetDownloaded(true, m_limits->Downloaded() + count);
        m_session->downloadCounted();
    } else {
        m_limits->SetUploaded(true, m_limits->Uploaded() + count);
    }
    // After the counters: a crash in between leaves these bytes unnamed, never named twice.
    if (m_programs)
        m_programs->add(direction, flows);
}

void Accounting::WriteLogRecord(TDateTime dateTime, qint64 downloaded, qint64 uploaded)
{
    const TDateTime start = AccountingDay::periodStart(dateTime);
    const TDateTime end = start + 1;
    const QString last = downloaded > 0 || uploaded > 0 ? DateTime::toText(dateTime) : QStringLiteral("none");
    const QString record = QStringLiteral("TimePeriod        = %1 --- %2\r\n"
                                          "LastTransfer      = %3\r\n"
                                          "BytesDownloaded   = %4\r\n"
                                          "BytesUploaded     = %5\r\n"
                                          "\r\n")
                               .arg(DateTime::toText(start), DateTime::toText(end), last)
                               .arg(downloaded)
                               .arg(uploaded);
    // Records the file refused wait in the store and go in first, in the same write, once it takes them.
    Registry &store = Registry::instance();
    const auto waiting = store.read(SettingsKey, LogPendingName);
    const QByteArray records = (waiting ? waiting->data : QByteArray()) + record.toLatin1();
    QString why;
    if (LogFile::append(LogFileName, records, &why)) {
        if (waiting)
            store.remove(SettingsKey, LogPendingName);
        m_logRefusalShown = false;
        return;
    }
    store.write(SettingsKey, LogPendingName, Registry::REG_BINARY, records);
    if (m_logRefusalShown)
        return;
    m_logRefusalShown = true;
    // A balloon, not a box: a closing runs inside a hand-over, which a modal box would hold up.
    emit balloon(3, QStringLiteral("Protokoll nicht geschrieben"),
                 QStringLiteral("%1 kann nicht geschrieben werden: %2. Die Tageswerte bleiben in den "
                                "Einstellungen und werden nachgetragen, sobald die Datei wieder "
                                "beschreibbar ist.")
                     .arg(QDir::toNativeSeparators(LogFileName), why));
}

bool Accounting::closingMissed(TDateTime now) const
{
    // Every closing moves the last traffic past its 07:01, so traffic from before the latest 07:01
    // was never closed, however long the computer slept. Half a second covers the rounding of stored
    // times. A clock set back closes nothing.
    constexpr double HalfASecond = 0.5 / 86400.0;
    return !(m_lastTransfer > now) && m_lastTransfer < AccountingDay::lastClosingTime(now) - HalfASecond;
}

bool Accounting::closingOverdue(TDateTime now) const
{
    // Today's 07:01 has passed without a closing, whatever day the counters' last traffic names: traffic
    // between 07:00 and 07:01 already carries the new day's date. Before 07:01 an earlier morning's
    // closing is overdue when the computer slept through it.
    if (m_lastTransfer > now)
        return false;
    if (AccountingDay::pastClosingTime(now) && Alarm->tag() != qint64(DateTime::dateOf(now)))
        return true;
    return closingMissed(now) &&
           Alarm->tag() != AccountingDay::closingDateOf(AccountingDay::lastClosingTime(now));
}

void Accounting::setAlarmActive(bool active)
{
    Alarm->setActive(active);
}

void Accounting::AlarmAlarm(TDateTime triggerTime)
{
    // The whole date: the day of the month alone would skip a closing a month later.
    if (Alarm->tag() == qint64(DateTime::dateOf(triggerTime)))
        return;
    if (AccountingDay::isClosingMinute(triggerTime) || closingOverdue(triggerTime))
        runDailyClosing(triggerTime);
}

void Accounting::runDailyClosing(TDateTime now)
{
    // Before 07:00 a late closing answers for yesterday's 07:01 only; today's is still to come.
    Alarm->setTag(AccountingDay::closingDateOf(now));

    writeDayRecords(std::max<qint64>(1, AccountingDay::daysBetween(m_lastTransfer, now)));
    m_limits->SetDownloaded(false, 0);
    m_limits->SetUploaded(false, 0);
    // The closed day must not be written again by a later closing or the next start.
    m_lastTransfer = now;
    WriteDateSetting(Stored::LastTransfer, m_lastTransfer);
    m_session->reloginAfterClosing();
}

void Accounting::writeDayRecords(qint64 days)
{
    // One record per accounting day from the counters' own on; only the first carries the counts.
    if (m_programs)
        m_programs->closeDay(History::accountingDate(m_lastTransfer));
    for (qint64 i = 0; i < days; ++i)
        WriteLogRecord(m_lastTransfer + double(i), i == 0 ? m_limits->Downloaded() : 0,
                       i == 0 ? m_limits->Uploaded() : 0);
}

void Accounting::CatchUpDays()
{
    const TDateTime now = DateTime::now();
    const qint64 n = AccountingDay::daysBetween(m_lastTransfer, now);
    // Traffic between 07:00 and 07:01 of a run that ended before 07:01 is in today's accounting day,
    // but the counters still hold yesterday's bytes: close them as the 07:01 would have.
    if (n > 0 || closingMissed(now)) {
        writeDayRecords(std::max<qint64>(1, n));
        m_limits->clearCounters();
        m_lastTransfer = now;
        WriteDateSetting(Stored::LastTransfer, m_lastTransfer);
    }
    // A start from 07:01 on comes after today's closing time: the days before are closed above, and
    // counters of today's accounting day go on with it. From 07:00 a start that closed days was today's
    // closing too, and 07:01 must not close the day just begun.
    if (AccountingDay::pastClosingTime(now) || (n > 0 && DateTime::hourOf(now) >= AccountingDay::StartHour))
        Alarm->setTag(qint64(DateTime::dateOf(now)));
}
