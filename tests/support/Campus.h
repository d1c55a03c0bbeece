/*
 * Starts the campus servers once per test suite and shares them through a static pointer. Because
 * they outlive each test, SetUp puts every shared piece of their state back before each test runs.
 * StartWith then brings the program up with the given credentials and waits until it settles.
 */
#pragma once

#include "access/Http.h"
#include "settings/Store.h"
#include "sim/CampusServers.h"
#include "support/Forms.h"
#include "support/Routes.h"

using CampusSim::FailMode;
using CampusSim::Server;

// The campus servers in-process on loopback, reached under their campus names with the test CA.
class CampusTest : public FormsTest
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        servers = startCampusServers(&error);
        ASSERT_NE(servers, nullptr) << error;
        // The password holds each character that form encoding must escape.
        servers->addAccount("amp", "a&b=c+%");
    }

    static QList<QByteArray> routes(int echo2Port = 0) { return campusRoutes(*servers, echo2Port); }

    static void TearDownTestSuite() { stopCampusServers(servers); }

    // Runs after FormsTest::SetUp, so its echo probe replaces the one driven by online.
    void SetUp() override
    {
        FormsTest::SetUp();
        for (Server s : CampusSim::AllServers)
            servers->setFailMode(s, FailMode{});
        servers->dropAll();
        servers->unblockAccount("demo");
        servers->clearRequests();
        servers->setNotice(CampusSim::CampusServers::defaultNotice());
        // The campus host answers exactly while someone is logged in, as the portal lets it.
        Echo::setProbeForTesting([](const char *) { return !servers->sessions().empty(); });
    }

    void StartWith(const QByteArray &id, const QByteArray &password)
    {
        WriteCredentials(id, password);
        createForms();
        TheProgram->setFormsReady();
        FrmSettings->applyAtStart();
        settle();
    }

    size_t loginPosts() const { return servers->requests(Server::Login).size(); }

    QString balloonTitle() const { return Monitor::balloon().title; }
    QString balloonText() const { return Monitor::balloon().text; }

    static inline CampusSim::CampusServers *servers = nullptr;
};
