#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <optional>

// Names programs as a student knows them from the menu: the name of the desktop entry that starts the
// executable, else the executable's file name. Indexes the desktop entries on first use and again when
// an executable finds none and the index is older than a minute.
class ProgramNames
{
public:
    // What a desktop entry starts and what it is called.
    struct Entry
    {
        QString name;
        // The program as the entry writes it: TryExec, else the first word of Exec that is not `env`,
        // one of its options or a VAR=value.
        QString program;
        // The program resolved through PATH and to its canonical path; empty when it is not found.
        QString path;
    };

    // The entry of a desktop file's text; nothing for entries that start no application (Hidden, other
    // types, no Exec). The name is Name[de] where given.
    static std::optional<Entry> readEntry(const QByteArray &text);
    // The words of an Exec value, its quoting undone.
    static QStringList execWords(const QString &exec);
    // The name of the first entry whose path is the executable's, else of the first whose program has
    // the executable's file name; empty when none. `executable` is a canonical path, or a command name
    // (at most 15 characters) where the path cannot be read.
    static QString match(const QList<Entry> &entries, const QString &executable);

    // Stops an indexing under way, from any thread.
    explicit ProgramNames(const std::atomic<bool> *stop = nullptr) : m_stop(stop) {}

    // The executable's name as a student knows it.
    QString name(const QString &executable);

private:
    void index();

    struct Named
    {
        QString name;
        bool fromEntry = false;
        std::chrono::steady_clock::time_point at;
    };

    const std::atomic<bool> *m_stop;
    QList<Entry> m_entries;
    std::optional<std::chrono::steady_clock::time_point> m_indexedAt;
    QHash<QString, Named> m_named;
};
