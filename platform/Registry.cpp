#include "platform/Registry.h"

#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

RegistryError::RegistryError(const QString &message)
    : std::runtime_error(message.toStdString()), m_message(message)
{
}

struct Registry::Db
{
    sqlite3 *handle = nullptr;
    sqlite3_stmt *select = nullptr;
    sqlite3_stmt *upsert = nullptr;
    sqlite3_stmt *erase = nullptr;
};

namespace {

// Another process holding the store's lock (the sqlite3 tool in a transaction, a backup) must not stall
// a hand-over: what it refuses waits in memory and is written once the lock is gone.
constexpr int BusyWaitMs = 10;
constexpr int RetryMs = 200;
constexpr double LongLockMs = 10000;
// Opening, a read and the exit may wait longer: they are rare and must not fail for a moment's lock.
constexpr int PatientWaitMs = 3000;

std::unique_ptr<Registry> &slot()
{
    static std::unique_ptr<Registry> registry;
    return registry;
}

QString sqliteText(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// Prepared once: every counter hand-over writes, so a write must cost microseconds.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return nullptr;
    return stmt;
}

bool exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool isBusy(int rc)
{
    rc &= 0xff;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The store compares keys and names with NOCASE, which folds ASCII letters only.
QByteArray pendingKey(const QString &key, const QByteArray &name)
{
    return key.toUtf8().toLower() + '\0' + name.toLower();
}

std::function<void(bool, const QString &)> &troubleHook()
{
    static std::function<void(bool, const QString &)> hook;
    return hook;
}

// Why the store refused a write, in the user's words (German).
QString refusalText(sqlite3 *db, int rc)
{
    const int error = sqlite3_system_errno(db);
    switch (rc & 0xff) {
    case SQLITE_FULL:
        return QStringLiteral("der Datenträger ist voll");
    case SQLITE_READONLY:
        return QStringLiteral("sie oder eine ihrer Begleitdateien (-wal, -shm) ist schreibgeschützt");
    case SQLITE_CANTOPEN:
        return QStringLiteral("eine ihrer Begleitdateien (-wal, -shm) lässt sich nicht öffnen");
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return QStringLiteral("keine Schreibberechtigung");
    case SQLITE_IOERR:
        return error ? QStringLiteral("Ein-/Ausgabefehler (%1)").arg(SystemError::text(error))
                     : QStringLiteral("Ein-/Ausgabefehler");
    default:
        return sqliteText(db);
    }
}

} // namespace

Registry &Registry::instance()
{
    auto &registry = slot();
    if (!registry)
        registry.reset(new Registry(defaultPath()));
    return *registry;
}

void Registry::resetForTesting()
{
    slot().reset();
}

QString Registry::defaultPath()
{
    return Paths::configHome() + QStringLiteral("/ZEPA_Monitor/registry.db");
}

void Registry::setTroubleHook(std::function<void(bool, const QString &)> hook)
{
    troubleHook() = std::move(hook);
}

bool Registry::flushAtExit()
{
    Registry *store = slot().get();
    if (!store || !store->hasPending())
        return true;
    if (store->flush(PatientWaitMs))
        return true;
    const QString why = store->m_refusedLocked
                            ? QStringLiteral("sind von einem anderen Programm gesperrt")
                            : QStringLiteral("können nicht gespeichert werden (%1)").arg(store->m_refusal);
    // Only a file that really holds the values may be named as their place.
    const QString text =
        store->saveWaiting()
            ? QStringLiteral("Die Einstellungen in %1 %2; die letzten Werte liegen in %3 und werden beim "
                             "nächsten Start nachgetragen.")
                  .arg(store->path(), why, store->waitingPath())
            : QStringLiteral("Die Einstellungen in %1 %2, und %3 kann nicht geschrieben werden (%4): "
                             "verloren sind die letzten Werte von %5.")
                  .arg(store->path(), why, store->waitingPath(), store->m_besideError, store->pendingNames());
    std::fprintf(stderr, "ZEPA-Monitor: %s\n", text.toLocal8Bit().constData());
    return false;
}

QString Registry::pendingNames() const
{
    QStringList names;
    for (const auto &[folded, p] : m_pending)
        names << (p.name == "logpending" ? QStringLiteral("logpending (Tageswerte für das Protokoll)")
                                         : QString::fromLatin1(p.name));
    return names.join(QStringLiteral(", "));
}

Registry::Registry(const QString &path) : m_path(path)
{
    // The retries run on the thread that owns the program's event loop, where the store is used.
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        m_retry = new QTimer(app);
        m_retry->setInterval(RetryMs);
        QObject::connect(m_retry, &QTimer::timeout, m_retry, [this] { retry(); });
    }
    if (open())
        loadWaiting();
}

Registry::~Registry()
{
    if (hasPending() && !flush(PatientWaitMs))
        saveWaiting();
    delete m_retry;
    close();
}

QString Registry::waitingPath() const
{
    return m_path + QStringLiteral(".wartend");
}

bool Registry::saveWaiting()
{
    if (m_pending.empty() || (m_waitingSaved && m_savedGeneration == m_generation))
        return m_waitingSaved;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Pinned, so that a later Qt still reads what an earlier one kept.
    out.setVersion(QDataStream::Qt_6_0);
    out << quint32(m_pending.size());
    for (const auto &[folded, p] : m_pending)
        out << p.key << p.name << p.value.has_value() << qint32(p.value ? p.value->type : 0)
            << (p.value ? p.value->data : QByteArray());
    // Replaced whole, and as private as the store: it may hold the credentials.
    const QByteArray target = QFile::encodeName(waitingPath());
    const QByteArray temporary = target + ".neu";
    // What the file held before is no longer all that waits, whatever this try brings.
    m_waitingSaved = false;
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_besideError = SystemError::text(errno);
        return false;
    }
    // No fsync: it would stall the GUI at every hand-over while the trouble lasts, and a crash of the
    // program alone loses nothing written.
    const ssize_t written = ::write(fd, bytes.constData(), size_t(bytes.size()));
    const int writeError = written < 0 ? errno : ENOSPC;
    ::close(fd);
    if (written != ssize_t(bytes.size())) {
        m_besideError = SystemError::text(writeError);
        ::unlink(temporary.constData());
        return false;
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        m_besideError = SystemError::text(errno);
        ::unlink(temporary.constData());
        return false;
    }
    m_savedGeneration = m_generation;
    m_waitingSaved = true;
    return true;
}

void Registry::loadWaiting()
{
    QFile file(waitingPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    QDataStream in(file.readAll());
    in.setVersion(QDataStream::Qt_6_0);
    quint32 count = 0;
    in >> count;
    std::vector<Pending> values;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        Pending p;
        bool present = false;
        qint32 type = 0;
        QByteArray data;
        in >> p.key >> p.name >> present >> type >> data;
        if (present)
            p.value = Value{type, data};
        values.push_back(std::move(p));
    }
    // A damaged file is left for the user to look at; only a whole one is applied.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return;
    for (Pending &p : values)
        keepPending(p.key, p.name, std::move(p.value));
    m_savedGeneration = m_generation;
    m_waitingSaved = true;
    // Refused again, they go on waiting, here and in the file.
    flush(PatientWaitMs);
}

bool Registry::isOpen() const
{
    return m_db && m_db->handle;
}

bool Registry::isReadOnly() const
{
    return isOpen() && sqlite3_db_readonly(m_db->handle, "main") == 1;
}

void Registry::closeDb(Db &db)
{
    sqlite3_finalize(db.select);
    sqlite3_finalize(db.upsert);
    sqlite3_finalize(db.erase);
    sqlite3_close_v2(db.handle);
}

void Registry::close()
{
    if (!m_db)
        return;
    closeDb(*m_db);
    m_db.reset();
}

void Registry::reopenIfWritable()
{
    if (!isReadOnly() || ::access(QFile::encodeName(m_path).constData(), W_OK) != 0)
        return;
    // The open store stays in use until a writable one stands.
    std::unique_ptr<Db> readOnly = std::move(m_db);
    if (open() && !isReadOnly()) {
        closeDb(*readOnly);
        return;
    }
    close();
    m_db = std::move(readOnly);
    m_openError.clear();
}

bool Registry::fail(const QString &why)
{
    m_openError = why;
    close();
    return false;
}

bool Registry::openFresh()
{
    const QFileInfo info(m_path);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    if (!QDir().mkpath(info.absolutePath()))
        return fail(QStringLiteral("der Ordner %1 kann nicht angelegt werden").arg(info.absolutePath()));
    ::chmod(dir.constData(), 0700);
    // Created by us so that the credentials never sit in a file readable by others.
    const QByteArray file = QFile::encodeName(m_path);
    int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    bool writable = fd >= 0;
    // A store that may be read but not written (a read-only file or file system) is still read; what the
    // program writes waits beside it until it takes values again.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(SystemError::text(errno));
    struct stat st = {};
    // Private, but a read-only file stays read-only: making it writable is the user's decision.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != (writable ? 0600u : (st.st_mode & 0500)))
        ::fchmod(fd, writable ? 0600 : (st.st_mode & 0500));
    ::close(fd);

    m_db = std::make_unique<Db>();
    if (sqlite3_open_v2(file.constData(), &m_db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        return fail(sqliteText(m_db->handle));
    sqlite3_busy_timeout(m_db->handle, PatientWaitMs);
    return true;
}

bool Registry::open()
{
    if (!openFresh())
        return false;

    sqlite3 *db = m_db->handle;
    // A read-only store keeps the journal it has: another one cannot be set up without writing.
    bool healthy = (exec(db, "PRAGMA journal_mode=WAL") || sqlite3_db_readonly(db, "main") == 1) &&
                   exec(db, "PRAGMA synchronous=NORMAL");
    if (healthy) {
        sqlite3_stmt *check = prepare(db, "PRAGMA quick_check");
        healthy = check && sqlite3_step(check) == SQLITE_ROW &&
                  QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(check, 0))) == "ok";
        sqlite3_finalize(check);
    }
    if (!healthy) {
        // Only a file that is no database or a damaged one is moved; a busy store is left alone.
        const int code = sqlite3_errcode(db) & 0xff;
        if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT && code != SQLITE_OK && code != SQLITE_ROW &&
            code != SQLITE_DONE)
            return fail(isBusy(code) ? QStringLiteral("die Datei ist von einem anderen Programm gesperrt")
                                     : sqliteText(db));
        // Keep the damaged file for the user instead of overwriting it, and start empty.
        close();
        const QString aside = Paths::moveDamagedAside(m_path);
        if (aside.isEmpty())
            return fail(QStringLiteral("die beschädigte Datei kann nicht beiseitegelegt werden"));
        m_movedAside = aside;
        if (!openFresh())
            return false;
        db = m_db->handle;
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=NORMAL");
    }

    const bool ready = exec(db, "CREATE TABLE IF NOT EXISTS reg_values ("
                                "  key  TEXT    NOT NULL COLLATE NOCASE,"
                                "  name TEXT    NOT NULL COLLATE NOCASE,"
                                "  type INTEGER NOT NULL,"
                                "  data BLOB    NOT NULL,"
                                "  PRIMARY KEY (key, name))");
    if (ready) {
        m_db->select = prepare(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2");
        m_db->upsert = prepare(db, "INSERT INTO reg_values (key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
                                   "ON CONFLICT (key, name) DO UPDATE SET type = excluded.type, "
                                   "data = excluded.data");
        m_db->erase = prepare(db, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2");
    }
    if (!ready || !m_db->select || !m_db->upsert || !m_db->erase)
        return fail(sqliteText(db));
    sqlite3_busy_timeout(db, BusyWaitMs);
    return true;
}

std::optional<Registry::Value> Registry::read(const QString &key, const QByteArray &name)
{
    if (!isOpen())
        return std::nullopt;
    if (const auto waiting = m_pending.find(pendingKey(key, name)); waiting != m_pending.end())
        return waiting->second.value;
    sqlite3_stmt *stmt = m_db->select;
    const QByteArray k = key.toUtf8();
    sqlite3_bind_text(stmt, 1, k.constData(), int(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
    std::optional<Value> value;
    int rc = sqlite3_step(stmt);
    if (isBusy(rc)) {
        // A reader waits only for a lock that keeps it from reading at all, which is brief.
        sqlite3_reset(stmt);
        sqlite3_busy_timeout(m_db->handle, PatientWaitMs);
        rc = sqlite3_step(stmt);
        sqlite3_busy_timeout(m_db->handle, BusyWaitMs);
    }
    if (rc == SQLITE_ROW) {
        Value v;
        v.type = sqlite3_column_int(stmt, 0);
        const void *blob = sqlite3_column_blob(stmt, 1);
        const int size = sqlite3_column_bytes(stmt, 1);
        v.data = QByteArray(static_cast<const char *>(blob), size);
        value = v;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw RegistryError(QStringLiteral("Der Wert »%1« konnte nicht gelesen werden: %2")
                                .arg(QString::fromLatin1(name), sqliteText(m_db->handle)));
    return value;
}

void Registry::write(const QString &key, const QByteArray &name, int type, const QByteArray &data)
{
    writeAll(key, {{name, type, data}});
}

int Registry::step(const QString &key, const QByteArray &name, const Value *value)
{
    sqlite3_stmt *stmt = value ? m_db->upsert : m_db->erase;
    const QByteArray k = key.toUtf8();
    sqlite3_bind_text(stmt, 1, k.constData(), int(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
    if (value) {
        sqlite3_bind_int(stmt, 3, value->type);
        // A zero-length blob must still be stored as a blob, not as NULL.
        sqlite3_bind_blob(stmt, 4, value->data.isEmpty() ? "" : value->data.constData(),
                          int(value->data.size()), SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
}

bool Registry::refuse(int rc)
{
    m_refusedLocked = isBusy(rc);
    if (!m_refusedLocked)
        m_refusal = refusalText(m_db->handle, rc);
    return false;
}

bool Registry::apply(const std::vector<Change> &changes)
{
    sqlite3 *db = m_db->handle;
    const bool many = changes.size() > 1;
    if (many && !exec(db, "BEGIN IMMEDIATE"))
        return refuse(sqlite3_extended_errcode(db));
    for (const Change &c : changes) {
        const int rc = step(*c.key, *c.name, c.value);
        if (rc != SQLITE_DONE) {
            // The reason before the rollback, which resets it.
            refuse(rc);
            if (many)
                exec(db, "ROLLBACK");
            return false;
        }
    }
    if (many && !exec(db, "COMMIT")) {
        refuse(sqlite3_extended_errcode(db));
        exec(db, "ROLLBACK");
        return false;
    }
    return true;
}

void Registry::writeAll(const QString &key, const std::vector<Write> &values)
{
    if (!isOpen())
        return;
    // Kept beside the store at once: a crash while the trouble lasts loses nothing handed over.
    auto keepAll = [&] {
        for (const Write &w : values)
            keepPending(key, w.name, Value{w.type, w.data});
        saveWaiting();
    };
    // Behind values that wait, a new one waits too: the store never holds a newer value than one that
    // is still to come after it.
    if (hasPending()) {
        keepAll();
        if (!m_retry && nowMs() - m_lastTry >= RetryMs)
            retry();
        return;
    }
    std::vector<Value> stored;
    stored.reserve(values.size());
    std::vector<Change> changes;
    for (const Write &w : values) {
        stored.push_back(Value{w.type, w.data});
        changes.push_back(Change{&key, &w.name, &stored.back()});
    }
    if (!apply(changes))
        keepAll();
}

void Registry::remove(const QString &key, const QByteArray &name)
{
    if (!isOpen())
        return;
    if (hasPending() || !apply({Change{&key, &name, nullptr}})) {
        keepPending(key, name, std::nullopt);
        saveWaiting();
    }
}

void Registry::scrub(const std::vector<QByteArray> &secrets)
{
    wipeBeside(secrets);
    if (!isOpen() || isReadOnly())
        return;
    // The values that wait may be the very ones that replace the secret.
    m_rewriteWanted = true;
    if (!hasPending())
        rewrite();
}

void Registry::rewrite()
{
    if (exec(m_db->handle, "VACUUM") && exec(m_db->handle, "PRAGMA wal_checkpoint(TRUNCATE)"))
        m_rewriteWanted = false;
}

void Registry::wipeBeside(const std::vector<QByteArray> &secrets) const
{
    const QFileInfo store(m_path);
    const QDir folder = store.absoluteDir();
    // PATH.* but not the store's own journal (PATH-wal, PATH-shm), which SQLite owns.
    const QStringList names =
        folder.entryList({store.fileName() + QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadWrite))
            continue;
        const QByteArray bytes = file.readAll();
        bool wiped = false;
        for (const QByteArray &secret : secrets) {
            if (secret.isEmpty())
                continue;
            for (qsizetype at = bytes.indexOf(secret); at >= 0; at = bytes.indexOf(secret, at + 1)) {
                file.seek(at);
                file.write(QByteArray(secret.size(), '\0'));
                wiped = true;
            }
        }
        if (wiped && file.flush())
            ::fsync(file.handle());
    }
}

void Registry::keepPending(const QString &key, const QByteArray &name, std::optional<Value> value)
{
    if (m_pending.empty()) {
        m_troubleSince = DateTime::now();
        m_lastTry = nowMs();
        if (m_retry)
            m_retry->start();
    }
    m_pending[pendingKey(key, name)] = Pending{key, name, std::move(value)};
    ++m_generation;
}

bool Registry::writePending()
{
    if (m_pending.empty())
        return true;
    // All that waits goes in one transaction: values written together stay together.
    std::vector<Change> changes;
    for (const auto &[folded, p] : m_pending)
        changes.push_back(Change{&p.key, &p.name, p.value ? &*p.value : nullptr});
    if (!apply(changes))
        return false;
    m_pending.clear();
    if (m_rewriteWanted)
        rewrite();
    m_reported = false;
    m_refusal.clear();
    if (m_retry)
        m_retry->stop();
    if (m_waitingSaved)
        QFile::remove(waitingPath());
    m_waitingSaved = false;
    return true;
}

void Registry::retry()
{
    if (!isOpen() || m_pending.empty())
        return;
    m_lastTry = nowMs();
    reopenIfWritable();
    if (writePending())
        return;
    // Space may have come free for the file beside the store, if not yet for the store.
    const bool beside = saveWaiting();
    // Measured on the program's clock, which tests can set. A lock is mostly brief and told only when it
    // lasts; any other refusal at once. Once per run of refusals, which ends when all is written.
    const double troubledMs = (DateTime::now() - m_troubleSince) * 86400000.0;
    if (m_reported || (m_refusedLocked && troubledMs < LongLockMs))
        return;
    m_reported = true;
    if (!troubleHook())
        return;
    if (m_refusedLocked) {
        troubleHook()(true,
                      QStringLiteral("Die Einstellungen sind von einem anderen Programm gesperrt. "
                                     "ZEPA-Monitor zählt weiter und speichert, sobald die Sperre endet."));
        return;
    }
    troubleHook()(false, QStringLiteral("Die Einstellungen können nicht gespeichert werden: %1. ZEPA-Monitor "
                                        "zählt weiter und speichert, sobald es wieder geht; %2.")
                             .arg(m_refusal, beside ? QStringLiteral("bis dahin liegen die Werte in %1")
                                                          .arg(QFileInfo(waitingPath()).fileName())
                                                    : QStringLiteral("bis dahin nur im Speicher, beim "
                                                                     "Beenden gingen sie verloren")));
}

bool Registry::flush(int waitMs)
{
    if (!isOpen() || m_pending.empty())
        return m_pending.empty();
    reopenIfWritable();
    sqlite3_busy_timeout(m_db->handle, waitMs);
    const bool written = writePending();
    sqlite3_busy_timeout(m_db->handle, BusyWaitMs);
    return written;
}
