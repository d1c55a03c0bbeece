#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The error of the registry layer: a value of the wrong type, or a set the store refused.
class RegistryError : public std::runtime_error
{
public:
    explicit RegistryError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The per-user registry stand-in: one SQLite file of typed values under named keys. Used from the thread
// that runs the program's event loop only (the capture threads hand over to it).
class Registry
{
public:
    enum Type : int
    {
        REG_SZ = 1,
        REG_EXPAND_SZ = 2,
        REG_BINARY = 3,
        REG_DWORD = 4
    };

    struct Value
    {
        int type = 0;
        QByteArray data;
    };

    struct Write
    {
        QByteArray name;
        int type;
        QByteArray data;
    };

    // Opened on first use at $XDG_CONFIG_HOME/ZEPA_Monitor/registry.db.
    static Registry &instance();
    // Closes the store so that the next use opens it anew (tests switch XDG_CONFIG_HOME).
    static void resetForTesting();

    static QString defaultPath();

    // Empty when the store cannot be opened or the value is absent.
    std::optional<Value> read(const QString &key, const QByteArray &name);
    // Nothing happens when the store cannot be opened. A write the store refuses (another process's lock,
    // a full disk, a read-only file, an I/O error) is never thrown away: it waits here and in a file beside
    // the store, reads see it, and a timer retries.
    void write(const QString &key, const QByteArray &name, int type, const QByteArray &data);
    // All values in one transaction: either all of them are stored or none (waiting values, too).
    void writeAll(const QString &key, const std::vector<Write> &values);
    void remove(const QString &key, const QByteArray &name);
    // Rewrites the file and empties its journal, so bytes of values overwritten before (a password that
    // moved elsewhere) are gone from the disk's copy too; while values wait, as soon as they are written.
    // `secrets` are overwritten at once wherever they stand in the files beside the store (damaged
    // stores moved aside, values that waited). Best effort: a busy or refusing store keeps them.
    void scrub(const std::vector<QByteArray> &secrets = {});

    // Values still waiting for the store to take them.
    bool hasPending() const { return !m_pending.empty(); }
    // Writes what waits, waiting at most `waitMs` for a lock; true when nothing is left waiting.
    bool flush(int waitMs = 0);
    // The exit's last try, when a store was opened at all; true when nothing is left waiting. Otherwise it
    // says in German on stderr where the values were kept, or which were lost.
    static bool flushAtExit();
    // Told once per run of refused writes, in German: `locked` when another program has held the store's
    // lock for long, otherwise at once with the reason (the monitor shows a balloon).
    static void setTroubleHook(std::function<void(bool locked, const QString &text)> hook);

    // When a damaged store was moved aside at opening: where it went; empty otherwise.
    QString movedAsidePath() const { return m_movedAside; }
    QString path() const { return m_path; }
    // Why the store could not be opened, in German; empty when it is open.
    QString openError() const { return m_openError; }
    bool isOpen() const;
    // Opened for reading only, as the file refuses writes: everything written waits.
    bool isReadOnly() const;

    ~Registry();

private:
    struct Db;
    struct Change
    {
        const QString *key;
        const QByteArray *name;
        const Value *value; // none: removed
    };

    explicit Registry(const QString &path);
    bool open();
    bool openFresh();
    bool fail(const QString &why);
    void close();
    static void closeDb(Db &db);
    // The read-only store became writable: opened again for writing.
    void reopenIfWritable();
    void keepPending(const QString &key, const QByteArray &name, std::optional<Value> value);
    // One upsert (a value) or removal (none); the statement's result.
    int step(const QString &key, const QByteArray &name, const Value *value);
    // The changes in one transaction; false, with the reason kept, when the store refused them.
    bool apply(const std::vector<Change> &changes);
    bool refuse(int rc);
    bool writePending();
    void retry();
    // What waits is kept beside the store at once and applied at the next start; true when the file holds
    // all that waits now.
    QString waitingPath() const;
    bool saveWaiting();
    void loadWaiting();
    QString pendingNames() const;
    void rewrite();
    void wipeBeside(const std::vector<QByteArray> &secrets) const;

    struct Pending
    {
        QString key;
        QByteArray name;
        std::optional<Value> value; // empty: removed
    };

    std::unique_ptr<Db> m_db;
    QString m_path;
    QString m_movedAside;
    QString m_openError;
    // Keyed as the store compares: ASCII case folded.
    std::map<QByteArray, Pending> m_pending;
    // Since when values wait, and why the store refused the last try (German; empty for a lock).
    double m_troubleSince = 0;
    bool m_refusedLocked = false;
    QString m_refusal;
    QString m_besideError;
    bool m_reported = false;
    qint64 m_lastTry = 0;
    quint64 m_generation = 0;
    quint64 m_savedGeneration = 0;
    bool m_waitingSaved = false;
    bool m_rewriteWanted = false;
    QPointer<QTimer> m_retry;
};
