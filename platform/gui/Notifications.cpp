#include "platform/gui/Notifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

#include <utility>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

// Long enough for the bus to start a server that is only installed, short enough that a balloon
// a hung server never answers still comes while it matters.
constexpr int NotifyTimeout = 5000;

} // namespace

Notifications::Notifications(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The service name makes Qt accept these broadcasts only from the notification server itself.
    bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(quint32, QString)));
    bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                SLOT(onClosed(quint32, quint32)));
    if (bus.isConnected()) {
        // A panel that restarts brings another server: ask it anew what it can, and forget the id
        // that only the old one knew.
        m_watcher = new QDBusServiceWatcher(Service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(
            m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) { serverChanged(newOwner); });
    }
}

void Notifications::serverChanged(const QString &)
{
    m_capabilitiesKnown = false;
    m_markup = false;
    // The program's notification went with the server that showed it.
    if (std::exchange(m_currentId, 0) != 0)
        emit closed();
}

void Notifications::show(const Message &message)
{
    m_queue.append(message);
    if (!m_pending)
        sendNext();
}

void Notifications::askCapabilities()
{
    const QDBusReply<QStringList> caps = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities")),
        QDBus::Block, 2000);
    // No answer (no server yet, or one too slow): ask again before the next balloon.
    if (!caps.isValid())
        return;
    m_capabilitiesKnown = true;
    m_markup = caps.value().contains(QStringLiteral("body-markup"));
}

void Notifications::sendNext()
{
    if (m_queue.isEmpty())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        const QList<Message> lost = std::exchange(m_queue, {});
        for (const Message &message : lost)
            emit undelivered(message);
        return;
    }
    if (!m_capabilitiesKnown)
        askCapabilities();
    const Message message = m_queue.takeFirst();
    // A server with markup would read "<" and "&" in a server's text as markup.
    const QString body = m_markup ? message.text.toHtmlEscaped() : message.text;
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(message.kind == 3 ? 2 : 1)));
    // The program's own icon and name, as its installed desktop entry has them; a warning or an
    // error shows its kind as the notification's picture.
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("zepa-monitor"));
    if (message.kind == 2 || message.kind == 3)
        hints.insert(QStringLiteral("image-path"),
                     message.kind == 3 ? QStringLiteral("dialog-error") : QStringLiteral("dialog-warning"));
    QStringList actions;
    if (!message.action.isEmpty())
        actions << QStringLiteral("default") << message.action;
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    call << QStringLiteral("ZEPA-Monitor") << m_currentId << QStringLiteral("zepa-monitor") << message.title
         << body << actions << hints << message.timeout;
    // The next balloon waits for this one's id, so that it replaces it.
    m_pending = true;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, NotifyTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, message](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<quint32> reply = *w;
        w->deleteLater();
        m_pending = false;
        if (reply.isValid()) {
            m_currentId = reply.value();
        } else {
            // No server on the bus (a panel without a notification daemon) or none that answers.
            m_currentId = 0;
            m_capabilitiesKnown = false;
            emit undelivered(message);
        }
        sendNext();
    });
}

void Notifications::onActionInvoked(quint32 id, const QString &action)
{
    if (id != 0 && id == m_currentId && action == QLatin1String("default"))
        emit clicked();
}

void Notifications::onClosed(quint32 id, quint32)
{
    if (id != 0 && id == m_currentId) {
        m_currentId = 0;
        emit closed();
    }
}
