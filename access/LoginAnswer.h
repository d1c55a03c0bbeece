#pragma once

#include <QByteArray>

// What the login server's answer to a login says; a pure function of the bytes that arrived.
struct LoginReading
{
    // 0 logged in, 1 no answer the program knows, 2 ID or password refused, 3 account blocked.
    int result = 1;
    // The text to show; for a blocked account with the days until it is free again.
    QByteArray message;
    // The personal statistics address, read only when asked for and logged in.
    QByteArray statisticUrl;
};

LoginReading readLoginAnswer(const QByteArray &answer, bool wantStatistic);
