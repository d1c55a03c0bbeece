#pragma once

#include "platform/DateTime.h"

#include <QObject>

class CampusSession;
class QTimer;
class Wake;

// Back online after sleep or after the campus address returns: the overdue closing at once, and the
// connection check of "Bleib ständig online" once the adapter is usable.
class WakeWatch : public QObject
{
    Q_OBJECT
public:
    WakeWatch(Wake *wake, CampusSession *session, QObject *parent = nullptr);

    void wakeBefore();
    void wakeAfter();
    void wakeCheck();

signals:
    // A closing may be overdue: the accounting decides.
    void closingDue(TDateTime now);

private:
    bool wakeAllowed() const;

    Wake *m_wake;
    CampusSession *m_session;
    QTimer *m_wakeCheck = nullptr;
    qint64 m_wakeFirstEventMs = 0;
    bool m_wakeKeepOnline = false;
    bool m_wakeChecking = false;
};
