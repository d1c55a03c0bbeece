#include "app/program/Program.h"

#include "access/Session.h"
#include "access/WakeWatch.h"
#include "app/Lifetime.h"
#include "app/Status.h"
#include "app/Text.h"
#include "notices/NoticeCheck.h"
#include "platform/DailyAlarm.h"
#include "platform/Instance.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Wake.h"
#include "settings/Choices.h"
#include "traffic/Accounting.h"
#include "traffic/AccountingDay.h"
#include "traffic/Capture.h"
#include "traffic/FlowResolver.h"
#include "traffic/Limits.h"
#include "traffic/ProgramUse.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

StatusCounter counter(qint64 bytes, LimitState state, double limitMB)
{
    return {bytes, FormatMegabytes(bytes), qint64(limitMB * Limits::BytesPerMB), state != LimitState::Normal,
            state == LimitState::Over};
}

} // namespace

Program::Program(QObject *parent) : QObject(parent)
{
    m_choices = new UserChoices(this);
    m_session = new CampusSession(this);
    m_session->setOptions(m_choices);
    m_limits = new Limits(m_session, this);
    m_accounting = new Accounting(m_limits, m_session, this);
    m_noticeCheck = new NoticeCheck(this);
    m_noticeCheck->setOptions(m_choices);

    connect(m_session, &CampusSession::balloon, this, &Program::balloon);
    connect(m_limits, &Limits::balloon, this, &Program::balloon);
    connect(m_accounting, &Accounting::balloon, this, &Program::balloon);
    connect(m_session, &CampusSession::externalIPChanged, this, &Program::trayTipChanged);
    connect(m_limits, &Limits::stateChanged, this, &Program::largestUserChanged);
    connect(m_limits, &Limits::counterChanged, this, [this] {
        m_forecast.record(DateTime::now(), m_limits->Downloaded(), m_limits->Uploaded());
        followForecast();
    });
    // Without traffic the hour's pace falls: the moment moves on, or goes.
    m_forecastLook = new QTimer(this);
    m_forecastLook->setInterval(60000);
    connect(m_forecastLook, &QTimer::timeout, this, &Program::followForecast);
    m_forecastLook->start();
    connect(m_noticeCheck, &NoticeCheck::newNotice, this, [this] {
        emit balloon(1, QStringLiteral("RZText"),
                     QStringLiteral("Es gibt eine neue RZ Mitteilung.\nBitte hier klicken um es zu lesen."));
    });
}

Program::~Program() = default;

void Program::start()
{
    Lifetime::setFormsReady(false);
    LogFileName = Paths::dataHome() + QStringLiteral("/ZEPA_Monitor/ZEPA_Monitor.log");

    // Watching before the first look, so that an address coming in between is not missed.
    m_wake = new Wake(QByteArray(), this);
    m_capture = new Capture(m_accounting, m_wake, this);
    connect(m_capture, &Capture::countingLost, this, [this](int direction) {
        emit balloon(3, QStringLiteral("Zählung unterbrochen"),
                     QStringLiteral("Der %1 kann seit einer Minute nicht mehr gezählt werden. "
                                    "ZEPA-Monitor versucht es weiter.")
                         .arg(direction == 0 ? QStringLiteral("Download") : QStringLiteral("Upload")));
    });
    connect(m_capture, &Capture::adapterChanged, this, &Program::trayTipChanged);
    connect(m_capture, &Capture::pausedChanged, this, &Program::trayTipChanged);
    connect(m_capture, &Capture::possibleLoss, this, &Program::tellPossibleLoss);
    // After the capture, so that its threads, which announce flows, are gone before the resolver.
    // Left out only where a measurement compares the capture without it.
    if (qEnvironmentVariableIsEmpty("ZEPA_NO_PROGRAMS")) {
        m_flowResolver = new FlowResolver(this);
        m_programUse = new ProgramUse(m_flowResolver, this);
        m_programUse->open(Paths::dataHome() + QStringLiteral("/ZEPA_Monitor/programs.db"));
        m_accounting->setProgramUse(m_programUse);
        m_capture->attributeFlows(m_flowResolver);
        connect(m_programUse, &ProgramUse::changed, this, &Program::largestUserChanged);
    }
    QByteArray device;
    if (m_capture->findCampusAdapter(&device))
        startCounting(device);
    else
        waitForCampusAdapter();

    // The store refuses values (locked by another program for long, a full disk, a read-only file): they
    // wait beside it, and the user may want to mend the cause. A balloon, never a box: the refusal comes
    // inside a capture thread's hand-over, which a box would hold up.
    Registry::setTroubleHook([program = QPointer<Program>(this)](bool locked, const QString &text) {
        if (!program)
            return;
        if (locked)
            emit program->balloon(2, QStringLiteral("Einstellungen gesperrt"), text);
        else
            emit program->balloon(3, QStringLiteral("Einstellungen nicht gespeichert"), text);
    });
}

void Program::startCounting(const QByteArray &device)
{
    m_wake->setInterface(device);

    m_session->startLoggedOut();
    m_accounting->startDay();

    // The right to capture sits in the helper alone; without it, it cannot open the capture.
    if (!m_capture->startCapture(device)) {
        failStart(QStringLiteral("Keine ZUW-Netz Verbindung gefunden!"));
        return;
    }
    m_wakeWatch = new WakeWatch(m_wake, m_session, this);
    connect(m_wakeWatch, &WakeWatch::closingDue, m_accounting, &Accounting::AlarmAlarm);
    // After the wake watch: a move to another interface is then seen as a loss and a return.
    connect(m_wake, &Wake::addressesChanged, m_capture, &Capture::followCampusAdapter);
    m_started = true;
    emit started();
}

void Program::whenStarted(std::function<void()> next)
{
    if (m_started) {
        next();
        return;
    }
    connect(this, &Program::started, this, std::move(next), Qt::SingleShotConnection);
}

void Program::waitForCampusAdapter()
{
    // Desktops start their autostart programs at login, before Wi-Fi has connected: the campus network
    // gets its minute, or the whole session where the session started the program.
    m_waitingForCampus = true;
    emit waitingForCampusChanged(true);
    // "Beenden" while waiting ends the program without a message.
    if (Lifetime::terminationRequested()) {
        endCampusWait();
        return;
    }
    m_campusWait = new QTimer(this);
    m_campusWait->setSingleShot(true);
    connect(m_campusWait, &QTimer::timeout, this, [this] {
        endCampusWait();
        if (!Lifetime::terminationRequested())
            failStart(QStringLiteral("Es gibt kein Netzwerkkarte mit 10.0.x.x Adresse!"));
    });
    connect(m_wake, &Wake::addressesChanged, m_campusWait, [this] {
        QByteArray device;
        if (!m_capture->findCampusAdapter(&device))
            return;
        endCampusWait();
        startCounting(device);
    });
    if (!m_startedBySession)
        m_campusWait->start(CampusWaitMs);
}

void Program::stopWaitingForCampus()
{
    if (m_waitingForCampus)
        endCampusWait();
}

void Program::endCampusWait()
{
    m_waitingForCampus = false;
    // It may be the sender of the signal that ends the wait, so it goes later; an address that comes
    // meanwhile must not start the counting after an end was asked for.
    if (m_campusWait) {
        disconnect(m_wake, nullptr, m_campusWait, nullptr);
        m_campusWait->stop();
        m_campusWait->deleteLater();
        m_campusWait = nullptr;
    }
    emit waitingForCampusChanged(false);
}

void Program::failStart(const QString &text)
{
    m_startupFailed = true;
    emit fatalError(text);
}

void Program::tellPossibleLoss()
{
    // Once an accounting day: a loss that repeats is no news.
    const TDateTime day = AccountingDay::periodStart(DateTime::now());
    if (day == m_lossToldDay)
        return;
    m_lossToldDay = day;
    emit balloon(2, QStringLiteral("Zählung möglicherweise unvollständig"),
                 QStringLiteral("Beim Zählen können Bytes verloren gegangen sein (%1 verworfene Pakete, "
                                "%2 Neustarts des Zählprogramms). Die Zähler können etwas zu niedrig sein.")
                     .arg(m_capture->droppedPackets())
                     .arg(m_capture->helperRestarts()));
}

void Program::setFormsReady()
{
    Lifetime::setFormsReady(true);
    // Checked from here on only: a closing with its re-login needs the settings dialog, and a fatal
    // start-up message must not let it run meanwhile.
    m_accounting->setAlarmActive(true);
    if (m_instance)
        m_instance->setHolding(false);
}

void Program::exit(std::function<void()> done)
{
    if (m_exitStarted) {
        if (done)
            done();
        return;
    }
    m_exitStarted = true;

    // From here on nothing may log in again or open a dialog: only the hand-overs are served.
    Lifetime::setExiting(true);
    emit exitBegins();
    if (m_instance)
        m_instance->setDiscarding(true);
    m_session->stopWatches();
    m_forecastLook->stop();
    m_accounting->setAlarmActive(false);
    m_noticeCheck->stopTimers();
    // Saved before the logout's exchange, which a session's end may not let finish; the last try, which
    // reports what is lost, comes after the capture's last hand-over.
    if (m_programUse)
        m_programUse->flush();
    Registry::instance().flush();

    auto stopCapture = [this, done = std::move(done)] {
        auto end = [this, done] {
            if (m_programUse)
                m_programUse->flush();
            emit exitEnds();
            if (done)
                done();
        };
        if (m_capture)
            m_capture->stopAtExit(end);
        else
            end();
    };
    if (m_session->LoggedIn() && m_session->AutoLogout())
        m_session->logoutAtExit(ExitLogoutLimit, stopCapture);
    else
        stopCapture();
}

void Program::runCommand(quint32 wParam, qint32 lParam, std::function<void()> done)
{
    auto finish = [done = std::move(done)] {
        if (done)
            done();
    };
    if (!Lifetime::formsReady() || Lifetime::exiting()) {
        finish();
        return;
    }
    switch (wParam) {
    case 0:
        if (m_session->LoggedIn()) {
            finish();
            return;
        }
        // A successful login has set the keep-alive timer as the setting says, as for the tray item.
        m_session->LogInOut([this, finish](CampusSession::AccessResult login) {
            if (login.ran && !login.succeeded)
                m_session->stopKeepAlive();
            finish();
        });
        return;
    case 1:
        if (!m_session->LoggedIn()) {
            finish();
            return;
        }
        m_session->LogInOut([this, finish](CampusSession::AccessResult logout) {
            if (logout.ran)
                m_session->followKeepAliveSetting();
            finish();
        });
        return;
    case 2:
        emit windowRequested(lParam != 0);
        break;
    default:
        break;
    }
    finish();
}

QByteArray Program::localAddress() const
{
    return m_capture ? m_capture->LocalIP() : QByteArray();
}

QByteArray Program::publicAddress() const
{
    return m_session->ExternalIP();
}

bool Program::countingPaused() const
{
    return m_capture && m_capture->paused();
}

QString Program::largestUser() const
{
    const bool warned =
        m_limits->downloadState() != LimitState::Normal || m_limits->uploadState() != LimitState::Normal;
    if (!warned || !m_programUse)
        return QString();
    const QList<ProgramShare> shares = m_programUse->current(m_limits->Downloaded(), m_limits->Uploaded());
    // A named program says more than the unknown rest, unless nothing was named.
    auto largest = std::find_if(shares.begin(), shares.end(), [](const ProgramShare &share) {
        return share.program != FlowResolver::unknownName();
    });
    if (largest == shares.end())
        largest = shares.begin();
    if (largest == shares.end())
        return QString();
    return QStringLiteral("Größter Verbraucher heute: %1 (%2)")
        .arg(largest->program, FormatMegabytes(largest->total()));
}

void Program::followForecast()
{
    std::optional<Forecast::Reach> reach = m_forecast.reach(DateTime::now());
    // Told again only when its text changes: the pace moves the moment by seconds with every count.
    const QString before = m_reach ? Forecast::text(*m_reach) : QString();
    m_reach = reach;
    if (forecastText() != before)
        emit forecastChanged();
}

QString Program::forecastText() const
{
    return m_reach ? Forecast::text(*m_reach) : QString();
}

QByteArray Program::statusJson() const
{
    const TDateTime now = DateTime::now();
    // Until an overdue closing has run, the counters still belong to the day of their last traffic.
    const TDateTime start =
        AccountingDay::periodStart(m_accounting->closingOverdue(now) ? m_accounting->LastTransfer() : now);
    const qint64 downloaded = m_limits->Downloaded();
    const qint64 uploaded = m_limits->Uploaded();
    Status status;
    status.download = counter(downloaded, m_limits->downloadState(), Limits::DownloadLimitMB);
    status.upload = counter(uploaded, m_limits->uploadState(), Limits::UploadLimitMB);
    status.loggedIn = m_session->LoggedIn();
    status.publicAddress = Text::fromCp1252(m_session->ExternalIP());
    status.periodStart = DateTime::toQDateTime(start);
    status.periodEnd = DateTime::toQDateTime(start + 1);
    // As the log file's record has it: a day without traffic has no last transfer.
    if (downloaded > 0 || uploaded > 0)
        status.lastTransfer = DateTime::toQDateTime(m_accounting->LastTransfer());
    status.version = QStringLiteral(ZEPA_VERSION);
    if (m_capture) {
        status.droppedPackets = m_capture->droppedPackets();
        status.captureRestarts = m_capture->helperRestarts();
        status.countingPaused = m_capture->paused();
    }
    if (m_programUse) {
        for (const ProgramShare &share : ProgramUse::top(m_programUse->current(downloaded, uploaded)))
            status.programs.append({share.program, share.downloaded, share.uploaded});
    }
    if (m_reach)
        status.forecast =
            StatusForecast{m_reach->direction == 0 ? QStringLiteral("download") : QStringLiteral("upload"),
                           DateTime::toQDateTime(m_reach->at), Forecast::text(*m_reach)};
    return ::statusJson(status);
}
