#pragma once

#include "platform/DateTime.h"
#include "traffic/Forecast.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class Accounting;
class Capture;
class CampusSession;
class FlowResolver;
class Instance;
class Limits;
class NoticeCheck;
class ProgramUse;
class QTimer;
class UserChoices;
class Wake;
class WakeWatch;

// The running program without its windows: it owns the rules' services, runs the start (find the campus
// adapter, wait for one, start counting) and the exit, answers "/STATUS" and carries out forwarded
// logins and logouts. The views learn through its signals what to show.
class Program : public QObject
{
    Q_OBJECT
public:
    // Creates the services in the order the start relies on; nothing runs until start().
    explicit Program(QObject *parent = nullptr);
    ~Program() override;

    UserChoices *choices() const { return m_choices; }
    CampusSession *session() const { return m_session; }
    Limits *limits() const { return m_limits; }
    Accounting *accounting() const { return m_accounting; }
    NoticeCheck *noticeCheck() const { return m_noticeCheck; }
    // These exist once start() ran; programUse and flowResolver not where programs are not attributed,
    // wakeWatch only once the counting runs.
    Capture *capture() const { return m_capture; }
    ProgramUse *programUse() const { return m_programUse; }
    FlowResolver *flowResolver() const { return m_flowResolver; }
    WakeWatch *wakeWatch() const { return m_wakeWatch; }

    // The first instance's command channel: it holds commands until all forms exist and discards them
    // once the exit began.
    void setInstance(Instance *instance) { m_instance = instance; }

    // The start: counting begins at once, after a wait for the campus network, or never (fatalError).
    void start();
    // Started by the session's autostart: a laptop that starts off campus waits quietly for the campus
    // network as long as the session lasts, instead of a minute and a message at every login.
    void setStartedBySession(bool bySession) { m_startedBySession = bySession; }
    bool isStarted() const { return m_started; }
    bool startupFailed() const { return m_startupFailed; }
    bool waitingForCampus() const { return m_waitingForCampus; }
    // Runs next once the counting runs: at once, or when a campus address came while waiting for one.
    // Never after a fatal start-up error.
    void whenStarted(std::function<void()> next);
    // The end was asked for while waiting for the campus network: the wait ends without a message.
    void stopWaitingForCampus();
    // All forms exist: commands, tray input and the daily closing are taken from here on.
    void setFormsReady();

    // The exit sequence on the event loop: timers stop, counts are saved, the auto-logout gets its
    // limit, the captures take their last hand-overs; `done` runs at the end. Runs once.
    void exit(std::function<void()> done = {});
    bool exitStarted() const { return m_exitStarted; }

    // A forwarded command (0 login, 1 logout, 2 window); `done` runs once it has been carried out.
    void runCommand(quint32 wParam, qint32 lParam, std::function<void()> done);

    // What the tray's tip and the about box show of the addresses.
    QByteArray localAddress() const;
    QByteArray publicAddress() const;
    bool countingPaused() const;
    // Once a limit warned: today's largest user of the line, or empty.
    QString largestUser() const;

    // When today's pace reaches a limit before the day ends ("Bei diesem Tempo ist das Downloadlimit um
    // 23:40 erreicht"), or empty.
    QString forecastText() const;

    // The state a second start with "/STATUS" prints.
    QByteArray statusJson() const;

    // The exit gives its logout this long: a session's end gives its programs a few seconds in all, and
    // the capture's stop takes half a second after it.
    static constexpr std::chrono::milliseconds ExitLogoutLimit{1500};
    // How long a start waits for the campus network to come up.
    static constexpr int CampusWaitMs = 60000;

signals:
    void balloon(int kind, const QString &title, const QString &text);
    // An address or the paused state changed.
    void trayTipChanged();
    void waitingForCampusChanged(bool waiting);
    void started();
    // The start cannot go on; the program ends after the message.
    void fatalError(const QString &text);
    // Command 2: the window shown or hidden.
    void windowRequested(bool show);
    void largestUserChanged();
    void forecastChanged();
    // The exit began, before any of its steps: nothing may log in again or open a dialog.
    void exitBegins();
    // The exit's last step, just before its `done`.
    void exitEnds();

private:
    void waitForCampusAdapter();
    void endCampusWait();
    void startCounting(const QByteArray &device);
    void failStart(const QString &text);
    void tellPossibleLoss();
    void followForecast();

    UserChoices *m_choices = nullptr;
    CampusSession *m_session = nullptr;
    Limits *m_limits = nullptr;
    Accounting *m_accounting = nullptr;
    NoticeCheck *m_noticeCheck = nullptr;
    Wake *m_wake = nullptr;
    Capture *m_capture = nullptr;
    FlowResolver *m_flowResolver = nullptr;
    ProgramUse *m_programUse = nullptr;
    WakeWatch *m_wakeWatch = nullptr;
    Instance *m_instance = nullptr;

    QTimer *m_campusWait = nullptr;
    bool m_waitingForCampus = false;
    bool m_startedBySession = false;
    bool m_started = false;
    bool m_startupFailed = false;
    bool m_exitStarted = false;
    Forecast m_forecast;
    std::optional<Forecast::Reach> m_reach;
    QTimer *m_forecastLook = nullptr;
    // The accounting day whose possible loss of counts the student was told of.
    TDateTime m_lossToldDay = -1;
};
