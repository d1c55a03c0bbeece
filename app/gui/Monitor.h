#pragma once

#include "platform/gui/Layer.h"

#include "access/Session.h"
#include "app/Lifetime.h"
#include "app/gui/TrayPicture.h"
#include "notices/NoticeCheck.h"
#include "platform/DateTime.h"
#include "platform/gui/TrayIcon.h"
#include "traffic/Accounting.h"
#include "traffic/Capture.h"
#include "traffic/Limits.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QActionGroup;
class QFrame;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;
class TFrmMonitor;
class TFrmSettings;
class TFrmLogin;
class TFrmRZText;
class TFrmShutdown;
class TFrmStatistic;
class TFrmHistory;
class FlowResolver;
class ProgramUse;
class UserChoices;
class Wake;
class WakeWatch;

inline constexpr quint32 WM_TRAY_NOTIFY = 0x8000;
inline constexpr quint32 WM_TRAY_DISABLED = 0x8001;
inline constexpr quint32 WM_MONITOR_COMMAND = 0x800A;

// The six forms, created once in this order and living until the program ends.
extern TFrmMonitor *FrmMonitor;
extern TFrmSettings *FrmSettings;
extern TFrmLogin *FrmLogin;
extern TFrmRZText *FrmRZText;
extern TFrmShutdown *FrmShutdown;
extern TFrmStatistic *FrmStatistic;

// The main form as the view of the running program: its window, the tray icon and menu, the balloons,
// the start-up and exit order, and the one place that connects the rules' services to the forms. The
// rules live in the services; the form shows what they report and implements the choice they ask.
class TFrmMonitor : public QWidget
{
    Q_OBJECT
public:
    // Runs the start-up sequence.
    TFrmMonitor();
    ~TFrmMonitor() override;

    NotifyIconData TrayData;

    // The rules, created in the start-up order; wakeWatch exists once the capture runs.
    UserChoices *choices = nullptr;
    CampusSession *session = nullptr;
    Limits *limits = nullptr;
    Accounting *accounting = nullptr;
    NoticeCheck *noticeCheck = nullptr;
    Capture *capture = nullptr;
    ProgramUse *programUse = nullptr;
    FlowResolver *flowResolver = nullptr;
    WakeWatch *wakeWatch = nullptr;

    // Components of the form
    TrayIcon *Tray = nullptr;
    QMenu *TrayIconMenu = nullptr;
    QAction *miMonitor = nullptr;
    QAction *miStatistic = nullptr;
    QAction *miRZText = nullptr;
    QAction *N3 = nullptr;
    QAction *miLogInOut = nullptr;
    QAction *N2 = nullptr;
    QAction *miOnLimit = nullptr;
    QMenu *miOnLimitMenu = nullptr;
    QActionGroup *OnLimitGroup = nullptr;
    QAction *miOLoff = nullptr;
    QAction *miOLlogout = nullptr;
    QAction *miOLrestart = nullptr;
    QAction *miOLshutdown = nullptr;
    QAction *miSettings = nullptr;
    QAction *miAbout = nullptr;
    QAction *N1 = nullptr;
    QAction *miExit = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QLabel *imDownload = nullptr;
    QLabel *labDownloadCaption = nullptr;
    QLabel *labDownload = nullptr;
    QProgressBar *barDownload = nullptr;
    QLabel *labMinDownload = nullptr;
    QLabel *labMaxDownload = nullptr;
    QFrame *Bevel1 = nullptr;
    QLabel *imUpload = nullptr;
    QLabel *labUploadCaption = nullptr;
    QLabel *labUpload = nullptr;
    QProgressBar *barUpload = nullptr;
    QLabel *labMinUpload = nullptr;
    QLabel *labMaxUpload = nullptr;
    QPushButton *btnClose = nullptr;

    // The history window and the button that opens it
    QPushButton *btnHistory = nullptr;
    TFrmHistory *FrmHistory = nullptr;
    void btnHistoryClick();

    // Start-up and exit
    bool startupFailed() const { return m_startupFailed; }
    // Runs next once the counting runs: at once, or when a campus address came while waiting for one.
    // Never after a fatal start-up error.
    void whenStarted(std::function<void()> next);
    bool isStarted() const { return m_started; }
    // All six forms exist: they are connected to the services, and tray input and forwarded commands are
    // taken from here on.
    void connectForms();
    void setFormsReady();
    bool formsReady() const { return Lifetime::formsReady(); }
    // The exit sequence; it runs on the event loop and calls `done` once the tray icon is gone.
    void FormDestroy(std::function<void()> done = {});
    bool destroyed() const { return m_destroyed; }

    // Messages: forwarded commands and tray events
    void Dispatch(quint32 message, quintptr wParam, qintptr lParam);
    // A forwarded command; `done` runs once it has been carried out (a login's whole sequence).
    void runCommand(quint32 wParam, qint32 lParam, std::function<void()> done);

    // Tray icon and window
    void ShowBalloon(int kind, const QString &title = QString(), const QString &text = QString());
    void SetTrayEnabled(bool enabled);
    void UpdateTrayTip();
    void miMonitorClick();
    void miStatisticClick();
    void miRZTextClick();
    void miSettingsClick();
    void miAboutClick();
    void miExitClick();
    void miLogInOutClick();
    void btnCloseClick();
    void showWindow();
    void hideWindow();
    QString aboutText() const;

    // The tray icon's picture follows the logged-in and limit states; the tray is told only when the
    // state differs from the one it shows. (the picture: app/gui/TrayPicture)
    void UpdateTrayPicture();
    std::optional<TrayPicture::State> trayPictureShown;
    // One plain icon for the program's life: its engine keeps every size it renders, so a new icon at
    // each change would pile those renders up.
    QIcon trayPlainPicture;

    // The state that a second start with "/STATUS" prints (app/gui/MonitorStatus.cpp)
    QByteArray statusJson() const;

signals:
    void started();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildForm();
    void buildTrayMenu();
    void layoutForm();
    void FormShow();
    void FormHide();
    void FormClose(QCloseEvent *event);
    void startUp();
    void connectServices();
    // Up to a minute for an interface with a 10.0 address, on the message loop; the counting starts once
    // one comes.
    void waitForCampusAdapter();
    void endCampusWait();
    void startCounting(const QByteArray &device);
    bool m_waitingForCampus = false;
    QTimer *m_campusWait = nullptr;
    QList<QPair<QAction *, bool>> m_enabledBeforeWait;
    bool m_started = false;
    void fatalStartupError(const QString &text);
    void showCounter(int direction, qint64 value);
    void showLimitState(int direction, LimitState state);
    // Once a warning came: the bars name today's largest user.
    void showLargestUser();

    Wake *m_wake = nullptr;
    // The tray's input state before the echo probe held it.
    bool m_trayEnabledBeforeProbe = true;
    bool m_startupFailed = false;
    // The accounting day whose possible loss of counts the student was told of.
    TDateTime m_lossToldDay = -1;
    bool m_destroyed = false;
};
