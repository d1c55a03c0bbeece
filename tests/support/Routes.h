#pragma once

#include "sim/CampusServers.h"

#include <QByteArray>
#include <QList>

// The campus names led to the in-process servers on loopback; `echo2Port` leads the second echo service
// elsewhere.
inline QList<QByteArray> campusRoutes(const CampusSim::CampusServers &servers, int echo2Port = 0)
{
    using CampusSim::Server;
    auto route = [](const char *host, int port) {
        return QByteArray(host) + ":127.0.0.1:" + QByteArray::number(port);
    };
    return {route("login.zepa.example:443", servers.port(Server::Login)),
            route("ip1.example.net:80", servers.port(Server::Echo1)),
            route("ip2.example.net:80", echo2Port ? echo2Port : servers.port(Server::Echo2)),
            route("rz.zepa.example:80", servers.port(Server::Notice))};
}
