#pragma once

#include "platform/gui/Layer.h"

#include <QList>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

// Balloons as desktop notifications (org.freedesktop.Notifications). Each new one replaces the
// program's previous one; a click on the program's current notification is reported, never a click
// on another application's. A balloon that no server took is handed back (undelivered), so that it
// can be shown another way.
class Notifications : public QObject
{
    Q_OBJECT
public:
    // Kinds as the tray's balloons have them: 1 information, 2 warning, 3 error.
    struct Message
    {
        QString title;
        QString text;
        quint32 kind = 0;
        int timeout = 0;
        // What a click on it does, as a server that shows actions as buttons labels the button;
        // empty when a click does nothing, so no server offers one.
        QString action;
    };

    explicit Notifications(QObject *parent = nullptr);

    void show(const Message &message);
    quint32 currentId() const { return m_currentId; }

signals:
    void clicked();
    // The current notification went (expired, closed by the user or by its server leaving).
    void closed();
    void undelivered(const Notifications::Message &message);

private slots:
    void onActionInvoked(quint32 id, const QString &action);
    void onClosed(quint32 id, quint32 reason);

private:
    void sendNext();
    void askCapabilities();
    void serverChanged(const QString &newOwner);

    QList<Message> m_queue;
    QDBusServiceWatcher *m_watcher = nullptr;
    bool m_pending = false;
    bool m_markup = false;
    bool m_capabilitiesKnown = false;
    quint32 m_currentId = 0;
};
