#pragma once

#include "platform/gui/Layer.h"

#include "app/gui/Entry.h"
#include "app/gui/TrayPicture.h"
#include "platform/gui/TrayIcon.h"
#include "traffic/Limits.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include <optional>

class QAction;
class QActionGroup;
class QFrame;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class Program;
class TFrmHistory;

// The main form as the view of the running program: its window, the tray icon and menu and the balloons.
// The program object runs the rules; the form shows what it reports and sends what the user does.
class TFrmMonitor : public QWidget
{
    Q_OBJECT
public:
    // Adds the tray icon; the program starts afterwards and reports its start here.
    explicit TFrmMonitor(Program &program);
    ~TFrmMonitor() override;

    // All six forms exist: they are connected to the services, and tray input is taken from here on.
    void connectForms();
    // Where no tray shows the icon, the window is the program's face: shown, and true.
    bool showWithoutTray();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildForm();
    void buildTrayMenu();
    void layoutForm();
    void connectProgram();
    void FormShow();
    void FormHide();
    void FormClose(QCloseEvent *event);
    void Dispatch(quint32 message, quintptr wParam, qintptr lParam);

    // Tray icon and window
    void ShowBalloon(int kind, const QString &title = QString(), const QString &text = QString());
    void SetTrayEnabled(bool enabled);
    void UpdateTrayTip();
    // The tray icon's picture follows the logged-in and limit states; the tray is told only when the
    // state differs from the one it shows. (the picture: app/gui/TrayPicture)
    void UpdateTrayPicture();
    void showWaitingForCampus(bool waiting);
    void showFatalError(const QString &text);
    void showCounter(int direction, qint64 value);
    void showForecast();
    void showLimitState(int direction, LimitState state);
    // Once a warning came: the bars name today's largest user.
    void showLargestUser();
    void miMonitorClick();
    void miStatisticClick();
    void miRZTextClick();
    void miSettingsClick();
    void miAboutClick();
    void miExitClick();
    void miLogInOutClick();
    void btnCloseClick();
    void btnHistoryClick();
    void showWindow();
    void hideWindow();
    // No tray showed the icon a few seconds after the start: the window shows instead.
    void lookForTray();
    QString aboutText() const;

    Program &m_program;
    NotifyIconData TrayData;
    std::optional<TrayPicture::State> m_trayPictureShown;
    // One plain icon for the program's life: its engine keeps every size it renders, so a new icon at
    // each change would pile those renders up.
    QIcon m_trayPlainPicture;
    // The tray's input state before the echo probe held it.
    bool m_trayEnabledBeforeProbe = true;
    // No tray shows the icon: the window is a normal window and a plain start shows it.
    bool m_noTray = false;
    QList<QPair<QAction *, bool>> m_enabledBeforeWait;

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
    // When today's pace reaches a limit, if it does before the day ends.
    QLabel *labForecast = nullptr;
    QPushButton *btnClose = nullptr;
    // The history window and the button that opens it
    QPushButton *btnHistory = nullptr;
    TFrmHistory *FrmHistory = nullptr;
};
