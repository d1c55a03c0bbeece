#pragma once

#include "platform/gui/Layer.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

struct DBusImage
{
    int width = 0;
    int height = 0;
    QByteArray argb;
};
using DBusImageList = QList<DBusImage>;

struct DBusToolTip
{
    QString iconName;
    DBusImageList iconPixmap;
    QString title;
    QString description;
};

Q_DECLARE_METATYPE(DBusImage)
Q_DECLARE_METATYPE(DBusImageList)
Q_DECLARE_METATYPE(DBusToolTip)

class DBusMenuExporter;
class QAction;
class QDBusServiceWatcher;
class QMenu;
class QTimer;

// Tells when a status-notifier host registers: a panel that starts after the program, or a watcher
// that comes with a host already registered.
class StatusNotifierHostWatch : public QObject
{
    Q_OBJECT
public:
    explicit StatusNotifierHostWatch(QObject *parent = nullptr);

signals:
    void hostRegistered();

private slots:
    void onHostRegistered();

private:
    void askWatcher();

    QDBusServiceWatcher *m_watcher = nullptr;
};

// The tray icon on desktops with a status-notifier host (KDE, GNOME with AppIndicator, waybar and
// every Wayland desktop): an org.kde.StatusNotifierItem on the session bus with the menu exported
// beside it.
class StatusNotifierItem : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category SCRIPTABLE true)
    Q_PROPERTY(QString Id READ id SCRIPTABLE true)
    Q_PROPERTY(QString Title READ title SCRIPTABLE true)
    Q_PROPERTY(QString Status READ status SCRIPTABLE true)
    Q_PROPERTY(int WindowId READ windowId SCRIPTABLE true)
    Q_PROPERTY(QString IconThemePath READ empty SCRIPTABLE true)
    Q_PROPERTY(QString IconName READ empty SCRIPTABLE true)
    Q_PROPERTY(DBusImageList IconPixmap READ iconPixmap SCRIPTABLE true)
    Q_PROPERTY(QString OverlayIconName READ empty SCRIPTABLE true)
    Q_PROPERTY(DBusImageList OverlayIconPixmap READ noImage SCRIPTABLE true)
    Q_PROPERTY(QString AttentionIconName READ empty SCRIPTABLE true)
    Q_PROPERTY(DBusImageList AttentionIconPixmap READ noImage SCRIPTABLE true)
    Q_PROPERTY(QString AttentionMovieName READ empty SCRIPTABLE true)
    Q_PROPERTY(DBusToolTip ToolTip READ toolTip SCRIPTABLE true)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu SCRIPTABLE true)
    // What a screen reader says for the icon (GNOME's AppIndicator extension asks for both).
    Q_PROPERTY(QString IconAccessibleDesc READ title SCRIPTABLE true)
    Q_PROPERTY(QString AttentionAccessibleDesc READ title SCRIPTABLE true)
    Q_PROPERTY(QDBusObjectPath Menu READ menuPath SCRIPTABLE true)
    // A short text beside the icon, which GNOME's AppIndicator extension shows; other hosts ignore it.
    Q_PROPERTY(QString XAyatanaLabel READ label SCRIPTABLE true)
    Q_PROPERTY(QString XAyatanaLabelGuide READ labelGuide SCRIPTABLE true)
public:
    // Whether a status-notifier watcher with a registered host is on the session bus.
    static bool hostAvailable();
    // Whether the item is the only tray there can be: Wayland has no XEmbed.
    static bool onlyKind();

    StatusNotifierItem(QMenu *menu, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    // Puts the item on the bus and registers it with the watcher, and again with every watcher that
    // comes later (a panel that starts late or restarts); false when the bus refused.
    bool show();
    void hide();
    void setIcon(const QIcon &icon);
    // The first line is the tool tip's title, the others its text.
    void setToolTip(const QString &text);
    QString toolTipText() const { return m_tip; }
    // Hosts hear of a new label at most once a second; the latest one is the one they get.
    void setLabel(const QString &text);
    QString label() const { return m_label; }
    // The widest label to expect, so that the panel does not shift as the digits change.
    QString labelGuide() const { return QStringLiteral("888/700 MB"); }

    bool announced() const { return m_announced; }
    // The latest token the host gave for raising a window of ours.
    QString activationToken() const { return m_activationToken; }

    std::function<void()> activated;
    std::function<void()> aboutToShowMenu;
    std::function<void(QAction *)> menuClicked;

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("zepa-monitor"); }
    QString title() const { return QStringLiteral("ZEPA-Monitor"); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString empty() const { return QString(); }
    DBusImageList iconPixmap() const { return m_pixmaps; }
    DBusImageList noImage() const { return {}; }
    DBusToolTip toolTip() const;
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menuPath() const;

public slots:
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    Q_SCRIPTABLE void Scroll(int delta, const QString &orientation);
    Q_SCRIPTABLE void ProvideXdgActivationToken(const QString &token);

private slots:
    // The watcher's word that an item is in its host.
    void itemRegistered(const QString &item);
    void itemUnregistered(const QString &item);

signals:
    Q_SCRIPTABLE void NewTitle();
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewAttentionIcon();
    Q_SCRIPTABLE void NewOverlayIcon();
    Q_SCRIPTABLE void NewToolTip();
    Q_SCRIPTABLE void NewStatus(const QString &status);
    Q_SCRIPTABLE void XAyatanaNewLabel(const QString &label, const QString &guide);

private:
    void announce();
    bool isThisItem(const QString &item) const;

    DBusMenuExporter *m_menu = nullptr;
    QDBusServiceWatcher *m_watcher = nullptr;
    bool m_announced = false;
    QString m_service;
    bool m_registered = false;
    QTimer *m_confirm = nullptr;
    int m_announceTries = 0;
    DBusImageList m_pixmaps;
    QString m_tip;
    QString m_label;
    QTimer *m_labelPace = nullptr;
    bool m_labelWaits = false;
    QString m_activationToken;
};
