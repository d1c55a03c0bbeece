#pragma once

#include "access/Session.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

// The campus session's sequences run on the event loop; a test runs one to its end and reads its
// result. A sequence that never reports fails the test.
namespace SessionSteps {

inline constexpr int WaitMs = 60000;

template <typename T> T awaited(const std::shared_ptr<std::optional<T>> &result, const char *what)
{
    EXPECT_TRUE(QTest::qWaitFor([&result] { return result->has_value(); }, WaitMs)) << what << " never ended";
    return result->value_or(T{});
}

inline int login(CampusSession &session, const QByteArray &loginId, const QByteArray &password,
                 QByteArray *statisticUrl = nullptr)
{
    auto result = std::make_shared<std::optional<std::pair<int, QByteArray>>>();
    session.DoLogin(loginId, password, statisticUrl != nullptr,
                    [result](int code, const QByteArray &url) { *result = std::pair(code, url); });
    const auto [code, url] = awaited(result, "DoLogin");
    // Written only by a success, as the login's own caller does.
    if (statisticUrl && code == 0)
        *statisticUrl = url;
    return result->has_value() ? code : -1;
}

inline int logout(CampusSession &session)
{
    auto result = std::make_shared<std::optional<int>>();
    session.DoLogout([result](int code) { *result = code; });
    return awaited(result, "DoLogout");
}

inline CampusSession::AccessResult logInOut(CampusSession &session)
{
    auto result = std::make_shared<std::optional<CampusSession::AccessResult>>();
    session.LogInOut([result](CampusSession::AccessResult access) { *result = access; });
    return awaited(result, "LogInOut");
}

inline void checkConnection(CampusSession &session)
{
    auto result = std::make_shared<std::optional<bool>>();
    session.CheckConnection([result] { *result = true; });
    awaited(result, "CheckConnection");
}

inline QByteArray externalIP(CampusSession &session)
{
    auto result = std::make_shared<std::optional<QByteArray>>();
    session.GetExternalIP([result](const QByteArray &address) { *result = address; });
    return awaited(result, "GetExternalIP");
}

inline void setLoggedIn(CampusSession &session, bool state)
{
    auto result = std::make_shared<std::optional<bool>>();
    session.SetLoggedIn(state, [result] { *result = true; });
    awaited(result, "SetLoggedIn");
}

// For sequences that report only through their effects (the re-login after the closing).
inline void accessEnded(CampusSession &session)
{
    EXPECT_TRUE(QTest::qWaitFor([&session] { return !session.accessBusy(); }, WaitMs))
        << "the access never ended";
}

} // namespace SessionSteps
