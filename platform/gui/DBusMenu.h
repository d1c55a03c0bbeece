#pragma once

#include "platform/gui/Layer.h"

#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <functional>

class QAction;
class QMenu;

struct DBusMenuItem
{
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemList = QList<DBusMenuItem>;

struct DBusMenuItemKeys
{
    int id = 0;
    QStringList properties;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

struct DBusMenuLayoutItem
{
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

struct DBusMenuEvent
{
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

Q_DECLARE_METATYPE(DBusMenuItem)
Q_DECLARE_METATYPE(DBusMenuItemList)
Q_DECLARE_METATYPE(DBusMenuItemKeys)
Q_DECLARE_METATYPE(DBusMenuItemKeysList)
Q_DECLARE_METATYPE(DBusMenuLayoutItem)
Q_DECLARE_METATYPE(DBusMenuEvent)
Q_DECLARE_METATYPE(DBusMenuEventList)

// Exports a QMenu as com.canonical.dbusmenu, the menu a status-notifier host shows for the item.
// Clicks and the host's "about to show" are handed back through callbacks, never run inside the
// D-Bus call: they may open modal dialogs or wait for the network.
//
// Hosts keep their own copy of the menu: every change of an item's properties goes out as
// ItemsPropertiesUpdated, every change of a menu's items as LayoutUpdated naming that menu. An item
// whose caption changes gets a new id, since it now stands for another deed: a host that still
// shows the old caption and sends a click on the old id gets nothing done. AboutToShow answers
// whether the items of that menu changed since the asking host last read them.
class DBusMenuExporter : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version SCRIPTABLE true)
    Q_PROPERTY(QString TextDirection READ textDirection SCRIPTABLE true)
    Q_PROPERTY(QString Status READ status SCRIPTABLE true)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath SCRIPTABLE true)
public:
    static void registerTypes();

    DBusMenuExporter(QMenu *menu, QObject *parent = nullptr);

    // Runs before the host shows the top menu; the reply to the host waits for it.
    std::function<void()> aboutToShow;
    // A click on an item that triggers an action.
    std::function<void(QAction *)> clicked;

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    int idOf(QAction *action);
    DBusMenuLayoutItem layout(int parentId, int depth, const QStringList &names);

public slots:
    Q_SCRIPTABLE uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                DBusMenuLayoutItem &layout);
    Q_SCRIPTABLE DBusMenuItemList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    Q_SCRIPTABLE QDBusVariant GetProperty(int id, const QString &name);
    Q_SCRIPTABLE void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    Q_SCRIPTABLE QList<int> EventGroup(const DBusMenuEventList &events);
    Q_SCRIPTABLE bool AboutToShow(int id);
    Q_SCRIPTABLE QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

signals:
    Q_SCRIPTABLE void ItemsPropertiesUpdated(const DBusMenuItemList &updatedProps,
                                             const DBusMenuItemKeysList &removedProps);
    Q_SCRIPTABLE void LayoutUpdated(uint revision, int parent);
    Q_SCRIPTABLE void ItemActivationRequested(int id, uint timestamp);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAction *actionOf(int id) const;
    QMenu *menuOf(int id) const;
    int menuId(QMenu *menu);
    QVariantMap properties(QAction *action, const QStringList &names);
    void watch(QMenu *menu);
    void forget(QAction *action);
    void scheduleUpdate();
    void sendUpdates();
    bool handleEvent(int id, const QString &eventId);
    void runAboutToShow(const std::function<QVariantList(bool)> &reply);
    bool behind(const QString &host, int menuId) const;

    QPointer<QMenu> m_menu;
    QHash<QAction *, int> m_ids;
    QHash<int, QPointer<QAction>> m_actions;
    // The properties hosts were last given (with the layout or an update), by id.
    QHash<int, QVariantMap> m_sent;
    // Ids of items that changed their caption or left: a click on one does nothing.
    QSet<int> m_retired;
    QList<QPointer<QAction>> m_changed;
    // Menus whose items changed since the last update.
    QSet<int> m_restructured;
    // The revision at which each menu's items last changed, and at which each host (by bus name) last
    // read them.
    QHash<int, uint> m_changedAt;
    QHash<QPair<QString, int>, uint> m_readAt;
    QString m_reader;
    int m_nextId = 1;
    uint m_revision = 1;
    bool m_updatePending = false;
    bool m_inAboutToShow = false;
};
