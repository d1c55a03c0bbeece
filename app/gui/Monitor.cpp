/*
 * Runs the main window of the tray program: a form with download and upload counters, bars and a
 * forecast, plus the tray icon, its menu and its balloons. Signals from the Program object, its
 * session and its limits arrive in the show and Update methods, which set widgets and tray fields.
 * Menu items, buttons and tray clicks go back to the program, to the session, or to the other
 * global forms. TrayData is one record shared by every tray call: each call sets uFlags to the
 * fields the tray should take, then sends NIM_MODIFY. The constructor adds the icon before the
 * program starts, and connectForms must follow once all six forms exist; until
 * Lifetime::formsReady, tray input is dropped except Exit while waiting for the campus network.
 */
#include "app/gui/Monitor.h"

#include "access/Session.h"
#include "app/Lifetime.h"
#include "app/Text.h"
#include "app/gui/Application.h"
#include "app/program/Program.h"
#include "notices/gui/Rztext.h"
#include "notices/gui/Statistic.h"
#include "platform/Registry.h"
#include "platform/gui/Pictures.h"
#include "settings/Choices.h"
#include "settings/Store.h"
#include "settings/gui/Login.h"
#include "settings/gui/Settings.h"
#include "traffic/Accounting.h"
#include "traffic/ProgramUse.h"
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

// Each of these stays null until it is created, so handlers that can run early test FrmStatistic,
// FrmShutdown or FrmRZText before using them.
Program *TheProgram = nullptr;
TFrmMonitor *FrmMonitor = nullptr;
TFrmSettings *FrmSettings = nullptr;
TFrmLogin *FrmLogin = nullptr;
TFrmRZText *FrmRZText = nullptr;
TFrmShutdown *FrmShutdown = nullptr;
TFrmStatistic *FrmStatistic = nullptr;

namespace {

// layoutForm measures how far the window has grown from this width; the absolute positions there
// assume exactly 322.
constexpr int ClientWidth = 322;
// The designed 221, a row for the forecast and the row of the history button below the other components.
constexpr int ClientHeight = 221 + 18 + 33;
constexpr const char *Caption = "ZEPA-Monitor";
// How long the start gives a tray to show the icon before the window shows instead.
constexpr int NoTrayWaitMs = 5000;

// Keeps at most size - 1 characters: with size 4, "abcdef" becomes "abc", and shorter text stays
// whole. A size of 0 asks QString::left for -1 characters, which returns the whole text.
QString cut(const QString &text, int size)
{
    return text.left(size - 1);
}

} // namespace

// buildForm must come first, because connectProgram's handlers use Tray, the menu items and the
// bars that it creates.
TFrmMonitor::TFrmMonitor(Program &program) : QWidget(nullptr), m_program(program)
{
    buildForm();
    connectProgram();

    // Starts from a default record, so no field is set except the ones assigned here before the
    // add.
    TrayData = NotifyIconData();
    TrayData.cbSize = 488;
    TrayData.uID = 1;
    // The add takes the callback message, the picture and the tip at once; the later calls each
    // send only the single field they change.
    TrayData.uFlags = Tray::NIF_MESSAGE | Tray::NIF_ICON | Tray::NIF_TIP;
    TrayData.uCallbackMessage = WM_TRAY_NOTIFY;
    // The icon is not added yet, so this only stores hIcon in TrayData, and the NIM_ADD below
    // carries it.
    UpdateTrayPicture();
    TrayData.szTip = windowTitle();
    Tray->notify(TrayIcon::NIM_ADD, TrayData);

    // A panel that starts with the session gets a few seconds; GNOME without its AppIndicator extension
    // and some Wayland desktops have no tray at all, and the program would run unseen.
    QTimer::singleShot(NoTrayWaitMs, this, &TFrmMonitor::lookForTray);
    // Once a tray shows the icon after lookForTray gave up, the window floats on top again as it
    // does with a tray.
    connect(Tray, &TrayIcon::shownChanged, this, [this] {
        if (!m_noTray)
            return;
        m_noTray = false;
        // New flags hide a shown window.
        const bool shown = isVisible();
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        if (shown)
            showWindow();
    });
}

// Does nothing when a tray already shows the icon, when the exit began, or when the start failed.
void TFrmMonitor::lookForTray()
{
    if (Tray->shown() || Lifetime::exiting() || m_program.startupFailed())
        return;
    m_noTray = true;
    // A window of its own among the others, not one that floats over them as the tray's does.
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    showWindow();
    // The flag is written before the balloon, so the hint appears once across all runs and not at
    // every start.
    if (ReadIntSetting(Stored::NoTrayToldOnce, 0) != 0)
        return;
    WriteIntSetting(Stored::NoTrayToldOnce, 1);
    ShowBalloon(
        1, QStringLiteral("Kein Infobereich"),
        QStringLiteral("Diese Arbeitsfläche zeigt kein Symbol für ZEPA-Monitor, daher ist das Fenster "
                       "offen. Über das Startmenü zeigen Sie es wieder. Unter GNOME bringt die "
                       "Erweiterung „AppIndicator“ (Paket gnome-shell-extension-appindicator) das "
                       "Symbol."));
}

// Returns false when a tray shows the icon or the exit began, and leaves the window as it is.
bool TFrmMonitor::showWithoutTray()
{
    if (!m_noTray || Lifetime::exiting())
        return false;
    showWindow();
    return true;
}

TFrmMonitor::~TFrmMonitor() = default;

// Widgets get absolute positions from layoutForm rather than a layout manager; the maximum height
// keeps a resize from opening space between the rows.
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

    // Plain text, so a value or caption is never taken for markup.
    auto makeLabel = [this](const char *name, const QString &text) {
        auto *label = new QLabel(text, GroupBox1);
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    auto makeBar = [this](const char *name) {
        auto *bar = new QProgressBar(GroupBox1);
        bar->setObjectName(QLatin1String(name));
        // Limits::barPosition maps a value against its limit onto this range of 0 to 10000.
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
    // Direction 0 is download and 1 is upload, the same numbering that showCounter and
    // showLimitState use.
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

    labForecast = new QLabel(this);
    labForecast->setObjectName(QStringLiteral("labForecast"));
    labForecast->setTextFormat(Qt::PlainText);

    btnClose = new QPushButton(QStringLiteral("OK"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    // As default button, Enter hides the window just as the OK click and Escape do.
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
    // Places the widgets now; the resize above came before GroupBox1 existed, so resizeEvent
    // skipped it.
    layoutForm();

    // The menu must exist before the tray icon, since setMenu hands it over right away.
    buildTrayMenu();
    Tray = new TrayIcon(this);
    Tray->setMenu(TrayIconMenu);
    // Only the notice's balloon leads somewhere when clicked (see the tray's balloon click).
    Tray->setClickableBalloon(QStringLiteral("RZText"), QStringLiteral("Mitteilung lesen"));
    // The event goes in as lParam, whose low 16 bits Dispatch reads; the wParam of 1 is not read
    // on this path.
    connect(Tray, &TrayIcon::trayEvent, this,
            [this](quint32 message, quint32 event) { Dispatch(message, 1, qintptr(event)); });
    // A click in the menu that a status-notifier host shows is tray input like any other: ignored
    // while the icon ignores input and before all forms exist.
    connect(Tray, &TrayIcon::menuEvent, this, [this](quint32 message, QAction *action) {
        const Application *app = Application::get();
        // While the program waits for the campus network, only Exit answers, even before the forms
        // exist.
        const bool answers = Lifetime::formsReady() || (m_program.waitingForCampus() && action == miExit);
        // A disabled tray reports WM_TRAY_DISABLED, so clicks are also dropped while a dialog or
        // the echo probe holds the tray.
        if (message == WM_TRAY_NOTIFY && answers && !(app && app->exiting()) && action->isEnabled())
            action->trigger();
    });
}

// Connects the program's reports to the form; it runs in the constructor, before any of the other
// forms exist.
void TFrmMonitor::connectProgram()
{
    CampusSession *session = m_program.session();
    Limits *limits = m_program.limits();
    connect(&m_program, &Program::balloon, this,
            [this](int kind, const QString &title, const QString &text) { ShowBalloon(kind, title, text); });
    connect(&m_program, &Program::trayTipChanged, this, &TFrmMonitor::UpdateTrayTip);
    connect(&m_program, &Program::waitingForCampusChanged, this, &TFrmMonitor::showWaitingForCampus);
    connect(&m_program, &Program::fatalError, this, &TFrmMonitor::showFatalError);
    connect(&m_program, &Program::largestUserChanged, this, &TFrmMonitor::showLargestUser);
    connect(&m_program, &Program::forecastChanged, this, &TFrmMonitor::showForecast);
    connect(&m_program, &Program::windowRequested, this, [this](bool show) {
        if (show)
            showWindow();
        else
            hideWindow();
    });
    // Removing the icon at the end of the exit keeps a stale icon from staying in the tray.
    connect(&m_program, &Program::exitEnds, this, [this] { Tray->notify(TrayIcon::NIM_DELETE, TrayData); });

    connect(session, &CampusSession::logInOutCaption, this, [this](bool loggedIn) {
        miLogInOut->setText(loggedIn ? QStringLiteral("Logout") : QStringLiteral("Login"));
    });
    connect(session, &CampusSession::loggedInChanged, this, [this](bool loggedIn) {
        // The statistic item is enabled only when logged in and the statistic form exists; before
        // that, the item stays off.
        miStatistic->setEnabled(loggedIn && FrmStatistic != nullptr);
        UpdateTrayPicture();
    });
    // The tray goes back to the state it was in: a dialog may have disabled it.
    connect(session, &CampusSession::probing, this, [this](bool running) {
        if (running) {
            // Example: with the settings dialog open, input is already disabled, so the probe ends
            // with it still disabled rather than enabling it under the dialog.
            m_trayEnabledBeforeProbe = TrayData.uCallbackMessage == WM_TRAY_NOTIFY;
            SetTrayEnabled(false);
        } else {
            SetTrayEnabled(m_trayEnabledBeforeProbe);
        }
    });

    connect(limits, &Limits::counterChanged, this, &TFrmMonitor::showCounter);
    connect(limits, &Limits::stateChanged, this, &TFrmMonitor::showLimitState);
    // Before the shutdown form exists, a requested countdown is dropped.
    connect(limits, &Limits::countdownRequested, this, [](quint32 mode) {
        if (FrmShutdown)
            FrmShutdown->StartCountdown(mode);
    });
}

// The login form becomes the session's prompt, and a recalled password goes on to the user's
// choices.
void TFrmMonitor::connectForms()
{
    m_program.session()->setPrompt(FrmLogin);
    connect(m_program.session(), &CampusSession::passwordRecalled, m_program.choices(),
            &UserChoices::takeRecalledPassword);
    // While either dialog is shown, tray input is off, so a tray click cannot start a second
    // action underneath it.
    for (FormDialog *dialog : {static_cast<FormDialog *>(FrmSettings), static_cast<FormDialog *>(FrmLogin)}) {
        connect(dialog, &FormDialog::formShown, this, [this] { SetTrayEnabled(false); });
        connect(dialog, &FormDialog::formHidden, this, [this] { SetTrayEnabled(true); });
    }
}

// The value sets only its own label and bar; the tray's short label is read from both of the
// limits' totals, so it always shows download and upload together.
void TFrmMonitor::showCounter(int direction, qint64 value)
{
    QLabel *label = direction == 0 ? labDownload : labUpload;
    QProgressBar *bar = direction == 0 ? barDownload : barUpload;
    label->setText(FormatMegabytes(value));
    // The bar fills against the limit in megabytes for that direction.
    bar->setValue(Limits::barPosition(value, Limits::limitMB(direction)));
    const Limits *limits = m_program.limits();
    Tray->setLabel(Limits::glanceLabel(limits->Downloaded(), limits->Uploaded()));
}

void TFrmMonitor::showForecast()
{
    labForecast->setText(m_program.forecastText());
    UpdateTrayTip();
}

// The bar's highlight colour takes the state's colour, and the same state then feeds the tray
// picture.
void TFrmMonitor::showLimitState(int direction, LimitState state)
{
    QProgressBar *bar = direction == 0 ? barDownload : barUpload;
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Highlight, LimitColours::of(state));
    bar->setPalette(palette);
    // The tray icon shows the state too, from the moment it changes.
    UpdateTrayPicture();
}

// An empty name clears both tool tips; the accessible description gets the unescaped text, since
// it is never shown as rich text.
void TFrmMonitor::showLargestUser()
{
    const QString text = m_program.largestUser();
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

// Builds the tray menu once; the order here is the order the user sees, with separators between
// the groups.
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
    // The default action is what a tray may run on activation, which here is showing or hiding the
    // window.
    TrayIconMenu->setDefaultAction(miMonitor);
    miStatistic = item("miStatistic", QStringLiteral("Umsatzstatistik"), "statistic");
    // Off until the session reports a login.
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
    // A QActionGroup is exclusive by default, so checking one radio item unchecks the one before
    // it.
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
    // This check comes before the toggled connections below, so it sets no limit action in the
    // limits.
    miOLoff->setChecked(true);
    // The menu sets the choice; the limits own it and the radio items show it.
    const std::pair<QAction *, LimitAction> items[] = {{miOLoff, LimitAction::Nothing},
                                                       {miOLlogout, LimitAction::Logout},
                                                       {miOLrestart, LimitAction::Restart},
                                                       {miOLshutdown, LimitAction::Shutdown}};
    for (const auto &entry : items) {
        // A plain copy: clang 14 cannot capture a structured binding.
        const LimitAction action = entry.second;
        // Only the newly checked item acts; the toggle that unchecks the previous item is ignored.
        connect(entry.first, &QAction::toggled, this, [this, action](bool checked) {
            if (checked)
                m_program.limits()->setLimitAction(action);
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

// Example: width 400 gives grow 78, so the group box is 383 wide, right is 367, the value labels
// start at x 217, and the bars are 351 wide. The minimum width of 280 gives a grow of -42, which
// narrows them instead.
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
    // The OK button keeps to the bottom-right corner: at the size 322 by 272 it sits at x 230, y
    // 239.
    btnClose->setGeometry(width() - 92, height() - 33, 84, 25);
    labForecast->setGeometry(10, 182, 295 + grow, 16);
    btnHistory->setGeometry(8, 206, 84, 25);
}

// The guard matters because the constructor's resize runs before any child widget exists.
void TFrmMonitor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (GroupBox1)
        layoutForm();
}

// Entering the wait saves each item's enabled state and disables it; leaving the wait restores
// exactly those states and forgets them.
void TFrmMonitor::showWaitingForCampus(bool waiting)
{
    if (!waiting) {
        for (const auto &[action, enabled] : std::as_const(m_enabledBeforeWait))
            action->setEnabled(enabled);
        m_enabledBeforeWait.clear();
        return;
    }
    // Only "Beenden" answers meanwhile; the other items need forms not made yet.
    TrayData.uFlags = Tray::NIF_TIP;
    TrayData.szTip = cut(windowTitle() + QStringLiteral("\nWarte auf das Campusnetz …"), Tray::TipSize);
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
    // Exit and the separators are skipped, so Exit stays enabled and is never restored to an old
    // state.
    for (QAction *action : TrayIconMenu->actions()) {
        if (action == miExit || action->isSeparator())
            continue;
        m_enabledBeforeWait.append({action, action->isEnabled()});
        action->setEnabled(false);
    }
}

// Tray input is turned off before the message box, and termination is requested only after
// ShowMessageBox returns.
void TFrmMonitor::showFatalError(const QString &text)
{
    SetTrayEnabled(false);
    ShowMessageBox(QMessageBox::Critical, QMessageBox::Abort, text);
    Application::get()->requestTermination();
}

// Forwarded commands carry the command in wParam and its argument in lParam; any message other
// than the tray's own is ignored, and that includes WM_TRAY_DISABLED.
void TFrmMonitor::Dispatch(quint32 message, quintptr wParam, qintptr lParam)
{
    if (message == WM_MONITOR_COMMAND) {
        m_program.runCommand(quint32(wParam), qint32(lParam), {});
        return;
    }
    if (message != WM_TRAY_NOTIFY)
        return;
    // Waiting for the campus network at start: the menu, with only "Beenden" enabled, and nothing else.
    if (m_program.waitingForCampus()) {
        // The low 16 bits of lParam hold the mouse or balloon event.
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
    CampusSession *session = m_program.session();
    switch (quint32(lParam) & 0xffff) {
    // The connection is checked only while the keep-alive timer runs; the window is toggled in
    // either case.
    case Tray::WM_LBUTTONDBLCLK:
        if (session->keepAliveTimer()->isActive())
            session->CheckConnection();
        miMonitorClick();
        break;
    case Tray::WM_RBUTTONDOWN: {
        // A status-notifier host asks before it shows the exported menu itself; there is no cursor
        // position to pop up at (Wayland gives none).
        if (Tray->hostShowsMenu()) {
            // Refreshing the logged-in state first lets the menu's Login or Logout caption match
            // the connection before the host shows the menu.
            session->SetLoggedIn(session->IsOnline());
            break;
        }
        const QPoint pos = QCursor::pos();
        // Activating the window before popup lets the menu get input focus and close when the user
        // clicks elsewhere.
        activateWindow();
        session->SetLoggedIn(session->IsOnline());
        TrayIconMenu->popup(pos);
        break;
    }
    case Tray::NIN_BALLOONUSERCLICK:
        // szInfoTitle still holds the title of the last balloon, so only a click on the notice's
        // balloon opens the notice.
        if (TrayData.szInfoTitle == QLatin1String("RZText"))
            FrmRZText->showNotice();
        break;
    default:
        break;
    }
}

// The kind goes on unchanged as the balloon's info flags; kind 3 stays 20 seconds and every other
// kind stays 10.
void TFrmMonitor::ShowBalloon(int kind, const QString &title, const QString &text)
{
    TrayData.uFlags = Tray::NIF_INFO;
    TrayData.dwInfoFlags = quint32(kind);
    TrayData.uTimeout = kind == 3 ? 20000 : 10000;
    // Only a null title, such as the default argument, falls back to the window title; an empty
    // but non-null title stays empty.
    TrayData.szInfoTitle = cut(title.isNull() ? windowTitle() : title, Tray::InfoTitleSize);
    TrayData.szInfo = cut(text, Tray::InfoSize);
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

// The icon stays in the tray; only its callback message switches, which Dispatch and the menu
// handler then ignore.
void TFrmMonitor::SetTrayEnabled(bool enabled)
{
    TrayData.uFlags = Tray::NIF_MESSAGE;
    TrayData.uCallbackMessage = enabled ? WM_TRAY_NOTIFY : WM_TRAY_DISABLED;
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

// The tip has the title, the local and public addresses, a line when counting is paused, and the
// forecast when there is one, all cut to the tray's tip size.
void TFrmMonitor::UpdateTrayTip()
{
    TrayData.uFlags = Tray::NIF_TIP;
    QString tip = QStringLiteral("%1\n%2\n%3")
                      .arg(windowTitle(), QString::fromLatin1(m_program.localAddress()),
                           Text::fromCp1252(m_program.publicAddress()));
    if (m_program.countingPaused())
        tip += QStringLiteral("\nZählung pausiert");
    if (const QString forecast = m_program.forecastText(); !forecast.isEmpty())
        tip += QLatin1Char('\n') + forecast;
    TrayData.szTip = cut(tip, Tray::TipSize);
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

// The optional starts out empty, so the first call always gets past the comparison below and sets
// a picture.
void TFrmMonitor::UpdateTrayPicture()
{
    const Limits *limits = m_program.limits();
    const TrayPicture::State state{m_program.session()->LoggedIn(),
                                   TrayPicture::markOf(limits->downloadState(), limits->uploadState())};
    // Every right click and every check of the connection come here: a tray redraws, and a panel reads
    // the pictures again, only on a change.
    if (state == m_trayPictureShown)
        return;
    m_trayPictureShown = state;
    // The plain icon is loaded on first use and then kept for every later picture.
    if (m_trayPlainPicture.isNull())
        m_trayPlainPicture = Pictures::icon("zepa-monitor");
    TrayData.hIcon = TrayPicture::icon(m_trayPlainPicture, state);
    // Before the icon is added, its adding carries the picture.
    if (!Tray->isAdded())
        return;
    TrayData.uFlags = Tray::NIF_ICON;
    Tray->notify(TrayIcon::NIM_MODIFY, TrayData);
}

// Raise and activate bring an already shown window in front of others as well.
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

// The Monitor item and a double click both toggle the window.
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

// Spontaneous show and hide events come from the window system, so stored geometry is read and
// written only when the program itself shows or hides the window.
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

// The stored place and width are restored, with the current values as defaults; the height stays
// as it is.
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
    // The width is stored on every platform, since the window's own size is known under Wayland
    // too.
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

// The notice is shown only when the fetch calls back, and the callback checks the global again at
// that time.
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

// The addresses are read when the box opens, so they show the program's current values.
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
        QStringLiteral("Interne IP: ") + QString::fromLatin1(m_program.localAddress()),
        QStringLiteral("Externe IP: ") + Text::fromCp1252(m_program.publicAddress()),
    };
    return lines.join(QLatin1Char('\n'));
}

// Tray input is off while the box is open and comes back on after it closes.
void TFrmMonitor::miAboutClick()
{
    SetTrayEnabled(false);
    ShowMessageBox(QMessageBox::Information, QMessageBox::Ok, aboutText());
    SetTrayEnabled(true);
}

// Exit only requests termination here; the exit sequence runs elsewhere, and exitEnds finally
// removes the icon.
void TFrmMonitor::miExitClick()
{
    Application::get()->requestTermination();
}

void TFrmMonitor::miLogInOutClick()
{
    m_program.session()->LogInOut();
}

// The history window is made once on first use and parented to this form; its lambdas read the log
// file name and the current totals each time they are called.
void TFrmMonitor::btnHistoryClick()
{
    if (!FrmHistory) {
        FrmHistory = new TFrmHistory([] { return LogFileName; },
                                     [this] {
                                         return TFrmHistory::Counters{m_program.limits()->Downloaded(),
                                                                      m_program.limits()->Uploaded()};
                                     },
                                     m_program.programUse(), this);
    }
    FrmHistory->showHistory();
}
