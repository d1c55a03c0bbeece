#pragma once

#include "platform/DateTime.h"
#include "traffic/Flows.h"

#include <QObject>
#include <QString>

class CampusSession;
class DailyAlarm;
class Limits;
class ProgramUse;

// The log file that keeps one record per closed accounting day.
extern QString LogFileName;

// The day's accounting: counted traffic goes to the counters while logged in, and each morning's
// closing at 07:01 writes the day's record to the log file and starts the counters again, also
// across sleep, a stopped program and a clock that jumps.
class Accounting : public QObject
{
    Q_OBJECT
public:
    Accounting(Limits *limits, CampusSession *session, QObject *parent = nullptr);

    // The time of the last counted traffic, as stored.
    TDateTime LastTransfer() const { return m_lastTransfer; }
    // The closing's alarm at 07:01; it runs the closing only while active.
    const DailyAlarm *alarm() const { return Alarm; }
    void setAlarmActive(bool active);
    // Which programs used the counted bytes; none where they are not attributed.
    void setProgramUse(ProgramUse *programs) { m_programs = programs; }

    void setLastTransferForTesting(TDateTime time) { m_lastTransfer = time; }

    // The counters as the last run left them in the store, with the days since closed.
    void startDay();
    void AddTraffic(quint32 count, int direction, const FlowBatch &flows = {});
    void WriteLogRecord(TDateTime dateTime, qint64 downloaded, qint64 uploaded);
    void AlarmAlarm(TDateTime triggerTime);
    void CatchUpDays();
    // Today's 07:01 passed without a closing (a clock set back closes nothing).
    bool closingMissed(TDateTime now) const;
    bool closingOverdue(TDateTime now) const;

signals:
    void balloon(int kind, const QString &title, const QString &text);

private:
    void runDailyClosing(TDateTime now);
    void writeDayRecords(qint64 days);

    Limits *m_limits;
    CampusSession *m_session;
    TDateTime m_lastTransfer = 0;
    DailyAlarm *Alarm = nullptr;
    ProgramUse *m_programs = nullptr;
    // The log file refused a record: told once until it takes one again.
    bool m_logRefusalShown = false;
};
