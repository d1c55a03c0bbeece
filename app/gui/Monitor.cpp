#include "app/gui/Monitor.h"

#include "access/WakeWatch.h"
#include "app/Text.h"
#include "app/gui/Application.h"
#include "notices/gui/Rztext.h"
#include "notices/gui/Statistic.h"
#include "platform/DailyAlarm.h"
#include "platform/Instance.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Wake.h"
#include "platform/gui/Pictures.h"
#include "settings/Choices.h"
#include "settings/Store.h"
#include "settings/gui/Login.h"
#include "settings/gui/Settings.h"
#include "traffic/AccountingDay.h"
#include "traffic/FlowResolver.h"
#include "traffic/ProgramUse.h"
#include "traffic/Upcapthread.h"
#include "traffic/gui/HistoryWindow.h"
#include "traffic/gui/LimitColours.h"
#include "traffic/gui/Shutdown.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QCursor>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include <algorithm>

TFrmMonitor *FrmMonitor = nullptr;
TFrmSettings *FrmSettings = nullptr;
TFrmLogin *FrmLogin = nullptr;
TFrmRZText *FrmRZText = nullptr;
TFrmShutdown *FrmShutdown = nullptr;
TFrmStatistic *FrmStatistic = nullptr;

namespace {

constexpr int ClientWidth = 322;
// The designed 221 and the row of the history button below the other components.
constexpr int ClientHeight = 221 + 33;
constexpr const char *Caption = "ZEPA-Monitor";
// The exit's logout gets this long: a session's end gives its programs a few seconds in all, and the
// capture's stop takes half a second after it.
constexpr std::chrono::milliseconds ExitLogoutLimit{1500};
// How long a start waits for the campus network to come up.
constexpr int CampusWaitMs = 60000;

QString cut(const QString &text, int size)
{
    return text.left(size - 1);
}

} // namespace

TFrmMonitor::TFrmMonitor() : QWidget(nullptr)
{
    // Construction may throw from the store; FrmMonitor is set only once the object stands.
    buildForm();
    startUp();
    // The store refuses values (locked by another program for long, a full disk, a read-only file): they
    // wait beside it, and the user may want to mend the cause. A balloon, never a box: the refusal comes
    // inside a capture thread's hand-over, which a box would hold up.
    Registry::setTroubleHook([monitor = QPointer<TFrmMonitor>(this)](bool locked, const QString &text) {
        if (!monitor)
            return;
        if (locked)
            monitor->ShowBalloon(2, QStringLiteral("Einstellungen gesperrt"), text);
        else
            monitor->ShowBalloon(3, QStringLiteral("Einstellungen nicht gespeichert"), text);
    });
}

TFrmMonitor::~TFrmMonitor() = default;

void TFrmMonitor::buildForm()
{
    setObjectName(QStringLiteral("FrmMonitor"));
    setWindowTitle(QString::fromLatin1(Caption));
    setWindowIcon(Pictures::icon("zepa-monitor"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                   Qt::CustomizeWindowHint);
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    move(192, 107);
    resize(ClientWidth, ClientHeight);
    setMinimumWidth(280);
    setMaximumHeight(353);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    const QFont valueFont(QStringLiteral("Tahoma"), 10, QFont::Bold);

    auto makeLabel = [this](const char *name, const QString &text) {
        auto *label = new QLabel(text, GroupBox1);
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    auto makeBar = [this](const char *name) {
        auto *bar = new QProgressBar(GroupBox1);
        bar->setObjectName(QLatin1String(name));
        bar->setRange(0, 10000);
        bar->setValue(0);
        bar->setTextVisible(false);
        // Green is the normal limit state.
        QPalette palette = bar->palette();
        palette.setColor(QPalette::Highlight, QColor(0, 128, 0));
        bar->setPalette(palette);
        return bar;
    };

    imDownload = makeLabel("imDownload", QString());
    imDownload->setPixmap(Pictures::icon("download").pixmap(16, 16));
    labDownloadCaption = makeLabel("labDownloadCaption", QStringLiteral("Download:"));
    labDownload = makeLabel("labDownload", QString());
    labDownload->setFont(valueFont);
    labDownload->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    barDownload = makeBar("barDownload");
    labMinDownload = makeLabel("labMinDownload", QStringLiteral("0 MB"));
    labMaxDownload = makeLabel("labMaxDownload", Limits::limitLabel(0));
    labMaxDownload->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Bevel1 = new QFrame(GroupBox1);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    imUpload = makeLabel("imUpload", QString());
    imUpload->setPixmap(Pictures::icon("upload").pixmap(16, 16));
    labUploadCaption = makeLabel("labUploadCaption", QStringLiteral("Upload:"));
    labUpload = makeLabel("labUpload", QString());
    labUpload->setFont(valueFont);
    labUpload->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    barUpload = makeBar("barUpload");
    labMinUpload = makeLabel("labMinUpload", QStringLiteral("0 MB"));
    labMaxUpload = makeLabel("labMaxUpload", Limits::limitLabel(1));
    labMaxUpload->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    btnClose = new QPushButton(QStringLiteral("OK"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setDefault(true);
    btnClose->setAutoDefault(true);
    connect(btnClose, &QPushButton::clicked, this, &TFrmMonitor::btnCloseClick);
    // The OK button is also the cancel button.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &TFrmMonitor::btnCloseClick);
    btnHistory = new QPushButton(QStringLiteral("Verlauf…"), this);
    btnHistory->setObjectName(QStringLiteral("btnHistory"));
    btnHistory->setAutoDefault(false);
    connect(btnHistory, &QPushButton::clicked, this, &TFrmMonitor::btnHistoryClick);
    layoutForm();

    buildTrayMenu();
    Tray = new TrayIcon(this);
    Tray->setMenu(TrayIconMenu);
    // Only the notice's balloon leads somewhere when clicked (see the tray's balloon click).
    Tray->setClickableBalloon(QStringLiteral("RZText"), QStringLiteral("Mitteilung lesen"));
    connect(Tray, &TrayIcon::trayEvent, this,
            [this](quint32 message, quint32 event) { Dispatch(message, 1, qintptr(event)); });
    // A click in the menu that a status-notifier host shows is tray input like any other: ignored
    // while the icon ignores input and before all forms exist.
    connect(Tray, &TrayIcon::menuEvent, this, [this](quint32 message, QAction *action) {
        const Application *app = Application::get();
        const bool answers = Lifetime::formsReady() || (m_waitingForCampus && action == miExit);
        if (message == WM_TRAY_NOTIFY && answers && !(app && app->exiting()) && action->isEnabled())
            action->trigger();
    });

    choices = new UserChoices(this);
    session = new CampusSession(this);
    session->setOptions(choices);
    limits = new Limits(session, this);
    accounting = new Accounting(limits, session, this);
    noticeCheck = new NoticeCheck(this);
    noticeCheck->setOptions(choices);
    connectServices();
}

void TFrmMonitor::connectServices()
{
    auto balloon = [this](int kind, const QString &title, const QString &text) {
        ShowBalloon(kind, title, text);
    };
    connect(session, &CampusSession::balloon, this, balloon);
    connect(limits, &Limits::balloon, this, balloon);
    connect(accounting, &Accounting::balloon, this, balloon);

    connect(session, &CampusSession::logInOutCaption, this, [this](bool loggedIn) {
        miLogInOut->setText(loggedIn ? QStringLiteral("Logout") : QStringLiteral("Login"));
    });
    connect(session, &CampusSession::loggedInChanged, this, [this](bool loggedIn) {
        miStatistic->setEnabled(loggedIn && FrmStatistic != nullptr);
        UpdateTrayPicture();
    });
    connect(session, &CampusSession::externalIPChanged, this, &TFrmMonitor::UpdateTrayTip);
    // The tray goes back to the state it was in: a dialog may have disabled it.
    connect(session, &CampusSession::probing, this, [this](bool running) {
        if (running) {
            m_trayEnabledBeforeProbe = TrayData.uCallbackMessage == WM_TRAY_NOTIFY;
            SetTrayEnabled(false);
        } else {
            SetTrayEnabled(m_trayEnabledBeforeProbe);
        }
    });

    connect(limits, &Limits::counterChanged, this, &TFrmMonitor::showCounter);
    connect(limits, &Limits::stateChanged, this, &TFrmMonitor::showLimitState);
    connect(limits, &Limits::countdownRequested, this, [](quint32 mode) {
        if (FrmShutdown)
            FrmShutdown->StartCountdown(mode);
    });

    connect(noticeCheck, &NoticeCheck::newNotice, this, [this] {
        ShowBalloon(1, QStringLiteral("RZText"),
                    QStringLiteral("Es gibt eine neue RZ Mitteilung.\nBitte hier klicken um es zu lesen."));
    });
}

void TFrmMonitor::connectForms()
{
    session->setPrompt(FrmLogin);
    connect(session, &CampusSession::passwordRecalled, choices, &UserChoices::takeRecalledPassword);
    for (FormDialog *dialog : {static_cast<FormDialog *>(FrmSettings), static_cast<FormDialog *>(FrmLogin)}) {
        connect(dialog, &FormDialog::formShown, this, [this] { SetTrayEnabled(false); });
        connect(dialog, &FormDialog::formHidden, this, [this] { SetTrayEnabled(true); });
    }
}

void TFrmMonitor::showCounter(int direction, qint64 value)
{
    QLabel *label = direction == 0 ? labDownload : labUpload;
    QProgressBar *bar = direction == 0 ? barDownload : barUpload;
    label->setText(FormatMegabytes(value));
    bar->setValue(Limits::barPosition(value, Limits::limitMB(direction)));
}

void TFrmMonitor::showLimitState(int direction, LimitState state)
{
    QProgressBar *bar = direction == 0 ? barDownload : barUpload;
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Highlight, LimitColours::of(state));
    bar->setPalette(palette);
    // The tray icon shows the state too, from the moment it changes.
    UpdateTrayPicture();
    showLargestUser();
}

void TFrmMonitor::showLargestUser()
{
    QString text;
    const bool warned =
        limits->downloadState != LimitState::Normal || limits->uploadState != LimitState::Normal;
    if (warned && programUse) {
        const QList<ProgramShare> shares = programUse->current(limits->Downloaded(), limits->Uploaded());
        // A named program says more than the unknown rest, unless nothing was named.
        auto largest = std::find_if(shares.begin(), shares.end(), [](const ProgramShare &share) {
            return share.program != FlowResolver::unknownName();
        });
        if (largest == shares.end())
            largest = shares.begin();
        if (largest != shares.end())
            text = QStringLiteral("Größter Verbraucher heute: %1 (%2)")
                       .arg(largest->program, FormatMegabytes(largest->total()));
    }
    // Program names come from desktop entries that anyone may write: shown as typed, never as markup. Qt
    // takes a tool tip for rich text by its look, so plain text goes in escaped inside a paragraph.
    const QString tip = text.isEmpty()
                            ? text
                            : QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
    for (QWidget *widget : {static_cast<QWidget *>(barDownload), static_cast<QWidget *>(barUpload)}) {
        widget->setToolTip(tip);
        widget->setAccessibleDescription(text);
    }
}

void TFrmMonitor::buildTrayMenu()
{
    TrayIconMenu = new QMenu(this);
    TrayIconMenu->setObjectName(QStringLiteral("TrayIconMenu"));
    auto item = [this](const char *name, const QString &caption, const char *icon) {
        QAction *action = TrayIconMenu->addAction(caption);
        action->setObjectName(QLatin1String(name));
        if (icon)
            action->setIcon(Pictures::icon(icon));
        return action;
    };
    miMonitor = item("miMonitor", QStringLiteral("Monitor"), "monitor");
    TrayIconMenu->setDefaultAction(miMonitor);
    miStatistic = item("miStatistic", QStringLiteral("Umsatzstatistik"), "statistic");
    miStatistic->setEnabled(false);
    miRZText = item("miRZText", QStringLiteral("RZ Mitteilung"), "rztext");
    N3 = TrayIconMenu->addSeparator();
    // Logged out until the start's check of the connection says otherwise: a status-notifier host may
    // read the menu before that check, and the item has no caption but these two.
    miLogInOut = item("miLogInOut", QStringLiteral("Login"), "login");
    N2 = TrayIconMenu->addSeparator();

    miOnLimitMenu = new QMenu(QStringLiteral("Bei Überschreitung"), TrayIconMenu);
    miOnLimitMenu->setObjectName(QStringLiteral("miOnLimitMenu"));
    miOnLimitMenu->setIcon(Pictures::icon("onlimit"));
    miOnLimit = TrayIconMenu->addMenu(miOnLimitMenu);
    miOnLimit->setObjectName(QStringLiteral("miOnLimit"));
    OnLimitGroup = new QActionGroup(this);
    auto radio = [this](const char *name, const QString &caption) {
        QAction *action = miOnLimitMenu->addAction(caption);
        action->setObjectName(QLatin1String(name));
        action->setCheckable(true);
        OnLimitGroup->addAction(action);
        return action;
    };
    miOLoff = radio("miOLoff", QStringLiteral("Nichts"));
    miOLlogout = radio("miOLlogout", QStringLiteral("Logout vom ZEPA"));
    miOLrestart = radio("miOLrestart", QStringLiteral("Computer neustarten"));
    miOLshutdown = radio("miOLshutdown", QStringLiteral("Computer runterfahren"));
    miOLoff->setChecked(true);
    // The menu sets the choice; the limits own it and the radio items show it.
    const std::pair<QAction *, LimitAction> items[] = {{miOLoff, LimitAction::Nothing},
                                                       {miOLlogout, LimitAction::Logout},
                                                       {miOLrestart, LimitAction::Restart},
                                                       {miOLshutdown, LimitAction::Shutdown}};
    for (const auto &entry : items) {
        // A plain copy: clang 14 cannot capture a structured binding.
        const LimitAction action = entry.second;
        connect(entry.first, &QAction::toggled, this, [this, action](bool checked) {
            if (checked)
                limits->setLimitAction(action);
        });
    }

    miSettings = item("miSettings", QStringLiteral("Einstellungen"), "settings");
    miAbout = item("miAbout", QStringLiteral("Über"), "about");
    N1 = TrayIconMenu->addSeparator();
    miExit = item("miExit", QStringLiteral("Beenden"), "exit");

    connect(miMonitor, &QAction::triggered, this, &TFrmMonitor::miMonitorClick);
    connect(miStatistic, &QAction::triggered, this, &TFrmMonitor::miStatisticClick);
    connect(miRZText, &QAction::triggered, this, &TFrmMonitor::miRZTextClick);
    connect(miLogInOut, &QAction::triggered, this, &TFrmMonitor::miLogInOutClick);
    connect(miSettings, &QAction::triggered, this, &TFrmMonitor::miSettingsClick);
    connect(miAbout, &QAction::triggered, this, &TFrmMonitor::miAboutClick);
    connect(miExit, &QAction::triggered, this, &TFrmMonitor::miExitClick);
}

void TFrmMonitor::layoutForm()
{
    // The designed positions for a client width of 322; anchored parts follow the right edge.
    const int grow = width() - ClientWidth;
    GroupBox1->setGeometry(8, 8, 305 + grow, 169);
    const int right = 289 + grow;
    imDownload->setGeometry(16, 20, 16, 16);
    labDownloadCaption->setGeometry(35, 21, 80, 17);
    labDownload->setGeometry(right - 150, 18, 150, 20);
    barDownload->setGeometry(16, 42, 273 + grow, 16);
    labMinDownload->setGeometry(16, 62, 60, 15);
    labMaxDownload->setGeometry(right - 80, 62, 80, 15);
    Bevel1->setGeometry(16, 89, 273 + grow, 2);
    imUpload->setGeometry(16, 100, 16, 16);
    labUploadCaption->setGeometry(35, 101, 80, 17);
    labUpload->setGeometry(right - 150, 98, 150, 20);
    barUpload->setGeometry(16, 122, 273 + grow, 16);
    labMinUpload->setGeometry(16, 142, 60, 15);
    labMaxUpload->setGeometry(right - 80, 142, 80, 15);
    btnClose->setGeometry(width() - 92, height() - 33, 84, 25);
    btnHistory->setGeometry(8, 188, 84, 25);
}

void TFrmMonitor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (GroupBox1)
        layoutForm();
}

void TFrmMonitor::startUp()
{
    Lifetime::setFormsReady(false);
    LogFileName = Paths::dataHome() + QStringLiteral("/ZEPA_Monitor/ZEPA_Monitor.log");

    TrayData = NotifyIconData();
    TrayData.cbSize = 488;
    TrayData.uID = 1;
    TrayData.uFlags = Tray::NIF_MESSAGE | Tray::NIF_ICON | Tray::NIF_TIP;
    TrayData.uCallbackMessage = WM_TRAY_NOTIFY;
    UpdateTrayPicture();
    TrayData.szTip = windowTitle();
    Tray->notify(TrayIcon::NIM_ADD, TrayData);

    // Watching before the first look, so that an address coming in between is not missed.
    m_wake = new Wake(QByteArray(), this);
    capture = new Capture(accounting, m_wake, this);
    connect(capture, &Capture::countingLost, this, [this](int direction) {
        ShowBalloon(3, QStringLiteral("Zählung unterbrochen"),
                    QStringLiteral("Der %1 kann seit einer Minute nicht mehr gezählt werden. "
                                   "ZEPA-Monitor versucht es weiter.")
                        .arg(direction == 0 ? QStringLiteral("Download") : QStringLiteral("Upload")));
    });
    connect(capture, &Capture::adapterChanged, this, &TFrmMonitor::UpdateTrayTip);
    connect(capture, &Capture::pausedChanged, this, &TFrmMonitor::UpdateTrayTip);
    // Once an accounting day: a loss that repeats is no news.
    connect(capture, &Capture::possibleLoss, this, [this] {
        const TDateTime day = AccountingDay::periodStart(DateTime::now());
        if (day == m_lossToldDay)
            return;
        m_lossToldDay = day;
        ShowBalloon(
            2, QStringLiteral("Zählung möglicherweise unvollständig"),
            QStringLiteral("Beim Zählen können Bytes verloren gegangen sein (%1 verworfene Pakete, "
                           "%2 Neustarts des Zählprogramms). Die Zähler können etwas zu niedrig sein.")
                .arg(capture->droppedPackets())
                .arg(capture->helperRestarts()));
    });
    // After the capture, so that its threads, which announce flows, are gone before the resolver.
    // Left out only where a measurement compares the capture without it.
    if (qEnvironmentVariableIsEmpty("ZEPA_NO_PROGRAMS")) {
        flowResolver = new FlowResolver(this);
        programUse = new ProgramUse(flowResolver, this);
        programUse->open(Paths::dataHome() + QStringLiteral("/ZEPA_Monitor/programs.db"));
        accounting->Programs = programUse;
        capture->attributeFlows(flowResolver);
        connect(programUse, &ProgramUse::changed, this, &TFrmMonitor::showLargestUser);
    }
    QByteArray device;
    if (!FindCampusAdapter(&device, &capture->LocalIP, nullptr)) {
        waitForCampusAdapter();
        return;
    }
    startCounting(device);
}

void TFrmMonitor::startCounting(const QByteArray &device)
{
    m_wake->setInterface(device);

    session->ExternalIP = "?.?.?.?";
    UpdateTrayTip();
    session->LoggedIn = false;
    accounting->startDay();

    // The right to capture sits in the helper alone; without it, it cannot open the capture.
    if (!capture->startCapture(device)) {
        fatalStartupError(QStringLiteral("Keine ZUW-Netz Verbindung gefunden!"));
        return;
    }
    wakeWatch = new WakeWatch(m_wake, session, this);
    connect(wakeWatch, &WakeWatch::closingDue, accounting, &Accounting::AlarmAlarm);
    // After the wake watch: a move to another interface is then seen as a loss and a return.
    connect(m_wake, &Wake::addressesChanged, capture, &Capture::followCampusAdapter);
    m_started = true;
    emit started();
}

void TFrmMonitor::whenStarted(std::function<void()> next)
{
    if (m_started) {
        next();
        return;
    }
    connect(this, &TFrmMonitor::started, this, std::move(next), Qt::SingleShotConnection);
}

void TFrmMonitor::waitForCampusAdapter()
{
    // Desktops start their autostart programs at login, before Wi-Fi has connected: the campus network
    // gets its minute. Only "Beenden" answers meanwhile; the other items need forms not made yet.
    TrayData.uFlags = Tray::NIF_TIP;
    TrayData.szTip = cut(windowTitle() + QStringLiteral("\nWarte auf das Campusnetz …"), Tray::TipSize);
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
    for (QAction *action : TrayIconMenu->actions()) {
        if (action == miExit || action->isSeparator())
            continue;
        m_enabledBeforeWait.append({action, action->isEnabled()});
        action->setEnabled(false);
    }
    m_waitingForCampus = true;
    Application *app = Application::get();
    // "Beenden" while waiting ends the program without a message.
    if (app && app->terminationRequested()) {
        endCampusWait();
        return;
    }
    m_campusWait = new QTimer(this);
    m_campusWait->setSingleShot(true);
    connect(m_campusWait, &QTimer::timeout, this, [this] {
        endCampusWait();
        if (!Lifetime::terminationRequested())
            fatalStartupError(QStringLiteral("Es gibt kein Netzwerkkarte mit 10.0.x.x Adresse!"));
    });
    connect(m_wake, &Wake::addressesChanged, m_campusWait, [this] {
        QByteArray device;
        if (!FindCampusAdapter(&device, &capture->LocalIP, nullptr))
            return;
        endCampusWait();
        startCounting(device);
    });
    if (app)
        connect(app, &Application::terminating, m_campusWait, [this] { endCampusWait(); });
    m_campusWait->start(CampusWaitMs);
}

void TFrmMonitor::endCampusWait()
{
    m_waitingForCampus = false;
    for (const auto &[action, enabled] : std::as_const(m_enabledBeforeWait))
        action->setEnabled(enabled);
    m_enabledBeforeWait.clear();
    // Its connections go with it; it may be the sender of the signal that ends the wait.
    if (m_campusWait) {
        m_campusWait->stop();
        m_campusWait->deleteLater();
        m_campusWait = nullptr;
    }
}

void TFrmMonitor::fatalStartupError(const QString &text)
{
    m_startupFailed = true;
    SetTrayEnabled(false);
    ShowMessageBox(QMessageBox::Critical, QMessageBox::Abort, text);
    Application::get()->requestTermination();
}

void TFrmMonitor::setFormsReady()
{
    Lifetime::setFormsReady(true);
    // Checked from here on only: a closing with its re-login needs the settings dialog, and a fatal
    // start-up message must not let it run meanwhile.
    accounting->Alarm->setActive(true);
    if (Instance *instance = Application::get() ? Application::get()->instance() : nullptr)
        instance->setHolding(false);
}

void TFrmMonitor::FormDestroy(std::function<void()> done)
{
    if (m_destroyed) {
        if (done)
            done();
        return;
    }
    m_destroyed = true;

    // From here on nothing may log in again or open a dialog: only the hand-overs are served.
    if (Application *app = Application::get()) {
        app->beginExit();
        if (app->instance())
            app->instance()->setDiscarding(true);
    }
    session->tKeepAlive->stop();
    session->tDisconnected->stop();
    accounting->Alarm->setActive(false);
    noticeCheck->stopTimers();
    if (FrmShutdown)
        FrmShutdown->stopTimers();
    if (FrmStatistic)
        FrmStatistic->stopTimers();
    // Saved before the logout's exchange, which a session's end may not let finish; the last try, which
    // reports what is lost, comes after the capture's last hand-over.
    if (programUse)
        programUse->flush();
    Registry::instance().flush();

    auto stopCapture = [this, done = std::move(done)] {
        capture->stopAtExit([this, done] {
            if (programUse)
                programUse->flush();
            Tray->notify(TrayIcon::NIM_DELETE, TrayData);
            if (done)
                done();
        });
    };
    if (session->LoggedIn && session->AutoLogout)
        session->logoutAtExit(ExitLogoutLimit, stopCapture);
    else
        stopCapture();
}

void TFrmMonitor::Dispatch(quint32 message, quintptr wParam, qintptr lParam)
{
    if (message == WM_MONITOR_COMMAND) {
        runCommand(quint32(wParam), qint32(lParam), {});
        return;
    }
    if (message != WM_TRAY_NOTIFY)
        return;
    // Waiting for the campus network at start: the menu, with only "Beenden" enabled, and nothing else.
    if (m_waitingForCampus) {
        if ((quint32(lParam) & 0xffff) == Tray::WM_RBUTTONDOWN && !Tray->hostShowsMenu()) {
            const QPoint pos = QCursor::pos();
            activateWindow();
            TrayIconMenu->popup(pos);
        }
        return;
    }
    // Tray input before all forms exist or after the exit began would meet a form that is not there.
    if (!Lifetime::formsReady() || Lifetime::exiting())
        return;
    switch (quint32(lParam) & 0xffff) {
    case Tray::WM_LBUTTONDBLCLK:
        if (session->tKeepAlive->isActive())
            session->CheckConnection();
        miMonitorClick();
        break;
    case Tray::WM_RBUTTONDOWN: {
        // A status-notifier host asks before it shows the exported menu itself; there is no cursor
        // position to pop up at (Wayland gives none).
        if (Tray->hostShowsMenu()) {
            session->SetLoggedIn(session->IsOnline());
            break;
        }
        const QPoint pos = QCursor::pos();
        activateWindow();
        session->SetLoggedIn(session->IsOnline());
        TrayIconMenu->popup(pos);
        break;
    }
    case Tray::NIN_BALLOONUSERCLICK:
        if (TrayData.szInfoTitle == QLatin1String("RZText"))
            FrmRZText->showNotice();
        break;
    default:
        break;
    }
}

void TFrmMonitor::runCommand(quint32 wParam, qint32 lParam, std::function<void()> done)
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
        if (session->LoggedIn) {
            finish();
            return;
        }
        // A successful login has set the keep-alive timer as the setting says, as for the tray item.
        session->LogInOut([this, finish](CampusSession::AccessResult login) {
            if (login.ran && !login.succeeded)
                session->tKeepAlive->stop();
            finish();
        });
        return;
    case 1:
        if (!session->LoggedIn) {
            finish();
            return;
        }
        session->LogInOut([this, finish](CampusSession::AccessResult logout) {
            if (logout.ran)
                session->followKeepAliveSetting();
            finish();
        });
        return;
    case 2:
        if (lParam != 0)
            showWindow();
        else
            hideWindow();
        break;
    default:
        break;
    }
    finish();
}

void TFrmMonitor::ShowBalloon(int kind, const QString &title, const QString &text)
{
    TrayData.uFlags = Tray::NIF_INFO;
    TrayData.dwInfoFlags = quint32(kind);
    TrayData.uTimeout = kind == 3 ? 20000 : 10000;
    TrayData.szInfoTitle = cut(title.isNull() ? windowTitle() : title, Tray::InfoTitleSize);
    TrayData.szInfo = cut(text, Tray::InfoSize);
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

void TFrmMonitor::SetTrayEnabled(bool enabled)
{
    TrayData.uFlags = Tray::NIF_MESSAGE;
    TrayData.uCallbackMessage = enabled ? WM_TRAY_NOTIFY : WM_TRAY_DISABLED;
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

void TFrmMonitor::UpdateTrayTip()
{
    TrayData.uFlags = Tray::NIF_TIP;
    QString tip =
        QStringLiteral("%1\n%2\n%3")
            .arg(windowTitle(), QString::fromLatin1(capture->LocalIP), Text::fromCp1252(session->ExternalIP));
    if (capture->paused())
        tip += QStringLiteral("\nZählung pausiert");
    TrayData.szTip = cut(tip, Tray::TipSize);
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

void TFrmMonitor::UpdateTrayPicture()
{
    const TrayPicture::State state{session->LoggedIn,
                                   TrayPicture::markOf(limits->downloadState, limits->uploadState)};
    // Every right click and every check of the connection come here: a tray redraws, and a panel reads
    // the pictures again, only on a change.
    if (state == trayPictureShown)
        return;
    trayPictureShown = state;
    if (trayPlainPicture.isNull())
        trayPlainPicture = Pictures::icon("zepa-monitor");
    TrayData.hIcon = TrayPicture::icon(trayPlainPicture, state);
    // Before the icon is added, its adding carries the picture.
    if (!Tray->isAdded())
        return;
    TrayData.uFlags = Tray::NIF_ICON;
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

void TFrmMonitor::showWindow()
{
    show();
    raise();
    activateWindow();
}

void TFrmMonitor::hideWindow()
{
    hide();
}

void TFrmMonitor::miMonitorClick()
{
    if (isVisible())
        hideWindow();
    else
        showWindow();
}

void TFrmMonitor::btnCloseClick()
{
    hideWindow();
}

void TFrmMonitor::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TFrmMonitor::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        FormHide();
}

void TFrmMonitor::closeEvent(QCloseEvent *event)
{
    FormClose(event);
}

void TFrmMonitor::FormShow()
{
    const int left = ReadIntSetting(Stored::WindowLeft, x());
    const int top = ReadIntSetting(Stored::WindowTop, y());
    const int w = ReadIntSetting(Stored::WindowWidth, width());
    move(left, top);
    resize(w, height());
    btnClose->setFocus();
}

void TFrmMonitor::FormHide()
{
    // Wayland tells a client nothing of its window's place: keep the one a session that knows it stored.
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        WriteIntSetting(Stored::WindowLeft, x());
        WriteIntSetting(Stored::WindowTop, y());
    }
    WriteIntSetting(Stored::WindowWidth, width());
}

void TFrmMonitor::FormClose(QCloseEvent *event)
{
    // Closing only hides; the program goes on in the tray.
    event->ignore();
    hideWindow();
}

void TFrmMonitor::miStatisticClick()
{
    FrmStatistic->showAndLoad();
}

void TFrmMonitor::miRZTextClick()
{
    FrmRZText->FetchNotice([] {
        if (FrmRZText)
            FrmRZText->showNotice();
    });
}

void TFrmMonitor::miSettingsClick()
{
    FrmSettings->exec();
}

QString TFrmMonitor::aboutText() const
{
    const QStringList lines = {
        QStringLiteral("ZEPA-Monitor"),
        QStringLiteral("----------------"),
        QString(),
        QStringLiteral("Version %1 vom 11.12.2026").arg(QStringLiteral(ZEPA_VERSION)),
        QString(),
        QStringLiteral("Dieses Programm kann Dich automatisch"),
        QStringLiteral("zur ZEPA-Netzwerk einloggen und danach"),
        QStringLiteral("die genutzten Datenmengen anzeigen."),
        QString(),
        QStringLiteral("Entwickelt vom ZEPA-Monitor-Team"),
        QStringLiteral("Kontakt: zepa-monitor@zepa.example"),
        QString(),
        QStringLiteral("Interne IP: ") + QString::fromLatin1(capture->LocalIP),
        QStringLiteral("Externe IP: ") + Text::fromCp1252(session->ExternalIP),
    };
    return lines.join(QLatin1Char('\n'));
}

void TFrmMonitor::miAboutClick()
{
    SetTrayEnabled(false);
    ShowMessageBox(QMessageBox::Information, QMessageBox::Ok, aboutText());
    SetTrayEnabled(true);
}

void TFrmMonitor::miExitClick()
{
    Application::get()->requestTermination();
}

void TFrmMonitor::miLogInOutClick()
{
    session->LogInOut();
}

void TFrmMonitor::btnHistoryClick()
{
    if (!FrmHistory) {
        FrmHistory =
            new TFrmHistory([] { return LogFileName; },
                            [this] {
                                return TFrmHistory::Counters{limits->Downloaded(), limits->Uploaded()};
                            },
                            programUse, this);
    }
    FrmHistory->showHistory();
}
