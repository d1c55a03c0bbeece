#include "platform/Wake.h"

#include <QDBusConnection>
#include <QSocketNotifier>

#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The campus gives its students 10.0.x.x, in network byte order here.
bool isCampusAddress(const unsigned char *octets)
{
    return octets[0] == 10 && octets[1] == 0;
}

} // namespace

Wake::Wake(const QByteArray &interface, QObject *parent) : QObject(parent), m_interface(interface)
{
    // Without a system bus or logind the wake signal never comes; the address watch still works.
    QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(prepareForSleep(bool)));

    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_socket >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(m_socket);
            m_socket = -1;
        }
    }
    // Subscribed before the first look, so no change falls between the two.
    m_present = usable();
    if (m_socket >= 0) {
        m_notifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &Wake::readNetlink);
    }
}

Wake::~Wake()
{
    delete m_notifier;
    if (m_socket >= 0)
        ::close(m_socket);
}

void Wake::prepareForSleep(bool start)
{
    if (start)
        emit suspending();
    else
        emit resumed();
}

bool Wake::lossAnnounced(const nlmsghdr *header, int index) const
{
    if (header->nlmsg_type == RTM_NEWLINK || header->nlmsg_type == RTM_DELLINK) {
        const auto *link = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
        if (link->ifi_index != index)
            return false;
        return header->nlmsg_type == RTM_DELLINK ||
               (link->ifi_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING);
    }
    if (header->nlmsg_type != RTM_DELADDR)
        return false;
    const auto *address = static_cast<const ifaddrmsg *>(NLMSG_DATA(header));
    if (address->ifa_family != AF_INET || int(address->ifa_index) != index)
        return false;
    int size = int(IFA_PAYLOAD(header));
    for (const rtattr *attribute = IFA_RTA(address); RTA_OK(attribute, size);
         attribute = RTA_NEXT(attribute, size)) {
        if (attribute->rta_type == IFA_LOCAL && RTA_PAYLOAD(attribute) >= 4 &&
            isCampusAddress(static_cast<const unsigned char *>(RTA_DATA(attribute))))
            return true;
    }
    return false;
}

void Wake::readNetlink()
{
    // A removal and a return that come in one batch must still count as a return, so every message is
    // looked at for a loss; the state itself is read afresh afterwards. An overflowed queue (ENOBUFS)
    // lost messages: it counts as a loss, and that reading tells whether the address is back. Messages
    // that came while the state was read describe it already and are taken into this round, so they
    // cannot announce a loss a second time.
    const int index = int(::if_nametoindex(m_interface.constData()));
    bool lost = false;
    drain(index, &lost);
    bool present = usable();
    for (int round = 0; round < 8 && drain(index, &lost); ++round)
        present = usable();
    if (m_present && (lost || !present)) {
        m_present = false;
        emit campusAddressLost();
    }
    if (present && !m_present) {
        m_present = true;
        emit campusAddressReturned();
    }
    emit addressesChanged();
}

void Wake::setInterface(const QByteArray &interface)
{
    if (interface == m_interface)
        return;
    m_interface = interface;
    const bool present = usable();
    if (present == m_present)
        return;
    m_present = present;
    if (present)
        emit campusAddressReturned();
    else
        emit campusAddressLost();
}

bool Wake::drain(int index, bool *lost)
{
    alignas(nlmsghdr) char buffer[16384];
    bool any = false;
    for (;;) {
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // The queue overflowed: the dropped messages may have held a loss whose return the state read
        // afterwards no longer shows, so it counts as one, and a return brings the check after it.
        if (got < 0 && errno == ENOBUFS) {
            any = true;
            *lost = true;
            continue;
        }
        if (got <= 0)
            return any;
        any = true;
        int size = int(got);
        // NLMSG_OK's test, spelled out: the macro compares the signed length with an unsigned one.
        const auto fits = [&size](const nlmsghdr *header) {
            return size >= int(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
                   header->nlmsg_len <= unsigned(size);
        };
        for (const auto *header = reinterpret_cast<const nlmsghdr *>(buffer); fits(header);
             header = NLMSG_NEXT(header, size))
            *lost = *lost || (index > 0 && lossAnnounced(header, index));
    }
}

bool Wake::usable() const
{
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *a = all; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || m_interface != a->ifa_name)
            continue;
        if ((a->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
        found = isCampusAddress(reinterpret_cast<const unsigned char *>(&in->sin_addr.s_addr));
    }
    ::freeifaddrs(all);
    return found;
}
