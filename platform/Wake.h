#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;
struct nlmsghdr;

// When the computer goes to sleep and wakes (logind on the system bus), and when the campus adapter
// loses and regains a usable 10.0 address (netlink). The adapter counts as usable while it is up, has
// its link and holds a 10.0 address; only a change of that state is signalled, so an address of another
// interface or a repeated announcement of the same address signals nothing.
class Wake : public QObject
{
    Q_OBJECT
public:
    explicit Wake(const QByteArray &interface, QObject *parent = nullptr);
    ~Wake() override;

    bool campusAddressPresent() const { return m_present; }
    // The campus adapter moved to another interface (or an empty name: none is known yet). A change of
    // its usable state is signalled as above.
    void setInterface(const QByteArray &interface);

signals:
    void suspending();
    void resumed();
    void campusAddressLost();
    void campusAddressReturned();
    // Some interface's link or IPv4 address changed (or the queue overflowed): a 10.0 address may have
    // come, gone or moved. Signalled after the two above.
    void addressesChanged();

private slots:
    void prepareForSleep(bool start);

private:
    void readNetlink();
    // Reads every queued message; true when there was any.
    bool drain(int index, bool *lost);
    bool lossAnnounced(const nlmsghdr *header, int index) const;
    bool usable() const;

    QByteArray m_interface;
    int m_socket = -1;
    QSocketNotifier *m_notifier = nullptr;
    bool m_present = false;
};
