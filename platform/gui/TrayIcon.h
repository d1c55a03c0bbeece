#pragma once

#include "platform/gui/Layer.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class BalloonWindow;
class Notifications;
class StatusNotifierHostWatch;
class QTimer;
class QAction;
class QMenu;
class QSystemTrayIcon;
class StatusNotifierItem;

// The icon record as the program keeps it; TrayIcon::notify hands it to the desktop's tray.
struct NotifyIconData
{
    quint32 cbSize = 0;
    quint32 uID = 0;
    quint32 uFlags = 0;
    quint32 uCallbackMessage = 0;
    QIcon hIcon;
    QString szTip;
    QString szInfo;
    quint32 uTimeout = 0;
    QString szInfoTitle;
    quint32 dwInfoFlags = 0;
};

namespace Tray {
inline constexpr quint32 NIF_MESSAGE = 0x01;
inline constexpr quint32 NIF_ICON = 0x02;
inline constexpr quint32 NIF_TIP = 0x04;
inline constexpr quint32 NIF_INFO = 0x10;

inline constexpr quint32 NIIF_INFO = 1;
inline constexpr quint32 NIIF_WARNING = 2;
inline constexpr quint32 NIIF_ERROR = 3;

inline constexpr quint32 WM_LBUTTONDBLCLK = 0x0203;
inline constexpr quint32 WM_RBUTTONDOWN = 0x0204;
inline constexpr quint32 NIN_BALLOONUSERCLICK = 0x0405;

inline constexpr int TipSize = 128;
inline constexpr int InfoSize = 256;
inline constexpr int InfoTitleSize = 64;
} // namespace Tray

// A status-notifier or XEmbed tray icon driven by the record, with the tray's events reported as
// (callback message, event) pairs.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    enum Command
    {
        NIM_ADD,
        NIM_MODIFY,
        NIM_DELETE
    };

    // The kind of host is chosen here, as Qt chooses it: a status-notifier host on the session bus
    // when one is registered, else the XEmbed tray.
    explicit TrayIcon(QObject *parent = nullptr);
    ~TrayIcon() override;

    // The popup menu; a status-notifier host shows it itself, so the program must not pop it up.
    void setMenu(QMenu *menu);
    bool hostShowsMenu() const { return m_item != nullptr; }

    void notify(Command command, const NotifyIconData &data);
    // Whether a tray shows the icon: a status-notifier host registered, or an XEmbed tray docked it.
    bool shown() const;
    // Where no tray can be (the offscreen platform), a test may say there is one.
    static void setShownForTesting(std::optional<bool> shown);
    bool isAdded() const { return m_added; }

    // The short text that a status-notifier host may show beside the icon; the XEmbed tray has none.
    void setLabel(const QString &text);

    // What the tray host got last, for tests without a tray host.
    QString shownTip() const;
    // The record's last values as the program handed them over, before a host's conversions.
    const QString &tip() const { return m_tip; }
    const QIcon &icon() const { return m_picture; }
    // The callback message tray events carry: WM_TRAY_NOTIFY, or another one while input is ignored.
    quint32 callbackMessage() const { return m_callback; }
    struct Balloon
    {
        QString title;
        QString text;
        quint32 kind = 0;
        int timeout = 0;
    };
    const Balloon &lastBalloon() const { return m_lastBalloon; }
    int balloonCount() const { return m_balloonCount; }
    // The balloon handed to the host last; a later one may still wait for an error's time.
    const Balloon &shownBalloon() const { return m_shownBalloon; }
    bool balloonWaits() const { return m_waiting.has_value(); }
    int iconCount() const { return m_iconCount; }

    // Balloons with this title do something when clicked; the desktop's notifications offer that
    // click under actionLabel, the others none.
    void setClickableBalloon(const QString &title, const QString &actionLabel);

    // Texts from servers are shown as they are, never as markup.
    static QString plain(const QString &text);

signals:
    // The XEmbed icon gave way to a status-notifier item: a host registered after the start.
    void kindChanged();
    // A tray came that shows the icon (see shown()).
    void shownChanged(bool shown);
    void trayEvent(quint32 callbackMessage, quint32 event);
    // A click on an item of the menu that the host shows (status-notifier hosts only).
    void menuEvent(quint32 callbackMessage, QAction *action);

private:
    void onActivated(int reason);
    void onMessageClicked();
    Notifications *notifications();
    void offer(const Balloon &balloon);
    void present(const Balloon &balloon);
    void presentWaiting();
    void showOwnWindow(const Balloon &balloon);
    void useStatusNotifier();

    QSystemTrayIcon *m_icon = nullptr;
    StatusNotifierHostWatch *m_hostWatch = nullptr;
    bool m_hostKnown = false;
    QTimer *m_trayLook = nullptr;
    QMenu *m_menu = nullptr;
    QIcon m_picture;
    QString m_tip;
    StatusNotifierItem *m_item = nullptr;
    Notifications *m_notifications = nullptr;
    bool m_wantSni = false;
    quint32 m_callback = 0;
    bool m_added = false;
    Balloon m_lastBalloon;
    Balloon m_shownBalloon;
    std::optional<Balloon> m_waiting;
    // Runs while an error balloon has its time: information and warnings wait meanwhile.
    QTimer *m_errorTime = nullptr;
    QPointer<BalloonWindow> m_window;
    int m_balloonCount = 0;
    int m_iconCount = 0;
    QString m_label;
    QString m_clickableTitle;
    QString m_clickLabel;
};
