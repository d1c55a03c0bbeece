#pragma once

#include <QList>
#include <QObject>
#include <QString>

// Balloons as desktop notifications (org.freedesktop.Notifications). Each new one replaces the
// program's previous one; a click on the program's current notification is reported, never a click
// on another application's.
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
    };

    explicit Notifications(QObject *parent = nullptr);

    void show(const Message &message);
    quint32 currentId() const { return m_currentId; }

signals:
    void clicked();

private slots:
    void onActionInvoked(quint32 id, const QString &action);
    void onClosed(quint32 id, quint32 reason);

private:
    void sendNext();

    QList<Message> m_queue;
    bool m_pending = false;
    bool m_markup = false;
    bool m_capabilitiesAsked = false;
    quint32 m_currentId = 0;
};
