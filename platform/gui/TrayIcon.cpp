#include "platform/gui/TrayIcon.h"

#include "platform/gui/BalloonWindow.h"
#include "platform/gui/Notifications.h"
#include "platform/gui/StatusNotifier.h"

#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

TrayIcon::TrayIcon(QObject *parent) : QObject(parent)
{
    m_errorTime = new QTimer(this);
    m_errorTime->setObjectName(QStringLiteral("errorTime"));
    m_errorTime->setSingleShot(true);
    connect(m_errorTime, &QTimer::timeout, this, &TrayIcon::presentWaiting);
    m_hostKnown = StatusNotifierItem::hostAvailable();
    m_wantSni = m_hostKnown || StatusNotifierItem::onlyKind();
    if (!m_hostKnown) {
        // A panel that starts after the program (a session's autostart runs beside it) gets the item, as
        // it would have at the start; an XEmbed tray alone would never show a tray that takes items only.
        m_hostWatch = new StatusNotifierHostWatch(this);
        connect(m_hostWatch, &StatusNotifierHostWatch::hostRegistered, this, &TrayIcon::useStatusNotifier);
    }
    if (m_wantSni) {
        // The item itself needs the menu: it comes with setMenu.
        notifications();
        return;
    }
    m_icon = new QSystemTrayIcon(this);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { onActivated(int(reason)); });
    connect(m_icon, &QSystemTrayIcon::messageClicked, this, &TrayIcon::onMessageClicked);
    // Qt docks the icon in an XEmbed tray that comes later, but says nothing of it.
    m_trayLook = new QTimer(this);
    m_trayLook->setInterval(2000);
    connect(m_trayLook, &QTimer::timeout, this, [this] {
        if (shown()) {
            m_trayLook->stop();
            emit shownChanged(true);
        }
    });
    if (!shown())
        m_trayLook->start();
}

namespace {
std::optional<bool> shownForTesting;
} // namespace

void TrayIcon::setShownForTesting(std::optional<bool> shown)
{
    shownForTesting = shown;
}

bool TrayIcon::shown() const
{
    if (shownForTesting)
        return *shownForTesting;
    if (m_item)
        return m_hostKnown;
    return m_icon && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::useStatusNotifier()
{
    const bool wasShown = shown();
    m_hostKnown = true;
    if (m_hostWatch) {
        m_hostWatch->deleteLater();
        m_hostWatch = nullptr;
    }
    if (m_item) {
        if (!wasShown)
            emit shownChanged(true);
        return;
    }
    m_wantSni = true;
    if (m_trayLook)
        m_trayLook->stop();
    notifications();
    setMenu(m_menu);
    if (!m_item)
        return;
    // Never two icons: a tray that docks both kinds would show the old one beside the item.
    if (m_icon) {
        m_icon->hide();
        m_icon->deleteLater();
        m_icon = nullptr;
    }
    if (!m_picture.isNull())
        m_item->setIcon(m_picture);
    m_item->setToolTip(m_tip);
    if (m_added)
        m_item->show();
    emit kindChanged();
    if (!wasShown)
        emit shownChanged(true);
}

Notifications *TrayIcon::notifications()
{
    if (!m_notifications) {
        m_notifications = new Notifications(this);
        connect(m_notifications, &Notifications::clicked, this, &TrayIcon::onMessageClicked);
        connect(m_notifications, &Notifications::closed, this, &TrayIcon::presentWaiting);
        connect(m_notifications, &Notifications::undelivered, this, [this](const Notifications::Message &m) {
            showOwnWindow({m.title, m.text, m.kind, m.timeout});
        });
    }
    return m_notifications;
}

TrayIcon::~TrayIcon()
{
    delete m_window.data();
}

void TrayIcon::setMenu(QMenu *menu)
{
    m_menu = menu;
    if (!menu || !m_wantSni || m_item)
        return;
    m_item = new StatusNotifierItem(menu, this);
    // A host has no double click: its activation is the left click that opens the window.
    m_item->activated = [this] { emit trayEvent(m_callback, Tray::WM_LBUTTONDBLCLK); };
    m_item->aboutToShowMenu = [this] { emit trayEvent(m_callback, Tray::WM_RBUTTONDOWN); };
    m_item->menuClicked = [this](QAction *action) { emit menuEvent(m_callback, action); };
    m_item->setLabel(m_label);
}

void TrayIcon::setLabel(const QString &text)
{
    m_label = text;
    if (m_item)
        m_item->setLabel(text);
}

void TrayIcon::setClickableBalloon(const QString &title, const QString &actionLabel)
{
    m_clickableTitle = title;
    m_clickLabel = actionLabel;
}

QString TrayIcon::plain(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text;
}

void TrayIcon::notify(Command command, const NotifyIconData &data)
{
    if (command == NIM_DELETE) {
        if (m_icon)
            m_icon->hide();
        if (m_item)
            m_item->hide();
        m_errorTime->stop();
        m_waiting.reset();
        if (m_window)
            m_window->withdraw();
        m_added = false;
        return;
    }
    if (command == NIM_MODIFY && !m_added)
        return;
    const quint32 flags = data.uFlags;
    if (flags & Tray::NIF_MESSAGE)
        m_callback = data.uCallbackMessage;
    if (flags & Tray::NIF_ICON) {
        ++m_iconCount;
        m_picture = data.hIcon;
        if (m_icon)
            m_icon->setIcon(data.hIcon);
        if (m_item)
            m_item->setIcon(data.hIcon);
    }
    if (flags & Tray::NIF_TIP) {
        m_tip = data.szTip;
        if (m_icon)
            m_icon->setToolTip(plain(data.szTip));
        if (m_item)
            m_item->setToolTip(data.szTip);
    }
    if (command == NIM_ADD) {
        if (m_icon)
            m_icon->show();
        if (m_item)
            m_item->show();
        m_added = true;
    }
    if (flags & Tray::NIF_INFO) {
        m_lastBalloon = {data.szInfoTitle, data.szInfo, data.dwInfoFlags, int(data.uTimeout)};
        ++m_balloonCount;
        offer(m_lastBalloon);
    }
}

void TrayIcon::offer(const Balloon &balloon)
{
    // An error stays for its time: a later information or warning waits for it to end (or to be
    // closed), and of several waiting ones the latest of the highest kind comes. A later error
    // replaces it, as every balloon replaces the last, and what waits goes on waiting.
    if (m_errorTime->isActive() && balloon.kind != Tray::NIIF_ERROR) {
        if (!m_waiting || m_waiting->kind <= balloon.kind)
            m_waiting = balloon;
        return;
    }
    present(balloon);
}

void TrayIcon::presentWaiting()
{
    if (!m_waiting)
        return;
    const Balloon balloon = *m_waiting;
    m_waiting.reset();
    present(balloon);
}

void TrayIcon::present(const Balloon &balloon)
{
    m_errorTime->stop();
    if (balloon.kind == Tray::NIIF_ERROR)
        m_errorTime->start(balloon.timeout);
    m_shownBalloon = balloon;
    if (m_window)
        m_window->withdraw();
    // Without a tray to dock in (gone, or never there), Qt would drop the balloon: the desktop's
    // notifications take it, or the window of our own.
    if (m_icon && QSystemTrayIcon::isSystemTrayAvailable()) {
        const bool withPicture = balloon.kind >= Tray::NIIF_INFO && balloon.kind <= Tray::NIIF_ERROR;
        m_icon->showMessage(plain(balloon.title), plain(balloon.text),
                            withPicture ? BalloonWindow::picture(balloon.kind) : QIcon(), balloon.timeout);
    } else
        notifications()->show({balloon.title, balloon.text, balloon.kind, balloon.timeout,
                               balloon.title == m_clickableTitle ? m_clickLabel : QString()});
}

void TrayIcon::showOwnWindow(const Balloon &balloon)
{
    if (m_window)
        m_window->withdraw();
    // No parent: the window must not come up or go with the monitor window.
    m_window = new BalloonWindow;
    connect(m_window, &BalloonWindow::clicked, this, &TrayIcon::onMessageClicked);
    connect(m_window, &BalloonWindow::closed, this, &TrayIcon::presentWaiting);
    m_window->showBalloon(balloon.title, balloon.text, balloon.kind, balloon.timeout);
}

QString TrayIcon::shownTip() const
{
    return m_icon ? m_icon->toolTip() : m_item ? m_item->toolTipText() : QString();
}

void TrayIcon::onActivated(int reason)
{
    switch (QSystemTrayIcon::ActivationReason(reason)) {
    case QSystemTrayIcon::DoubleClick:
        emit trayEvent(m_callback, Tray::WM_LBUTTONDBLCLK);
        break;
    case QSystemTrayIcon::Context:
        emit trayEvent(m_callback, Tray::WM_RBUTTONDOWN);
        break;
    default:
        break;
    }
}

void TrayIcon::onMessageClicked()
{
    // With a balloon waiting, the click was on the error before it, not on the balloon that the
    // record names: it only ends the error's time.
    if (m_waiting) {
        presentWaiting();
        return;
    }
    emit trayEvent(m_callback, Tray::NIN_BALLOONUSERCLICK);
}
