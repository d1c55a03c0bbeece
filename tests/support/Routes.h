#pragma once

#include "access/Http.h"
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

// The campus servers started in-process with the demo account and the test CA, reached under their
// campus names; nothing when they could not start (the error says why).
inline CampusSim::CampusServers *startCampusServers(std::string *error)
{
    auto *servers = new CampusSim::CampusServers();
    if (!servers->start(error)) {
        delete servers;
        return nullptr;
    }
    servers->addAccount("demo", "demo1234");
    Http::setCaFileForTesting(QByteArray::fromStdString(servers->caFile()));
    Http::setConnectToForTesting(campusRoutes(*servers));
    return servers;
}

inline void stopCampusServers(CampusSim::CampusServers *&servers)
{
    Http::setConnectToForTesting({});
    Http::setCaFileForTesting({});
    delete servers;
    servers = nullptr;
}
