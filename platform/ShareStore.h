#pragma once

#include <QHash>
#include <QString>

#include <memory>
#include <utility>

// The programs' shares of the counts in an SQLite file of their own: the running counters' shares, and
// those of closed days and months under their keys ("2026-12-13", "2026-12"). Every operation is one
// transaction; a refused one returns false and leaves the file as it was.
class ShareStore
{
public:
    // Down and up per program.
    using Shares = QHash<QString, std::pair<qint64, qint64>>;

    ShareStore();
    ~ShareStore();
    ShareStore(const ShareStore &) = delete;
    ShareStore &operator=(const ShareStore &) = delete;

    // Opens or creates the file (mode 0600, its folder made as needed); a damaged file is started anew.
    bool open(const QString &path);
    bool isOpen() const;

    Shares current();
    // Each period's shares by its key; table is "days" or "months".
    QHash<QString, Shares> periods(const char *table);

    // Sets the running counters' shares of the programs named; with replace, those are all there are.
    bool setCurrent(const Shares &changed, bool replace = false);
    // Adds the running counters' shares to the day's and the month's, empties them, and drops days
    // before firstDay and months before firstMonth (the keys sort as dates).
    bool closeCurrent(const QString &day, const QString &month, const QString &firstDay,
                      const QString &firstMonth);

private:
    struct Db;
    std::unique_ptr<Db> m_db;
};
