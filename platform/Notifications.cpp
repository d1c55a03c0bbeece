/*
 * Shows desktop notifications over the session bus, sending one Notify call at a time. show()
 * queues each message, and sendNext() sends the first waiting one asynchronously. When the reply
 * arrives, its id becomes the replace id for the next message, and the next one is sent. On the
 * first message actually sent, the server's capabilities are asked once, blocking up to 2000 ms,
 * to decide whether the body must be escaped. The ActionInvoked and NotificationClosed broadcasts
 * are matched against the current id.
 */
#include "platform/Notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QVariantMap>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

Notifications::Notifications(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The service name makes Qt accept these broadcasts only from the notification server itself.
    bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(quint32, QString)));
    bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                SLOT(onClosed(quint32, quint32)));
}

void Notifications::show(const Message &message)
{
    // While a call is in flight, the message only waits, and the reply's handler sends it.
    m_queue.append(message);
    if (!m_pending)
        sendNext();
}

void Notifications::sendNext()
{
    if (m_queue.isEmpty())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus nothing can be shown, so every queued message is dropped rather than
    // kept.
    if (!bus.isConnected()) {
        m_queue.clear();
        return;
    }
    if (!m_capabilitiesAsked) {
        m_capabilitiesAsked = true;
        const QDBusReply<QStringList> caps = bus.call(
            QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities")),
            QDBus::Block, 2000);
        // A failed or timed-out reply counts as no markup, so the text is then sent unescaped.
        m_markup = caps.isValid() && caps.value().contains(QStringLiteral("body-markup"));
    }
    const Message message = m_queue.takeFirst();
    // A server with markup would read "<" and "&" in a server's text as markup.
    const QString body = m_markup ? message.text.toHtmlEscaped() : message.text;
    // Kind 3 maps to error and 2 to warning; anything else, including the default 0, maps to
    // information.
    const char *icon = message.kind == 3   ? "dialog-error"
                       : message.kind == 2 ? "dialog-warning"
                                           : "dialog-information";
    QVariantMap hints;
    // In the freedesktop urgency levels, 2 is critical and is used for errors only; every other
    // kind is sent as 1, normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(message.kind == 3 ? 2 : 1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("zepa-monitor"));
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    // The arguments follow Notify's order: app name, replaces id, icon, summary, body, actions as
    // id/label pairs, hints, timeout. A replaces id of 0 asks the server for a new notification.
    call << QStringLiteral("ZEPA-Monitor") << m_currentId << QString::fromLatin1(icon) << message.title
         << body << QStringList{QStringLiteral("default"), QStringLiteral("Anzeigen")} << hints
         << message.timeout;
    // The next balloon waits for this one's id, so that it replaces it.
    m_pending = true;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<quint32> reply = *w;
        // On an error reply the old id stays, so the next message still replaces the last one that
        // was shown.
        if (reply.isValid())
            m_currentId = reply.value();
        w->deleteLater();
        m_pending = false;
        sendNext();
    });
}

void Notifications::onActionInvoked(quint32 id, const QString &action)
{
    // Id 0 means no notification of ours is current, so a broadcast carrying 0 is never taken as a
    // click.
    if (id != 0 && id == m_currentId && action == QLatin1String("default"))
        emit clicked();
}

void Notifications::onClosed(quint32 id, quint32)
{
    // Once the server has closed it, the next message starts a new notification instead of
    // replacing one that is gone.
    if (id != 0 && id == m_currentId)
        m_currentId = 0;
}
