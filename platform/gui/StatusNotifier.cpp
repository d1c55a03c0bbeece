#include "platform/gui/StatusNotifier.h"

#include "platform/gui/DBusMenu.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QTimer>
#include <QtEndian>

QDBusArgument &operator<<(QDBusArgument &arg, const DBusImage &image)
{
    arg.beginStructure();
    arg << image.width << image.height << image.argb;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusImage &image)
{
    arg.beginStructure();
    arg >> image.width >> image.height >> image.argb;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const DBusToolTip &tip)
{
    arg.beginStructure();
    arg << tip.iconName << tip.iconPixmap << tip.title << tip.description;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusToolTip &tip)
{
    arg.beginStructure();
    arg >> tip.iconName >> tip.iconPixmap >> tip.title >> tip.description;
    arg.endStructure();
    return arg;
}

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
const QString MenuPath = QStringLiteral("/MenuBar");

void registerTypes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    qDBusRegisterMetaType<DBusImage>();
    qDBusRegisterMetaType<DBusImageList>();
    qDBusRegisterMetaType<DBusToolTip>();
}

// Sizes up to those of scaled panels, so no host has to enlarge a small picture.
DBusImageList images(const QIcon &icon)
{
    DBusImageList list;
    for (int size : {16, 22, 24, 32, 48, 64, 128}) {
        QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        if (image.width() != size || image.height() != size)
            image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32);
        DBusImage entry{image.width(), image.height(), QByteArray()};
        entry.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<quint32 *>(entry.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *out++ = qToBigEndian(line[x]);
        }
        list.append(entry);
    }
    return list;
}

} // namespace

bool StatusNotifierItem::hostAvailable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(WatcherService))
        return false;
    // A plain property read: QDBusInterface would first ask the watcher to describe itself.
    QDBusMessage call = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 2000);
    return reply.isValid() && reply.value().variant().toBool();
}

StatusNotifierHostWatch::StatusNotifierHostWatch(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // From any sender: each new watcher has a new unique name.
    bus.connect(QString(), WatcherPath, WatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(onHostRegistered()));
    m_watcher = new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierHostWatch::askWatcher);
    // A host that registered while this program started.
    askWatcher();
}

void StatusNotifierHostWatch::onHostRegistered()
{
    emit hostRegistered();
}

void StatusNotifierHostWatch::askWatcher()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage call = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // A watcher that has just come may answer late: Plasma's kded starts its other modules first and
    // answered after 30 s in a test session. Its host's registration may fall into that time without a
    // signal to follow, so the answer is waited for, and asked for again while the watcher is there.
    auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(call, 120000), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *answer) {
        answer->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *answer;
        if (reply.isValid()) {
            if (reply.value().variant().toBool())
                emit hostRegistered();
            return;
        }
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        if (reply.error().type() == QDBusError::NoReply && names &&
            names->isServiceRegistered(WatcherService))
            askWatcher();
    });
}

bool StatusNotifierItem::onlyKind()
{
    return QGuiApplication::platformName() == QLatin1String("wayland");
}

StatusNotifierItem::StatusNotifierItem(QMenu *menu, QObject *parent) : QObject(parent)
{
    registerTypes();
    m_menu = new DBusMenuExporter(menu, this);
    m_menu->aboutToShow = [this] {
        if (aboutToShowMenu)
            aboutToShowMenu();
    };
    m_menu->clicked = [this](QAction *action) {
        if (menuClicked)
            menuClicked(action);
    };
    m_service = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid());
}

StatusNotifierItem::~StatusNotifierItem()
{
    hide();
}

QDBusObjectPath StatusNotifierItem::menuPath() const
{
    return QDBusObjectPath(MenuPath);
}

bool StatusNotifierItem::show()
{
    if (m_registered)
        return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    if (!bus.registerObject(ItemPath, this, QDBusConnection::ExportScriptableContents) ||
        !bus.registerObject(MenuPath, m_menu, QDBusConnection::ExportScriptableContents) ||
        !bus.registerService(m_service)) {
        bus.unregisterObject(ItemPath);
        bus.unregisterObject(MenuPath);
        return false;
    }
    m_registered = true;
    if (!m_watcher) {
        // A session's panel may start after its autostart programs, and a panel that restarts
        // (plasmashell, the shell, waybar reloaded) brings a new watcher that knows no items: every
        // new owner of the watcher's name gets the item again.
        m_watcher =
            new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString &, const QString &, const QString &newOwner) {
                    if (!newOwner.isEmpty() && m_registered) {
                        m_announceTries = 0;
                        announce();
                    }
                });
    }
    if (bus.interface() && bus.interface()->isServiceRegistered(WatcherService))
        announce();
    return true;
}

void StatusNotifierItem::announce()
{
    m_announced = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!m_confirm) {
        // GNOME's AppIndicator extension, enabled a moment before, may drop an item that registers while
        // it starts up, with no word but the missing signal: the item registers again, a few times.
        m_confirm = new QTimer(this);
        m_confirm->setSingleShot(true);
        m_confirm->setInterval(3000);
        connect(m_confirm, &QTimer::timeout, this, [this] {
            if (m_registered && m_announceTries < 3) {
                ++m_announceTries;
                announce();
            }
        });
        bus.connect(QString(), WatcherPath, WatcherService, QStringLiteral("StatusNotifierItemRegistered"),
                    this, SLOT(itemRegistered(QString)));
        bus.connect(QString(), WatcherPath, WatcherService, QStringLiteral("StatusNotifierItemUnregistered"),
                    this, SLOT(itemUnregistered(QString)));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(WatcherService, WatcherPath, WatcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << m_service;
    bus.asyncCall(call);
    m_confirm->start(3000);
}

bool StatusNotifierItem::isThisItem(const QString &item) const
{
    // Watchers name an item by its service or by its connection, with or without its path.
    const QString connection = QDBusConnection::sessionBus().baseService();
    return item == m_service || item.startsWith(m_service + QLatin1Char('/')) || item == connection ||
           item.startsWith(connection + QLatin1Char('/'));
}

void StatusNotifierItem::itemRegistered(const QString &item)
{
    if (m_confirm && isThisItem(item))
        m_confirm->stop();
}

void StatusNotifierItem::itemUnregistered(const QString &item)
{
    if (m_confirm && m_registered && isThisItem(item))
        m_confirm->start(1000);
}

void StatusNotifierItem::hide()
{
    if (!m_registered)
        return;
    m_registered = false;
    if (m_confirm)
        m_confirm->stop();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Dropping the name is what tells the watcher that the item is gone.
    bus.unregisterService(m_service);
    bus.unregisterObject(ItemPath);
    bus.unregisterObject(MenuPath);
}

void StatusNotifierItem::setIcon(const QIcon &icon)
{
    m_pixmaps = images(icon);
    emit NewIcon();
}

void StatusNotifierItem::setToolTip(const QString &text)
{
    if (text == m_tip)
        return;
    m_tip = text;
    emit NewToolTip();
}

void StatusNotifierItem::setLabel(const QString &text)
{
    if (text == m_label)
        return;
    m_label = text;
    if (!m_labelPace) {
        m_labelPace = new QTimer(this);
        m_labelPace->setSingleShot(true);
        m_labelPace->setInterval(1000);
        connect(m_labelPace, &QTimer::timeout, this, [this] {
            if (!m_labelWaits)
                return;
            m_labelWaits = false;
            emit XAyatanaNewLabel(m_label, labelGuide());
            m_labelPace->start();
        });
    }
    if (m_labelPace->isActive()) {
        m_labelWaits = true;
        return;
    }
    emit XAyatanaNewLabel(m_label, labelGuide());
    m_labelPace->start();
}

DBusToolTip StatusNotifierItem::toolTip() const
{
    // Hosts may read the text as markup: what came from a server must stay text.
    const qsizetype newline = m_tip.indexOf(QLatin1Char('\n'));
    DBusToolTip tip;
    tip.title = newline < 0 ? m_tip : m_tip.left(newline);
    tip.description = newline < 0 ? QString() : m_tip.mid(newline + 1).toHtmlEscaped();
    return tip;
}

void StatusNotifierItem::ContextMenu(int, int)
{
    // The menu is exported; a host that asks for a menu of ours instead gets none.
}

void StatusNotifierItem::Activate(int, int)
{
    if (activated)
        QMetaObject::invokeMethod(
            this, [this] { activated(); }, Qt::QueuedConnection);
}

void StatusNotifierItem::SecondaryActivate(int, int) {}

void StatusNotifierItem::Scroll(int, const QString &) {}

void StatusNotifierItem::ProvideXdgActivationToken(const QString &token)
{
    // Kept, not put into the environment, where Qt's Wayland plugin would look for it: any client of the
    // bus may call this, and setenv from here races with the other threads' reads of the environment.
    m_activationToken = token;
}
