#include "app/Application.h"
#include "app/Monitor.h"

#include "platform/DailyAlarm.h"
#include "platform/LogFile.h"
#include "platform/Registry.h"
#include "settings/Settings.h"
#include "settings/Store.h"
#include "traffic/AccountingDay.h"

#include <QCheckBox>
#include <QDir>
#include <QTimer>

namespace {

const QByteArray LogPendingName = QByteArrayLiteral("logpending");

} // namespace

void TFrmMonitor::AddTraffic(quint32 count, int direction)
{
    if (!LoggedIn)
        return;
    // A closing missed while the computer slept comes first, so the new day's limits are judged on the
    // new day's traffic only.
    const TDateTime now = DateTime::now();
    // The bytes came while logged in: they count for the new day whatever the re-login brings.
    if (closingOverdue(now))
        runDailyClosing(now);
    LastTransfer = now;
    WriteDateSetting("date", LastTransfer);
    if (direction == 0) {
        SetDownloaded(true, Downloaded + count);
        restartIfRunning(tKeepAlive);
        restartIfRunning(tDisconnected);
    } else {
        SetUploaded(true, Uploaded + count);
    }
}

void TFrmMonitor::WriteLogRecord(TDateTime dateTime, qint64 downloaded, qint64 uploaded)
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
    ShowBalloon(3, QStringLiteral("Protokoll nicht geschrieben"),
                QStringLiteral("%1 kann nicht geschrieben werden: %2. Die Tageswerte bleiben in den "
                               "Einstellungen und werden nachgetragen, sobald die Datei wieder "
                               "beschreibbar ist.")
                    .arg(QDir::toNativeSeparators(LogFileName), why));
}

bool TFrmMonitor::closingMissed(TDateTime now) const
{
    // Every closing moves the last traffic past its 07:01, so traffic from before the latest 07:01
    // was never closed, however long the computer slept. Half a second covers the rounding of stored
    // times. A clock set back closes nothing.
    constexpr double HalfASecond = 0.5 / 86400.0;
    return !(LastTransfer > now) && LastTransfer < AccountingDay::lastClosingTime(now) - HalfASecond;
}

bool TFrmMonitor::closingOverdue(TDateTime now) const
{
    // Today's 07:01 has passed without a closing, whatever day the counters' last traffic names: traffic
    // between 07:00 and 07:01 already carries the new day's date. Before 07:01 an earlier morning's
    // closing is overdue when the computer slept through it.
    if (LastTransfer > now)
        return false;
    if (AccountingDay::pastClosingTime(now) && Alarm->tag() != qint64(DateTime::dateOf(now)))
        return true;
    return closingMissed(now) &&
           Alarm->tag() != AccountingDay::closingDateOf(AccountingDay::lastClosingTime(now));
}

void TFrmMonitor::AlarmAlarm(TDateTime triggerTime)
{
    // The whole date: the day of the month alone would skip a closing a month later.
    if (Alarm->tag() == qint64(DateTime::dateOf(triggerTime)))
        return;
    if (AccountingDay::isClosingMinute(triggerTime) || closingOverdue(triggerTime))
        runDailyClosing(triggerTime);
}

void TFrmMonitor::runDailyClosing(TDateTime now)
{
    // Before 07:00 a late closing answers for yesterday's 07:01 only; today's is still to come.
    Alarm->setTag(AccountingDay::closingDateOf(now));

    writeDayRecords(std::max<qint64>(1, AccountingDay::daysBetween(LastTransfer, now)));
    SetDownloaded(false, 0);
    SetUploaded(false, 0);
    // The closed day must not be written again by a later closing or the next start.
    LastTransfer = now;
    WriteDateSetting("date", LastTransfer);

    if (!LoggedIn && !FrmSettings->boxAutoLogin->isChecked())
        return;
    // The last hand-over at exit may close the day, but a login now would undo the logout at exit.
    const Application *app = Application::get();
    if (m_destroyed || (app && (app->terminationRequested() || app->exiting())))
        return;
    if (!beginAccess())
        return;
    reloginAfterClosing();
    endAccess();
}

void TFrmMonitor::reloginAfterClosing()
{
    SetLoggedIn(false);
    recallPassword();
    // Without a stored password a login could only blame the user's credentials.
    if (Password.isEmpty()) {
        ShowBalloon(3, QStringLiteral("Verbindung unterbrochen"),
                    QStringLiteral("Bitte manuell wieder einloggen."));
        return;
    }
    ReportLoginResult(DoLogin(LoginID, Password), QStringLiteral("Sie sind jetzt wieder online."));
}

void TFrmMonitor::writeDayRecords(qint64 days)
{
    // One record per accounting day from the counters' own on; only the first carries the counts.
    for (qint64 i = 0; i < days; ++i)
        WriteLogRecord(LastTransfer + double(i), i == 0 ? Downloaded : 0, i == 0 ? Uploaded : 0);
}

void TFrmMonitor::CatchUpDays()
{
    const TDateTime now = DateTime::now();
    const qint64 n = AccountingDay::daysBetween(LastTransfer, now);
    // Traffic between 07:00 and 07:01 of a run that ended before 07:01 is in today's accounting day,
    // but the counters still hold yesterday's bytes: close them as the 07:01 would have.
    if (n > 0 || closingMissed(now)) {
        writeDayRecords(std::max<qint64>(1, n));
        Downloaded = 0;
        Uploaded = 0;
        WriteInt64Setting("downloaded", 0);
        WriteInt64Setting("uploaded", 0);
        LastTransfer = now;
        WriteDateSetting("date", LastTransfer);
    }
    // A start from 07:01 on comes after today's closing time: the days before are closed above, and
    // counters of today's accounting day go on with it. From 07:00 a start that closed days was today's
    // closing too, and 07:01 must not close the day just begun.
    if (AccountingDay::pastClosingTime(now) || (n > 0 && DateTime::hourOf(now) >= 7))
        Alarm->setTag(qint64(DateTime::dateOf(now)));
}
