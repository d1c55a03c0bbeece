/*
 * Offers Windows-style tray calls (add, modify and delete commands with flag-selected fields,
 * callback message ids) on top of one of two backends chosen once in the constructor: a
 * StatusNotifierItem with its own notifications, or a QSystemTrayIcon. notify applies each command
 * to whichever backend exists. Clicks from either backend come back as trayEvent carrying the
 * callback id last set with NIF_MESSAGE, and menu choices come back as menuEvent. On the item
 * path, setMenu must be called before the item exists; until then notify's icon, tip and show
 * reach nothing there.
 */
#include "platform/TrayIcon.h"

#include "platform/Notifications.h"
#include "platform/StatusNotifier.h"

#include <QSystemTrayIcon>
#include <QTextDocument>

TrayIcon::TrayIcon(QObject *parent) : QObject(parent)
{
    // Once the item path is taken, m_icon stays null for the object's life, so every later m_icon
    // branch is skipped.
    m_wantSni = StatusNotifierItem::onlyKind() || StatusNotifierItem::hostAvailable();
    if (m_wantSni) {
        // The item itself needs the menu: it comes with setMenu.
        m_notifications = new Notifications(this);
        connect(m_notifications, &Notifications::clicked, this, &TrayIcon::onMessageClicked);
        return;
    }
    // On this path m_notifications and m_item stay null, and balloons go through showMessage.
    m_icon = new QSystemTrayIcon(this);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { onActivated(int(reason)); });
    connect(m_icon, &QSystemTrayIcon::messageClicked, this, &TrayIcon::onMessageClicked);
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::setMenu(QMenu *menu)
{
    // The item is made once: a second call, or any call on the QSystemTrayIcon path, keeps what
    // exists.
    if (!m_wantSni || m_item)
        return;
    m_item = new StatusNotifierItem(menu, this);
    // A host has no double click: its activation is the left click that opens the window.
    m_item->activated = [this] { emit trayEvent(m_callback, Tray::WM_LBUTTONDBLCLK); };
    m_item->aboutToShowMenu = [this] { emit trayEvent(m_callback, Tray::WM_RBUTTONDOWN); };
    m_item->menuClicked = [this](QAction *action) { emit menuEvent(m_callback, action); };
}

// Text that Qt could read as markup is turned into HTML that shows it as typed, with its
// whitespace kept.
QString TrayIcon::plain(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text;
}

void TrayIcon::notify(Command command, const NotifyIconData &data)
{
    // Both backends are only hidden, not deleted, so a later NIM_ADD shows the same objects again.
    if (command == NIM_DELETE) {
        if (m_icon)
            m_icon->hide();
        if (m_item)
            m_item->hide();
        m_added = false;
        return;
    }
    // A modify before any add, or after a delete, is dropped whole, balloon included.
    if (command == NIM_MODIFY && !m_added)
        return;
    const quint32 flags = data.uFlags;
    if (flags & Tray::NIF_MESSAGE)
        m_callback = data.uCallbackMessage;
    if (flags & Tray::NIF_ICON) {
        ++m_iconCount;
        if (m_icon)
            m_icon->setIcon(data.hIcon);
        if (m_item)
            m_item->setIcon(data.hIcon);
    }
    if (flags & Tray::NIF_TIP) {
        if (m_icon)
            m_icon->setToolTip(plain(data.szTip));
        if (m_item)
            m_item->setToolTip(data.szTip);
    }
    // The show comes after the icon and tip of the same call, so the icon appears with them
    // already set.
    if (command == NIM_ADD) {
        if (m_icon)
            m_icon->show();
        if (m_item)
            m_item->show();
        m_added = true;
    }
    if (flags & Tray::NIF_INFO) {
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
        // Any dwInfoFlags value other than the three known kinds shows the balloon without an
        // icon.
        switch (data.dwInfoFlags) {
        case Tray::NIIF_INFO:
            icon = QSystemTrayIcon::Information;
            break;
        case Tray::NIIF_WARNING:
            icon = QSystemTrayIcon::Warning;
            break;
        case Tray::NIIF_ERROR:
            icon = QSystemTrayIcon::Critical;
            break;
        default:
            break;
        }
        m_lastBalloon = {data.szInfoTitle, data.szInfo, data.dwInfoFlags, int(data.uTimeout)};
        ++m_balloonCount;
        if (m_icon)
            m_icon->showMessage(plain(data.szInfoTitle), plain(data.szInfo), icon, int(data.uTimeout));
        // The notifications object gets the raw flags and texts, not the mapped icon or the
        // converted HTML.
        if (m_notifications)
            m_notifications->show({data.szInfoTitle, data.szInfo, data.dwInfoFlags, int(data.uTimeout)});
    }
}

QString TrayIcon::shownTip() const
{
    // The tip comes from whichever backend exists; the item's is the unconverted text.
    return m_icon ? m_icon->toolTip() : m_item ? m_item->toolTipText() : QString();
}

void TrayIcon::onActivated(int reason)
{
    // Only a double click and a context request are passed on; a single or middle click emits
    // nothing.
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
    // A balloon click from either backend is reported with the same balloon-click message.
    emit trayEvent(m_callback, Tray::NIN_BALLOONUSERCLICK);
}
