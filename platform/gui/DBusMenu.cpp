/*
 * Exports a QMenu tree as a dbusmenu object. Each action gets an integer id, with 0 standing for
 * the root menu; ids come only from an incrementing counter, so a retired id is not issued again.
 * An event filter on every watched menu queues changed actions and the ids of menus whose children
 * changed, and a zero-delay timer folds each burst into one sendUpdates. That call diffs against
 * m_sent, the properties last sent, and emits property and layout signals under a new revision.
 * m_readAt records per host and menu the revision it last read, which behind compares with
 * m_changedAt to answer the AboutToShow calls.
 */
#include "platform/gui/DBusMenu.h"

#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QIcon>
#include <QMenu>
#include <QTimer>

#include <utility>

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItem &item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItem &item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuItemKeys &keys)
{
    arg.beginStructure();
    arg << keys.id << keys.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuItemKeys &keys)
{
    arg.beginStructure();
    arg >> keys.id >> keys.properties;
    arg.endStructure();
    return arg;
}

// Children go out as an array of variants, each holding a whole nested layout item that this same
// operator marshals; this needs registerTypes to have run.
QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuLayoutItem &item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayoutItem &child : item.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuLayoutItem &item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant variant;
        arg >> variant;
        DBusMenuLayoutItem child;
        // Each variant carries a raw argument that is demarshalled recursively into the child.
        qvariant_cast<QDBusArgument>(variant.variant()) >> child;
        item.children.append(child);
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const DBusMenuEvent &event)
{
    arg.beginStructure();
    arg << event.id << event.eventId << event.data << event.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, DBusMenuEvent &event)
{
    arg.beginStructure();
    arg >> event.id >> event.eventId >> event.data >> event.timestamp;
    arg.endStructure();
    return arg;
}

namespace {

// dbusmenu marks mnemonics with "_" where Qt uses "&".
QString label(QString text)
{
    // Underscores are doubled first so they stay literal; "Save_as &File && more" becomes
    // "Save__as _File & more". A lone "&" at the very end is kept as it is.
    text.replace(QLatin1Char('_'), QLatin1String("__"));
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            ++i;
            out += text[i] == QLatin1Char('&') ? QStringLiteral("&") : QStringLiteral("_") + text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

QByteArray png(const QIcon &icon)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The icon is rendered at 16×16 and PNG-encoded each time properties are built, also for diffs
    // and filtered reads.
    icon.pixmap(16, 16).save(&buffer, "PNG");
    return bytes;
}

} // namespace

void DBusMenuExporter::registerTypes()
{
    // The static flag makes the registration happen once per process, shared by all exporters.
    static bool done = false;
    if (done)
        return;
    done = true;
    qDBusRegisterMetaType<DBusMenuItem>();
    qDBusRegisterMetaType<DBusMenuItemList>();
    qDBusRegisterMetaType<DBusMenuItemKeys>();
    qDBusRegisterMetaType<DBusMenuItemKeysList>();
    qDBusRegisterMetaType<DBusMenuLayoutItem>();
    qDBusRegisterMetaType<DBusMenuEvent>();
    qDBusRegisterMetaType<DBusMenuEventList>();
    qDBusRegisterMetaType<QList<int>>();
}

DBusMenuExporter::DBusMenuExporter(QMenu *menu, QObject *parent) : QObject(parent), m_menu(menu)
{
    registerTypes();
    watch(menu);
}

// Ids are given to every action up front, which also seeds m_sent; submenus added later are
// watched from ActionAdded.
void DBusMenuExporter::watch(QMenu *menu)
{
    menu->installEventFilter(this);
    for (QAction *action : menu->actions()) {
        idOf(action);
        if (action->menu())
            watch(action->menu());
    }
}

bool DBusMenuExporter::eventFilter(QObject *watched, QEvent *event)
{
    auto *menu = qobject_cast<QMenu *>(watched);
    if (!menu)
        return false;
    switch (event->type()) {
    case QEvent::ActionChanged:
        // Only queued here: duplicates and actions deleted in the meantime are sorted out in
        // sendUpdates.
        m_changed.append(static_cast<QActionEvent *>(event)->action());
        scheduleUpdate();
        break;
    case QEvent::ActionAdded: {
        QAction *action = static_cast<QActionEvent *>(event)->action();
        idOf(action);
        if (action->menu())
            watch(action->menu());
        m_restructured.insert(menuId(menu));
        scheduleUpdate();
        break;
    }
    case QEvent::ActionRemoved:
        // The removed action's id is retired, so a host's late event for it is acknowledged and
        // ignored.
        forget(static_cast<QActionEvent *>(event)->action());
        m_restructured.insert(menuId(menu));
        scheduleUpdate();
        break;
    default:
        break;
    }
    return false;
}

void DBusMenuExporter::forget(QAction *action)
{
    const auto found = m_ids.constFind(action);
    if (found == m_ids.constEnd())
        return;
    m_retired.insert(*found);
    m_actions.remove(*found);
    m_sent.remove(*found);
    m_ids.erase(found);
}

int DBusMenuExporter::menuId(QMenu *menu)
{
    // A submenu is known by the id of its menu action.
    return menu == m_menu ? 0 : idOf(menu->menuAction());
}

void DBusMenuExporter::scheduleUpdate()
{
    // Captions and states change in bursts (a login sets several): one update to the hosts.
    if (m_updatePending)
        return;
    m_updatePending = true;
    // The pending flag folds a burst into one timer run; if sendUpdates runs directly first, the
    // timer's run finds the flag cleared and returns.
    QTimer::singleShot(0, this, &DBusMenuExporter::sendUpdates);
}

void DBusMenuExporter::sendUpdates()
{
    if (!m_updatePending)
        return;
    m_updatePending = false;
    DBusMenuItemList updated;
    DBusMenuItemKeysList removed;
    const QList<QPointer<QAction>> changed = std::exchange(m_changed, {});
    QSet<QAction *> seen;
    for (const QPointer<QAction> &action : changed) {
        // Repeats and actions forgotten after they were queued are skipped.
        if (!action || seen.contains(action) || !m_ids.contains(action))
            continue;
        seen.insert(action);
        const int id = m_ids.value(action);
        const QVariantMap before = m_sent.value(id);
        const QVariantMap now = properties(action, {});
        QMenu *parent = nullptr;
        // Only a menu that still lists the action counts as its parent; with several, the last one
        // found wins.
        for (QObject *owner : action->associatedObjects()) {
            if (auto *menu = qobject_cast<QMenu *>(owner); menu && menu->actions().contains(action.data()))
                parent = menu;
        }
        // A label change on a plain item gives it a new id: id 7 relabelled becomes, say, 12, its
        // parent's layout is resent, and a click sent for 7 is dropped as retired.
        if (before.value(QStringLiteral("label")) != now.value(QStringLiteral("label")) && !action->menu() &&
            parent) {
            // Another deed under the same item: a new id, so that a click on the old caption is lost.
            forget(action);
            idOf(action);
            m_restructured.insert(menuId(parent));
            continue;
        }
        DBusMenuItem update{id, {}};
        DBusMenuItemKeys gone{id, {}};
        // Only new or changed keys are sent, and keys that vanished are listed apart: enabled
        // going false and icon-data going away send {enabled: false} and remove [icon-data].
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (before.value(it.key()) != it.value())
                update.properties.insert(it.key(), it.value());
        }
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!now.contains(it.key()))
                gone.properties.append(it.key());
        }
        m_sent.insert(id, now);
        if (!update.properties.isEmpty())
            updated.append(update);
        if (!gone.properties.isEmpty())
            removed.append(gone);
    }
    // Without anything to tell, the revision stays as it is.
    if (updated.isEmpty() && removed.isEmpty() && m_restructured.isEmpty())
        return;
    ++m_revision;
    const QSet<int> restructured = std::exchange(m_restructured, {});
    // Each restructured menu remembers the revision of its change, which behind compares with what
    // each host read.
    for (int menu : restructured)
        m_changedAt.insert(menu, m_revision);
    if (!updated.isEmpty() || !removed.isEmpty())
        emit ItemsPropertiesUpdated(updated, removed);
    for (int parent : restructured)
        emit LayoutUpdated(m_revision, parent);
}

bool DBusMenuExporter::behind(const QString &host, int menuId) const
{
    // Missing entries read as 0: a menu never restructured is never behind, and one changed at
    // revision 1 or later is behind for a host that has not read it since.
    return m_changedAt.value(menuId) > m_readAt.value({host, menuId});
}

int DBusMenuExporter::idOf(QAction *action)
{
    auto found = m_ids.constFind(action);
    if (found != m_ids.constEnd())
        return *found;
    const int id = m_nextId++;
    m_ids.insert(action, id);
    m_actions.insert(id, action);
    // The current properties are stored as already sent, because a host learns them from the
    // layout read, so only later changes are diffed.
    m_sent.insert(id, properties(action, {}));
    return id;
}

QAction *DBusMenuExporter::actionOf(int id) const
{
    return m_actions.value(id);
}

QMenu *DBusMenuExporter::menuOf(int id) const
{
    if (id == 0)
        return m_menu;
    QAction *action = actionOf(id);
    return action ? action->menu() : nullptr;
}

QVariantMap DBusMenuExporter::properties(QAction *action, const QStringList &names)
{
    QVariantMap map;
    // A separator carries only its type and visibility.
    if (action->isSeparator()) {
        map.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        map.insert(QStringLiteral("label"), label(action->text()));
        map.insert(QStringLiteral("enabled"), action->isEnabled());
        if (!action->icon().isNull())
            map.insert(QStringLiteral("icon-data"), png(action->icon()));
        if (action->menu())
            map.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        if (action->isCheckable()) {
            const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
            map.insert(QStringLiteral("toggle-type"),
                       radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
            map.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
        }
        // dbusmenu knows no default item; hosts that draw one bold can find it here.
        if (m_menu && m_menu->defaultAction() == action)
            map.insert(QStringLiteral("x-zepa-default"), true);
    }
    map.insert(QStringLiteral("visible"), action->isVisible());
    // An empty name list means all properties; the filter runs after the map is built, so the icon
    // is still encoded.
    if (!names.isEmpty()) {
        for (auto it = map.begin(); it != map.end();)
            it = names.contains(it.key()) ? std::next(it) : map.erase(it);
    }
    return map;
}

DBusMenuLayoutItem DBusMenuExporter::layout(int parentId, int depth, const QStringList &names)
{
    DBusMenuLayoutItem item;
    item.id = parentId;
    // The root has no action: its only property marks it as having a submenu.
    if (parentId == 0)
        item.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    else if (QAction *action = actionOf(parentId))
        item.properties = properties(action, names);
    QMenu *menu = menuOf(parentId);
    // A depth of 0 stops here without children; a negative depth stays -1 below and so means no
    // limit.
    if (!menu || depth == 0)
        return item;
    // Only menus actually descended into count as read by this host, at the current revision.
    m_readAt.insert({m_reader, parentId}, m_revision);
    for (QAction *action : menu->actions()) {
        const int id = idOf(action);
        DBusMenuLayoutItem child = layout(id, depth < 0 ? -1 : depth - 1, names);
        item.children.append(child);
    }
    return item;
}

uint DBusMenuExporter::GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                 DBusMenuLayoutItem &result)
{
    if (parentId != 0 && !actionOf(parentId)) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown menu item"));
        return 0;
    }
    // Changes still queued go out first: the revision returned covers what this read holds.
    sendUpdates();
    // The caller's bus name is set only while the layout is built, so the read records go to that
    // host.
    m_reader = message().service();
    result = layout(parentId, recursionDepth, propertyNames);
    m_reader.clear();
    return m_revision;
}

DBusMenuItemList DBusMenuExporter::GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
{
    DBusMenuItemList list;
    // Unknown non-zero ids are left out without an error.
    for (int id : ids) {
        if (QAction *action = actionOf(id))
            list.append({id, properties(action, propertyNames)});
        else if (id == 0)
            list.append({0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}});
    }
    return list;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString &name)
{
    QAction *action = actionOf(id);
    const QVariantMap map = action ? properties(action, {name}) : QVariantMap();
    // Both an unknown item and a property the item lacks, such as toggle-state on a plain entry,
    // end in an error.
    if (!map.contains(name)) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown menu item or property"));
        return QDBusVariant(QVariant(0));
    }
    return QDBusVariant(map.value(name));
}

bool DBusMenuExporter::handleEvent(int id, const QString &eventId)
{
    // A retired id counts as handled, so the host sees no error for a click on an item that
    // changed.
    if (m_retired.contains(id))
        return true;
    QAction *action = actionOf(id);
    if (!action && id != 0)
        return false;
    // Only clicks on plain leaf items act; other event kinds on known ids are accepted without
    // effect.
    if (eventId == QLatin1String("clicked") && action && !action->menu() && !action->isSeparator()) {
        QPointer<QAction> target = action;
        // The handler may open a modal dialog: the host's call returns first.
        QTimer::singleShot(0, this, [this, target] {
            // The guarded pointer drops a click whose action was deleted before the timer ran.
            if (target && clicked)
                clicked(target);
        });
    }
    return true;
}

void DBusMenuExporter::Event(int id, const QString &eventId, const QDBusVariant &, uint)
{
    if (!handleEvent(id, eventId))
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown menu item"));
}

// The ids of unknown items come back as the group's errors instead of an error reply.
QList<int> DBusMenuExporter::EventGroup(const DBusMenuEventList &events)
{
    QList<int> errors;
    for (const DBusMenuEvent &event : events) {
        if (!handleEvent(event.id, event.eventId))
            errors.append(event.id);
    }
    return errors;
}

void DBusMenuExporter::runAboutToShow(const std::function<QVariantList(bool)> &reply)
{
    // The sequence before the menu may wait for the network: answer the host once it has run.
    setDelayedReply(true);
    const QDBusMessage call = message();
    const QDBusConnection bus = connection();
    const uint before = m_revision;
    // While the sequence runs, a nested AboutToShow answers at once instead of starting it again.
    m_inAboutToShow = true;
    QTimer::singleShot(0, this, [this, call, bus, before, reply] {
        if (aboutToShow)
            aboutToShow();
        m_inAboutToShow = false;
        // What the sequence changed goes out before the answer, so the host reads it with the menu.
        sendUpdates();
        // The root counts as changed if the sequence moved the revision or the host's copy of the
        // root was already behind.
        const bool changed = m_revision != before || behind(call.service(), 0);
        QDBusConnection(bus).send(call.createReply(reply(changed)));
    });
}

bool DBusMenuExporter::AboutToShow(int id)
{
    if (id != 0) {
        // A submenu: whether the host's copy lacks items. Property changes went out to every host; a
        // "yes" makes GNOME's extension read the whole menu again, which folds the submenu the
        // student just clicked open.
        if (!menuOf(id)) {
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown menu"));
            return false;
        }
        // Queued changes go out first, so behind sees the current revision.
        sendUpdates();
        return behind(message().service(), id);
    }
    // Without a sequence to run, or while it runs, the root is answered at once.
    if (!aboutToShow || m_inAboutToShow) {
        sendUpdates();
        return behind(message().service(), 0);
    }
    runAboutToShow([](bool changed) { return QVariantList{changed}; });
    return false;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    QList<int> menus;
    for (int id : ids) {
        // Id 0 is left out of menus because the root's answer depends on whether the sequence ran.
        if (!menuOf(id))
            idErrors.append(id);
        else if (id != 0)
            menus.append(id);
    }
    const QString host = message().service();
    // Menus and host are captured by value because the lambda may run later from the timer.
    const auto outdated = [this, menus, host](bool topChanged) {
        QList<int> result;
        if (topChanged)
            result.append(0);
        for (int id : menus) {
            if (behind(host, id))
                result.append(id);
        }
        return result;
    };
    if (ids.contains(0) && aboutToShow && !m_inAboutToShow) {
        // The out parameter is not sent with a delayed reply, so both lists go into the manual
        // answer in signature order.
        runAboutToShow([idErrors, outdated](bool changed) {
            return QVariantList{QVariant::fromValue(outdated(changed)), QVariant::fromValue(idErrors)};
        });
        return {};
    }
    sendUpdates();
    return outdated(ids.contains(0) && behind(host, 0));
}
