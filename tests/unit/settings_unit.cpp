/*
 * Checks the settings store, a per-user SQLite file reached through Registry that keeps
 * registry-like values as name, type and raw bytes, together with the typed and credential helpers
 * above it. The Store fixture points XDG_CONFIG_HOME at a fresh temporary folder and resets the
 * Registry instance, so each test opens its own file. Some tests reach into the file with sqlite3,
 * plain file writes or a file size limit to check layout, permissions, recovery from a damaged
 * file, and how refused writes stay pending until a flush or are kept beside the store at exit.
 * The last tests check the password scrambler's stream and how UserChoices loads from and writes
 * to the store.
 */
#include "platform/Registry.h"
#include "settings/Choices.h"
#include "settings/Store.h"
#include "support/Rules.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Each test gets a store of its own under a fresh XDG_CONFIG_HOME.
class Store : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The variable is set before the reset, because the next Registry::instance() places the
        // store under whatever config folder is current at that moment.
        qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
        Registry::resetForTesting();
    }
    // Resetting again drops the instance bound to this test's folder, so no later test reuses it.
    void TearDown() override { Registry::resetForTesting(); }

    // The place the store's file is expected under the temporary config folder.
    QString dbPath() const { return m_dir.path() + QStringLiteral("/ZEPA_Monitor/registry.db"); }

    // Puts a value in by hand, as a user with the sqlite3 tool would.
    void putRaw(const char *name, int type, const QByteArray &data)
    {
        // Goes straight to Registry with any type and any bytes, bypassing the typed helpers, so
        // tests can plant values those helpers would never write.
        Registry::instance().write(SettingsKey, name, type, data);
    }

    QByteArray raw(const char *name)
    {
        // A missing name comes back as an empty optional, which raw turns into an empty array, so
        // absent and empty values look the same here.
        const auto value = Registry::instance().read(SettingsKey, name);
        return value ? value->data : QByteArray();
    }

    QTemporaryDir m_dir;
};

TEST_F(Store, CredentialBlocksMatchTheStoredLayoutByteForByte)
{
    WriteCredentials("abc", "xyz");
    // Each credential value is a 32-byte block. The s_loginid block ends in 28 padding bytes of
    // 0xaa after a four-byte head, and both blocks are pinned byte for byte.
    EXPECT_EQ(raw("s_loginid").toHex(), QByteArray("78797a00") + QByteArray(28, char(0xaa)).toHex());
    EXPECT_EQ(raw("s_passwd").toHex(),
              QByteArray("7ce577fcd874cb4329a38a8e800c353749db421ec6997ac637a6fb24bb68003c"));
    const auto value = Registry::instance().read(SettingsKey, "s_passwd");
    EXPECT_EQ(value->type, Registry::REG_BINARY);
}

TEST_F(Store, CredentialsRoundTrip)
{
    // The rows cover an empty id and password, an id of eight characters, and a password with URL
    // punctuation and CP1252 letters given as raw bytes.
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"abc", "xyz"}, {"", ""}, {"12345678", "p&=+%ä\xfc!"}, {"a", ""}, {"", "secret"},
    };
    for (const auto &[id, password] : cases) {
        WriteCredentials(id, password);
        EXPECT_EQ(ReadCredentials(), std::make_pair(id, password)) << id.constData();
        // Even empty texts leave two values that are not all zero.
        EXPECT_NE(raw("s_loginid"), QByteArray(32, '\0'));
        // Each write replaces both blocks, so these checks see the blocks of the current row.
        EXPECT_NE(raw("s_passwd"), QByteArray(32, '\0'));
    }
}

TEST_F(Store, OneCredentialValueAloneIsNotDecoded)
{
    // With nothing stored, both parts come back as empty arrays.
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray(), QByteArray()));
    putRaw("s_loginid", Registry::REG_BINARY, QByteArray("plain\0", 6) + QByteArray(26, 'x'));
    // A login id block alone is read as plain bytes up to its NUL, and the password stays empty.
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("plain"), QByteArray()));
    putRaw("s_passwd", Registry::REG_BINARY, QByteArray(32, '\0'));
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("plain"), QByteArray()));
}

TEST_F(Store, TypedValuesKeepTheirKindsAndLayouts)
{
    // While a name is absent, each typed read returns the default it was given.
    EXPECT_EQ(ReadIntSetting(Stored::AutoLogin, 7), 7);
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 42), 42);
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 45000.25), 45000.25);

    WriteIntSetting(Stored::WindowLeft, -120);
    WriteInt64Setting(Stored::Downloaded, 0x0102030405060708LL);
    WriteDateSetting(Stored::LastTransfer, 39330.5);
    EXPECT_EQ(ReadIntSetting(Stored::WindowLeft, 0), -120);
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 0), 0x0102030405060708LL);
    EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), 39330.5);

    EXPECT_EQ(Registry::instance().read(SettingsKey, "win_left")->type, Registry::REG_DWORD);
    // An int setting is a REG_DWORD of four bytes in little-endian two's complement: -120 is
    // 0xFFFFFF88, stored low byte first as 88ffffff.
    EXPECT_EQ(raw("win_left").toHex(), QByteArray("88ffffff"));
    EXPECT_EQ(Registry::instance().read(SettingsKey, "downloaded")->type, Registry::REG_BINARY);
    // A 64-bit count is REG_BINARY: eight bytes, low byte first.
    EXPECT_EQ(raw("downloaded").toHex(), QByteArray("0807060504030201"));
    QByteArray date(8, '\0');
    // A date is the double's eight bytes in little-endian order, built here with qToLittleEndian
    // for comparison.
    qToLittleEndian(39330.5, date.data());
    EXPECT_EQ(raw("date"), date);
    // Names do not depend on case, as in the registry.
    EXPECT_EQ(ReadIntSetting(Stored::Int{"WIN_LEFT"}, 0), -120);
}

TEST_F(Store, WrongTypesAreTheRegistryLayersError)
{
    struct Case
    {
        const char *name;
        int type;
        QByteArray data;
        // The read is a lambda so EXPECT_THROW can run whichever typed read the row needs.
        std::function<void()> read;
    };
    // Each row plants a value whose type or length does not fit its reader, and the read must
    // throw RegistryError rather than return the default. The rows are an int from binary or
    // string, a 64-bit count from a DWORD or a nine-byte binary, and a date from a four-byte
    // binary or a DWORD.
    const Case cases[] = {
        {"s_autologin", Registry::REG_BINARY, QByteArray(4, '\1'),
         [] { ReadIntSetting(Stored::AutoLogin, 0); }},
        {"s_keepalive", Registry::REG_SZ, "1", [] { ReadIntSetting(Stored::KeepAlive, 0); }},
        {"downloaded", Registry::REG_DWORD, QByteArray(4, '\1'),
         [] { ReadInt64Setting(Stored::Downloaded, 0); }},
        {"uploaded", Registry::REG_BINARY, QByteArray(9, '\1'),
         [] { ReadInt64Setting(Stored::Uploaded, 0); }},
        {"date", Registry::REG_BINARY, QByteArray(4, '\1'), [] { ReadDateSetting(Stored::LastTransfer, 0); }},
        {"date", Registry::REG_DWORD, QByteArray(4, '\1'), [] { ReadDateSetting(Stored::LastTransfer, 0); }},
    };
    for (const Case &c : cases) {
        putRaw(c.name, c.type, c.data);
        EXPECT_THROW(c.read(), RegistryError) << c.name << " type " << c.type;
    }
}

TEST_F(Store, ShortBinaryValueReplacesOnlyItsOwnLength)
{
    putRaw("downloaded", Registry::REG_BINARY, QByteArray("\x11\x22", 2));
    // The two bytes 11 22 replace only the low two bytes of the default, so 0x7766554433000000
    // becomes 0x7766554433002211 and the upper six bytes stay from the default.
    EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 0x7766554433000000LL), 0x7766554433002211LL);
    // An unclassified type reads like binary.
    putRaw("uploaded", 11, QByteArray("\x05", 1));
    // Type 11 is none of the named types used here. Its single byte 05 over a default of 0 gives
    // 5.
    EXPECT_EQ(ReadInt64Setting(Stored::Uploaded, 0), 5);
}

TEST_F(Store, BinaryWithoutDefaultTellsAbsence)
{
    // The marker text shows whether a read wrote into the buffer; 33 bytes leave room for a
    // terminator after a full 32-byte read.
    char buffer[33] = "untouched";
    // With a null default and no stored value, the read returns null and leaves the buffer alone.
    EXPECT_EQ(ReadBinarySetting(Stored::LastNotice, nullptr, buffer, 32), nullptr);
    EXPECT_STREQ(buffer, "untouched");
    WriteBinarySetting(Stored::LastNotice, " RZTEXT hello", 13);
    // Once a value is written, the read returns the buffer pointer itself.
    EXPECT_EQ(ReadBinarySetting(Stored::LastNotice, nullptr, buffer, 32), buffer);
    EXPECT_EQ(QByteArray(buffer, 13), QByteArray(" RZTEXT hello"));
}

TEST_F(Store, ImplausibleDateCountsAsAbsent)
{
    // NaN, infinity, a large negative and a huge count are written without complaint but read back
    // as the default, just like an absent date.
    for (double bad : {std::nan(""), double(INFINITY), -1e9, 1e300}) {
        WriteDateSetting(Stored::LastTransfer, bad);
        EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 45000.0), 45000.0) << bad;
    }
}

TEST_F(Store, FileAndFolderAreTheUsersAlone)
{
    // One write is enough to create both the folder and the file.
    WriteIntSetting(Stored::AutoLogin, 1);
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(dbPath()).constData(), &st), 0);
    // The file is 0600 and its folder 0700, so only the owner can read or write them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(dbPath()).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Readable by the sqlite3 tool with the documented schema, written at once.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(dbPath()).constData(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    // reg_values holds key, name, type and data, and hex(data) lets the bytes be compared as text.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key, name, type, hex(data) FROM reg_values", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "Software\\ZEPA_Monitor");
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)), "s_autologin");
    // Type 4 is the DWORD kind, and 01000000 is the value 1 stored low byte first.
    EXPECT_EQ(sqlite3_column_int(stmt, 2), 4);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3)), "01000000");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(Store, DamagedFileIsMovedAsideNotOverwritten)
{
    // The reset comes before the garbage is planted, so the next instance() opens the planted file
    // rather than a store already open.
    Registry::resetForTesting();
    QDir().mkpath(QFileInfo(dbPath()).absolutePath());
    const QByteArray garbage =
        QByteArray("this is no database, but the user's file ") + QByteArray(4000, 'x');
    {
        QFile file(dbPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    Registry &store = Registry::instance();
    // The store reports where it moved the damaged file, a path whose name holds beschaedigt.
    ASSERT_FALSE(store.movedAsidePath().isEmpty());
    EXPECT_TRUE(store.movedAsidePath().contains(QStringLiteral("beschaedigt")));
    QFile aside(store.movedAsidePath());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The moved file keeps the planted content byte for byte.
    EXPECT_EQ(aside.readAll(), garbage);
    // The fresh store works.
    EXPECT_EQ(ReadIntSetting(Stored::AutoLogin, 3), 3);
    WriteIntSetting(Stored::AutoLogin, 1);
    EXPECT_EQ(ReadIntSetting(Stored::AutoLogin, 0), 1);
}

// The file system refuses the store's next write, as a full disk would: the file size limit stops the
// write-ahead log from growing, which SQLite reports as an I/O error, not as a lock.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(const QString &file)
    {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // test process.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // The soft limit is set to the current size of the given file (0 if it is missing) while
        // the hard limit is kept. The limit covers every file this process writes, not only that
        // one.
        const rlimit tight{rlim_t(QFileInfo(file).size()), m_old.rlim_max};
        // m_set records success, so lift restores only a limit that was actually changed.
        m_set = ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
    }
    ~FileSizeLimit() { lift(); }
    bool set() const { return m_set; }
    void lift()
    {
        // lift can run twice, from a test and then from the destructor; the cleared m_set makes
        // the second call do nothing.
        if (m_set)
            ::setrlimit(RLIMIT_FSIZE, &m_old);
        m_set = false;
    }

private:
    rlimit m_old = {};
    bool m_set = false;
};

TEST_F(Store, RefusedWritesWaitAndNothingThatWaitsIsDropped)
{
    // In one round a write is already pending because another connection held an exclusive lock.
    // In the other round nothing waits before the size limit applies.
    for (const bool lockFirst : {false, true}) {
        SCOPED_TRACE(lockFirst ? "values waiting for a lock first" : "nothing waiting before");
        Registry::resetForTesting();
        // The old file is removed so each round starts from an empty store.
        QFile::remove(dbPath());
        WriteInt64Setting(Stored::Downloaded, 1);
        WriteCredentials("abc", "xyz");
        Registry &store = Registry::instance();
        if (lockFirst) {
            sqlite3 *other = nullptr;
            ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(dbPath()).constData(), &other, SQLITE_OPEN_READWRITE,
                                      nullptr),
                      SQLITE_OK);
            // The second connection's exclusive transaction blocks the write of 2, and that write
            // is still pending after the lock goes, because nothing has flushed it yet.
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            WriteInt64Setting(Stored::Downloaded, 2);
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            ASSERT_TRUE(store.hasPending());
        }
        FileSizeLimit limit(dbPath() + QStringLiteral("-wal"));
        ASSERT_TRUE(limit.set());
        bool written = true;
        if (lockFirst) {
            // With the limit set, flush returns false instead of throwing.
            EXPECT_NO_THROW(written = store.flush());
            EXPECT_FALSE(written);
        }
        // Writes made while the store refuses also go pending, and the later flush still fails.
        EXPECT_NO_THROW(WriteInt64Setting(Stored::Uploaded, 3));
        EXPECT_NO_THROW(WriteCredentials("def", "uvw"));
        EXPECT_NO_THROW(written = store.flush());
        EXPECT_FALSE(written);
        EXPECT_TRUE(store.hasPending());
        // Reads return the pending values over those in the file, so a refused write is never lost
        // from view.
        EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 0), lockFirst ? 2 : 1);
        EXPECT_EQ(ReadInt64Setting(Stored::Uploaded, 0), 3);
        EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("def"), QByteArray("uvw")));

        limit.lift();
        // Once the limit is lifted, a single flush writes everything that waited, and no .wartend
        // file is left because nothing had to be kept beside the store.
        EXPECT_TRUE(store.flush());
        EXPECT_FALSE(QFile::exists(dbPath() + QStringLiteral(".wartend")));
        Registry::resetForTesting();
        // After the reset a fresh instance reads from the file itself, proving the flush reached
        // it.
        EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 0), lockFirst ? 2 : 1);
        EXPECT_EQ(ReadInt64Setting(Stored::Uploaded, 0), 3);
        EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("def"), QByteArray("uvw")));
    }
}

TEST_F(Store, ExitSaysValuesWereKeptBesideTheStoreOnlyWhenTheyWere)
{
    // The file beside the store that flushAtExit falls back to when the store refuses the values.
    const QString beside = dbPath() + QStringLiteral(".wartend");
    for (const bool besideWritable : {true, false}) {
        SCOPED_TRACE(besideWritable ? "the file beside the store written" : "the file beside refused too");
        Registry::resetForTesting();
        QFile::remove(dbPath());
        QFile::remove(beside);
        WriteInt64Setting(Stored::Downloaded, 1);
        // A folder where the file beside the store is first written.
        if (!besideWritable) {
            // A folder with the temporary .neu name blocks the beside file from being written, so
            // the values have nowhere to go.
            ASSERT_TRUE(QDir().mkpath(beside + QStringLiteral(".neu")));
        }
        FileSizeLimit limit(dbPath() + QStringLiteral("-wal"));
        ASSERT_TRUE(limit.set());
        WriteInt64Setting(Stored::Downloaded, 123456789);
        WriteDateSetting(Stored::LastTransfer, 46000.5);
        // stderr is captured to check the message flushAtExit prints.
        testing::internal::CaptureStderr();
        // The store itself takes nothing under the limit, so flushAtExit returns false in both
        // rounds.
        EXPECT_FALSE(Registry::flushAtExit());
        const QString told = QString::fromLocal8Bit(testing::internal::GetCapturedStderr());
        EXPECT_EQ(QFile::exists(beside), besideWritable);
        // The message names the beside file when the values were kept, and otherwise says verloren
        // and lists the names of the values lost.
        EXPECT_EQ(told.contains(QStringLiteral("liegen in ") + beside), besideWritable) << told.toStdString();
        EXPECT_EQ(told.contains(QStringLiteral("verloren")), !besideWritable) << told.toStdString();
        if (!besideWritable) {
            EXPECT_TRUE(told.contains(QStringLiteral("downloaded")) && told.contains(QStringLiteral("date")))
                << told.toStdString();
            ASSERT_TRUE(QDir(beside + QStringLiteral(".neu")).removeRecursively());
            continue;
        }
        // The next start, once the store takes values again, applies what was kept.
        Registry::resetForTesting();
        // The reset comes before the lift, so the next instance is built at the first read below,
        // after the limit is gone. It applies the beside file's values, has nothing pending, and
        // removes that file.
        limit.lift();
        EXPECT_EQ(ReadInt64Setting(Stored::Downloaded, 0), 123456789);
        EXPECT_EQ(ReadDateSetting(Stored::LastTransfer, 0), 46000.5);
        EXPECT_FALSE(Registry::instance().hasPending());
        EXPECT_FALSE(QFile::exists(beside));
    }
}

TEST(Scramble, SameCountSameStream)
{
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    const unsigned char zero[32] = {};
    // Two calls with the same count run the same generator from the same seed, so their outputs
    // match.
    ScramblePassword(a, zero, 32);
    ScramblePassword(b, zero, 32);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    // The first outputs of the generator seeded with 32, after one dropped step.
    quint32 state = 32;
    state = state * 22695477u + 1u;
    state = state * 22695477u + 1u;
    // a[0] must equal bits 16 to 23 of the state after the second step.
    EXPECT_EQ(a[0], (state >> 16) & 0xff);
}

} // namespace

namespace {

// The user's choices as the rules see them, without the settings dialog.
class ChoicesRules : public RulesTest
{
};

TEST_F(ChoicesRules, LoadedFromTheStoreAndChangedOnlyByACommandThatStoresFirst)
{
    // The store is filled before UserChoices exists, so load has values to read.
    WriteIntSetting(Stored::KeepAlive, 1);
    WriteCredentials("demo", "geheim123");
    UserChoices choices;
    QSignalSpy changed(&choices, &UserChoices::changed);
    // Nothing is ticked before the store was read.
    EXPECT_FALSE(choices.keepAlive());
    // Each command goes on once the keyring (here: none on the bus) has answered.
    auto waitFor = [](const std::function<void(std::function<void()>)> &command) {
        // waitFor passes the command a callback that sets done, then spins the event loop for up
        // to 10 s; a command that does not finish by then fails the expectation.
        bool done = false;
        command([&done] { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&done] { return done; }, 10000));
    };
    waitFor([&choices](std::function<void()> done) { choices.load(done); });
    // load marks keepAlive as stored and autoLogin, never written, as unticked.
    EXPECT_TRUE(choices.keepAlive());
    EXPECT_FALSE(choices.autoLogin());
    // As the dialog's fields hold them: eight characters.
    EXPECT_EQ(choices.credentials().loginId, QByteArray("demo"));
    // Credentials longer than eight characters are cut, so geheim123 becomes geheim12.
    EXPECT_EQ(choices.credentials().password, QByteArray("geheim12"));

    UserChoices::Values values = choices.values();
    values.autoLogin = true;
    values.keepAlive = false;
    waitFor([&choices, &values](std::function<void()> done) { choices.apply(values, done); });
    // apply stores both ticks. Each read uses the default opposite to the expected value, so a
    // missing write would show.
    EXPECT_EQ(ReadIntSetting(Stored::AutoLogin, 0), 1);
    EXPECT_EQ(ReadIntSetting(Stored::KeepAlive, 1), 0);

    // The login dialog's "save" changes the credentials alone.
    waitFor([&choices](std::function<void()> done) { choices.applyCredentials({"neu", "pw"}, done); });
    // applyCredentials writes only the new credentials, and the ticks set by apply stay as they
    // were.
    EXPECT_EQ(ReadCredentials(), std::make_pair(QByteArray("neu"), QByteArray("pw")));
    EXPECT_TRUE(choices.autoLogin());
    EXPECT_FALSE(choices.keepAlive());

    // A password the keyring gave later is used, not stored again.
    choices.takeRecalledPassword("vomkeyring");
    // The recalled password is cut to eight characters as well, while the store still holds pw.
    EXPECT_EQ(choices.credentials().password, QByteArray("vomkeyri"));
    EXPECT_EQ(ReadCredentials().second, QByteArray("pw"));
    // Four changed signals are counted over load, apply, applyCredentials and
    // takeRecalledPassword.
    EXPECT_EQ(changed.count(), 4);
}

} // namespace
