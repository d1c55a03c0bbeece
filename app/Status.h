#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QList>

#include <optional>

// The state a second start with "/STATUS" prints for scripts and status bars, in plain values.
struct StatusCounter
{
    qint64 bytes = 0;
    // As the monitor window shows it.
    QString text;
    qint64 limitBytes = 0;
    bool warned = false;
    bool overLimit = false;
};

// A program's part of today's counts.
struct StatusProgram
{
    QString name;
    qint64 downloaded = 0;
    qint64 uploaded = 0;
};

// When today's pace reaches a limit before the accounting day ends.
struct StatusForecast
{
    // "download" or "upload"
    QString direction;
    QDateTime at;
    // As the window and the tool tip say it.
    QString text;
};

struct Status
{
    StatusCounter download;
    StatusCounter upload;
    bool loggedIn = false;
    QString publicAddress;
    QDateTime periodStart;
    QDateTime periodEnd;
    // None when nothing was counted in this accounting day.
    std::optional<QDateTime> lastTransfer;
    QString version;
    // Today's largest users, largest first; empty where programs are not attributed.
    QList<StatusProgram> programs;
    // Possible losses of the count since the start: packets the kernel dropped before the capture read
    // them, capture helpers that died and were started again; and whether counting waits for a capture.
    quint64 droppedPackets = 0;
    int captureRestarts = 0;
    bool countingPaused = false;
    // None when today's pace reaches neither limit before the day ends.
    std::optional<StatusForecast> forecast = std::nullopt;
};

// One line of compact JSON without the line's end; times in ISO 8601 with their offset from UTC.
QByteArray statusJson(const Status &status);
