#pragma once

#include "access/Http.h"
#include "app/TrayPicture.h"
#include "platform/DateTime.h"
#include "platform/TrayIcon.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <optional>

class DailyAlarm;
class QAction;
class QActionGroup;
class QFrame;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;
class TPcapThread;
class TFrmMonitor;
class TFrmSettings;
class TFrmLogin;
class TFrmRZText;
class TFrmShutdown;
class TFrmStatistic;
class TFrmHistory;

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

extern QString LogFileName;

// The main form: owns the state of the running program, the tray icon and the monitor window. Its
// members are defined in the folder of the subsystem they belong to; each section names its file.
class TFrmMonitor : public QWidget
{
    Q_OBJECT
public:
    // Runs the start-up sequence. (app/Monitor.cpp)
    TFrmMonitor();
    ~TFrmMonitor() override;

    // Fields (app/Monitor.cpp)
    NotifyIconData TrayData;
    bool AutoLogout = false;
    QByteArray LocalIP;
    QByteArray ExternalIP;
    QByteArray LoginID;
    QByteArray Password;
    bool LoggedIn = false;
    TPcapThread *DownloadThread = nullptr;
    TPcapThread *UploadThread = nullptr;
    qint64 Downloaded = 0;
    qint64 Uploaded = 0;
    TDateTime LastTransfer = 0;

    // Components of the form, built in app/Monitor.cpp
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
    QTimer *tKeepAlive = nullptr;
    QTimer *tDisconnected = nullptr;
    DailyAlarm *Alarm = nullptr;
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

    // The history window and the button that opens it (traffic/HistoryWindow.cpp)
    QPushButton *btnHistory = nullptr;
    TFrmHistory *FrmHistory = nullptr;
    void btnHistoryClick();

    // Start-up and exit (app/Monitor.cpp)
    bool startupFailed() const { return m_startupFailed; }
    // All six forms exist: tray input and forwarded commands are taken from here on.
    void setFormsReady();
    bool formsReady() const { return m_formsReady; }
    void FormDestroy();

    // Messages: forwarded commands and tray events (app/Monitor.cpp)
    void Dispatch(quint32 message, quintptr wParam, qintptr lParam);

    // Tray icon and window (app/Monitor.cpp)
    void ShowBalloon(int kind, const QString &title = QString(), const QString &text = QString());
    void SetTrayEnabled(bool enabled);
    void UpdateTrayTip();
    void miMonitorClick();
    void miStatisticClick();
    void miRZTextClick();
    void miSettingsClick();
    void miAboutClick();
    void miExitClick();
    void btnCloseClick();
    void showWindow();
    void hideWindow();
    QString aboutText() const;

    // The tray icon's picture follows the logged-in and limit states; the tray is told only when the
    // state differs from the one it shows. (app/Monitor.cpp; the picture: app/TrayPicture)
    void UpdateTrayPicture();
    std::optional<TrayPicture::State> trayPictureShown;
    // One plain icon for the program's life: its engine keeps every size it renders, so a new icon at
    // each change would pile those renders up.
    QIcon trayPlainPicture;

    // Counters, accounting day and log file (traffic/Counters.cpp; the day's rules: traffic/AccountingDay)
    void AddTraffic(quint32 count, int direction);
    void WriteLogRecord(TDateTime dateTime, qint64 downloaded, qint64 uploaded);
    void AlarmAlarm(TDateTime triggerTime);
    void CatchUpDays();
    // Today's 07:01 passed without a closing (a clock set back closes nothing).
    bool closingMissed(TDateTime now) const;
    bool closingOverdue(TDateTime now) const;
    void runDailyClosing(TDateTime now);
    void writeDayRecords(qint64 days);

    // Limits (traffic/Limits.cpp)
    void SetDownloaded(bool warn, qint64 value);
    void SetUploaded(bool warn, qint64 value);
    void DoLimitAction();

    // The state that a second start with "/STATUS" prints (app/MonitorStatus.cpp)
    QByteArray statusJson() const;

    // Login and logout (access/Login.cpp)
    void ApplySettings(bool login);
    int DoLogin(const QByteArray &loginId, const QByteArray &password, QByteArray *statisticUrl = nullptr);
    int DoLogout();
    void SetLoggedIn(bool state);
    void miLogInOutClick();
    // DoLogin with the stored credentials, or with those the login dialog asks for when no password is
    // stored; nothing when the dialog was declined.
    std::optional<int> loginWithPrompt(QByteArray *statisticUrl = nullptr);
    // The balloons of a login's result, after the echo's confirmation of a success; true when online.
    // The success text differs between the tray's login and the re-login after the daily closing.
    bool ReportLoginResult(int result, const QString &onlineText);

    // One access operation (login, logout, connection check, re-login, statistics login) at a time.
    // False when another one runs; the caller then does nothing.
    bool beginAccess();
    void endAccess();
    bool accessBusy() const { return m_accessBusy; }

    // tKeepAlive runs exactly when "Bleib ständig online" is ticked.
    void followKeepAliveSetting();
    // Stop and start, so that the full interval begins again; a stopped timer stays stopped.
    static void restartIfRunning(QTimer *timer);

    // Connection watch (access/Watch.cpp)
    bool IsOnline();
    QByteArray GetExternalIP();
    void CheckConnection();
    void tKeepAliveTimer();
    void tDisconnectedTimer();

protected: // app/Monitor.cpp
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The form and its window (app/Monitor.cpp)
    void buildForm();
    void buildTrayMenu();
    void layoutForm();
    void FormShow();
    void FormHide();
    void FormClose(QCloseEvent *event);
    void startUp();
    // Up to a minute for an interface with a 10.0 address; true with its device and netmask and LocalIP.
    bool waitForCampusAdapter(QByteArray *device, quint32 *netmask);
    bool m_waitingForCampus = false;
    void fatalStartupError(const QString &text);
    void stopCaptureThread(TPcapThread *thread);

    // The two captures on the campus adapter. They follow it when its 10.0 address changes or moves to
    // another interface, and wait while there is none. (traffic/Capture.cpp)
    bool startCapture(const QByteArray &device, quint32 netmask);
    void followCampusAdapter();
    void captureThreadEnded(TPcapThread *thread);
    void dropCaptureThreads();
    QByteArray m_captureDevice;
    bool m_captureFollows = false;
    bool m_captureStopping = false;
    bool m_downloadEnded = false;
    bool m_uploadEnded = false;

    // The login or logout of the tray item: whether it ran at all, and whether it succeeded.
    // (access/Login.cpp)
    struct AccessResult
    {
        bool ran = false;
        bool succeeded = false;
    };
    AccessResult LogInOut();
    void runLimitAction();      // traffic/Limits.cpp
    void reloginAfterClosing(); // traffic/Counters.cpp

    // Back online after sleep or after the campus address returns: the overdue closing at once, and the
    // connection check of "Bleib ständig online" once the adapter is usable. (access/Resume.cpp)
    void watchWake();
    void wakeBefore();
    void wakeAfter();
    void wakeCheck();
    bool wakeAllowed() const;
    class Wake *m_wake = nullptr;
    QTimer *m_wakeCheck = nullptr;
    qint64 m_wakeFirstEventMs = 0;
    bool m_wakeKeepOnline = false;
    bool m_wakeChecking = false;

    bool m_startupFailed = false;
    bool m_accessBusy = false;
    bool m_limitActionPending = false;
    quint64 m_stateGeneration = 0;
    bool m_formsReady = false;
    bool m_destroyed = false;
    // The log file refused a record: told once until it takes one again.
    bool m_logRefusalShown = false;
};
