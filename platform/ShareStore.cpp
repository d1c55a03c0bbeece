/*
 * Keeps per-program download and upload shares in one SQLite file with three tables: current for
 * the running counters, and days and months for closed periods. open creates the file with
 * owner-only permissions, sets up WAL and the schema, and prepares the upsert that setCurrent
 * reuses. If SQLite reports the file as not a database or corrupt, open moves it aside and starts
 * a new one. current and periods read rows back into hashes. setCurrent and closeCurrent each run
 * inside BEGIN IMMEDIATE and commit only when every step succeeded.
 */
#include "platform/ShareStore.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The store is written inside the capture's hand-over: a lock held elsewhere costs the shares of one
// hand-over, not the capture's time.
constexpr int BusyWaitMs = 10;

// Runs one or more semicolon-separated statements, discarding rows and error text; true only when
// all of them succeeded.
bool exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace

// The destructor finalizes the statement before closing the connection; both calls accept null, so
// a half-built Db is released too.
struct ShareStore::Db
{
    sqlite3 *handle = nullptr;
    sqlite3_stmt *upsert = nullptr;

    ~Db()
    {
        sqlite3_finalize(upsert);
        sqlite3_close_v2(handle);
    }
};

ShareStore::ShareStore() = default;
ShareStore::~ShareStore() = default;

bool ShareStore::isOpen() const
{
    // A connection alone is not enough: the upsert's prepare in open may fail, and setCurrent
    // needs it.
    return m_db && m_db->upsert;
}

bool ShareStore::open(const QString &path)
{
    // Dropping the old connection first leaves the store closed, not still on the previous file,
    // when this open fails.
    m_db.reset();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray file = QFile::encodeName(path);
    // Which programs a student used is nobody else's business.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Also a file made by an earlier version, or copied back by hand.
    struct stat status = {};
    if (::fstat(fd, &status) == 0 && (status.st_mode & 0777) != 0600)
        ::fchmod(fd, 0600);
    ::close(fd);
    const char *schema =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS current (program TEXT PRIMARY KEY, downloaded INTEGER "
        "NOT NULL, uploaded INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS days (period TEXT NOT NULL, program TEXT NOT NULL, "
        "downloaded INTEGER NOT NULL, uploaded INTEGER NOT NULL, PRIMARY KEY (period, program));"
        "CREATE TABLE IF NOT EXISTS months (period TEXT NOT NULL, program TEXT NOT NULL, "
        "downloaded INTEGER NOT NULL, uploaded INTEGER NOT NULL, PRIMARY KEY (period, program));";
    // At most two tries: the second runs only after a damaged file was moved aside and an empty
    // one created in its place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto db = std::make_unique<Db>();
        // No SQLITE_OPEN_CREATE: the file was made by ::open above with mode 0600.
        if (sqlite3_open_v2(file.constData(), &db->handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            exec(db->handle, schema)) {
            sqlite3_prepare_v2(db->handle,
                               "INSERT INTO current (program, downloaded, uploaded) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT (program) DO UPDATE SET downloaded = excluded.downloaded, "
                               "uploaded = excluded.uploaded",
                               -1, &db->upsert, nullptr);
            // The busy wait is set after the schema, so it governs later statements only.
            sqlite3_busy_timeout(db->handle, BusyWaitMs);
            m_db = std::move(db);
            return isOpen();
        }
        // Masking keeps the primary result code, so extended codes compare equal to SQLITE_NOTADB
        // or SQLITE_CORRUPT.
        const int code = db->handle ? sqlite3_errcode(db->handle) & 0xff : SQLITE_CANTOPEN;
        db.reset();
        // The counts are elsewhere; a month of days and a year of months are kept for the student.
        if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT)
            return false;
        if (Paths::moveDamagedAside(path).isEmpty())
            return false;
        // Recreates an empty 0600 file, since the open flags above cannot create one.
        const int fresh = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fresh < 0)
            return false;
        ::close(fresh);
    }
    return false;
}

ShareStore::Shares ShareStore::current()
{
    Shares shares;
    sqlite3_stmt *select = nullptr;
    if (isOpen() && sqlite3_prepare_v2(m_db->handle, "SELECT program, downloaded, uploaded FROM current", -1,
                                       &select, nullptr) == SQLITE_OK) {
        // Stops at the first non-row result, so an error mid-scan returns the rows read so far.
        while (sqlite3_step(select) == SQLITE_ROW)
            shares.insert(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, 0))),
                          {sqlite3_column_int64(select, 1), sqlite3_column_int64(select, 2)});
    }
    sqlite3_finalize(select);
    return shares;
}

QHash<QString, ShareStore::Shares> ShareStore::periods(const char *table)
{
    QHash<QString, Shares> periods;
    // The table name goes into the SQL text. A name the schema does not make fails to prepare and
    // yields an empty hash.
    const QByteArray sql = "SELECT period, program, downloaded, uploaded FROM " + QByteArray(table);
    sqlite3_stmt *select = nullptr;
    if (isOpen() && sqlite3_prepare_v2(m_db->handle, sql.constData(), -1, &select, nullptr) == SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW) {
            const auto text = [select](int column) {
                return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, column)));
            };
            // operator[] creates a period's inner hash on its first row.
            periods[text(0)].insert(text(1),
                                    {sqlite3_column_int64(select, 2), sqlite3_column_int64(select, 3)});
        }
    }
    sqlite3_finalize(select);
    return periods;
}

bool ShareStore::setCurrent(const Shares &changed, bool replace)
{
    // Takes the write lock up front, waiting at most BusyWaitMs, so a busy file fails here before
    // any change.
    if (!isOpen() || !exec(m_db->handle, "BEGIN IMMEDIATE"))
        return false;
    // With replace, programs absent from changed are deleted in the same transaction: current {a,
    // b} and changed {b} leaves only b.
    bool ok = !replace || exec(m_db->handle, "DELETE FROM current");
    for (auto it = changed.begin(); ok && it != changed.end(); ++it) {
        const QByteArray program = it.key().toUtf8();
        // SQLITE_TRANSIENT copies the text, as program is destroyed at the end of each iteration.
        sqlite3_reset(m_db->upsert);
        sqlite3_bind_text(m_db->upsert, 1, program.constData(), int(program.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(m_db->upsert, 2, it->first);
        sqlite3_bind_int64(m_db->upsert, 3, it->second);
        ok = sqlite3_step(m_db->upsert) == SQLITE_DONE;
    }
    sqlite3_reset(m_db->upsert);
    // False when either the work or the COMMIT or ROLLBACK failed.
    return exec(m_db->handle, ok ? "COMMIT" : "ROLLBACK") && ok;
}

bool ShareStore::closeCurrent(const QString &day, const QString &month, const QString &firstDay,
                              const QString &firstMonth)
{
    if (!isOpen() || !exec(m_db->handle, "BEGIN IMMEDIATE"))
        return false;
    bool ok = true;
    // Once ok is false, later calls prepare nothing. SQLITE_STATIC holds because first and second
    // outlive the step. A default b is null, so the second bind is skipped.
    const auto run = [&](const char *sql, const QString &a, const QString &b = {}) {
        sqlite3_stmt *statement = nullptr;
        const QByteArray first = a.toUtf8();
        const QByteArray second = b.toUtf8();
        ok = ok && sqlite3_prepare_v2(m_db->handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
             sqlite3_bind_text(statement, 1, first.constData(), int(first.size()), SQLITE_STATIC) ==
                 SQLITE_OK &&
             (b.isNull() || sqlite3_bind_text(statement, 2, second.constData(), int(second.size()),
                                              SQLITE_STATIC) == SQLITE_OK) &&
             sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_finalize(statement);
    };
    for (const char *table : {"days", "months"}) {
        const QByteArray sql =
            "INSERT INTO " + QByteArray(table) +
            " (period, program, downloaded, uploaded) SELECT ?1, program, downloaded, uploaded "
            "FROM current WHERE true ON CONFLICT (period, program) DO UPDATE SET "
            "downloaded = downloaded + excluded.downloaded, uploaded = uploaded + excluded.uploaded";
        // Closing the same day twice adds up: downloads of 5 and then 3 give 8.
        run(sql.constData(), table[0] == 'd' ? day : month);
    }
    // Keys compare as text: firstDay "2026-11-14" drops "2026-11-13" and keeps "2026-11-14".
    run("DELETE FROM days WHERE period < ?1", firstDay);
    run("DELETE FROM months WHERE period < ?1", firstMonth);
    // current is emptied only after its rows were added, in the same transaction.
    ok = ok && exec(m_db->handle, "DELETE FROM current");
    return exec(m_db->handle, ok ? "COMMIT" : "ROLLBACK") && ok;
}
