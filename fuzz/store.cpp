// The typed reads of the per-user store over damaged values: wrong types, wrong lengths, absurd
// numbers, and column contents the program never writes (text, floating point, a type that is text).
// An input is a list of records: name, type kind, data kind, length, data.
#include "settings/Store.h"
#include "fuzz/FuzzSupport.h"
#include "platform/DateTime.h"
#include "platform/Registry.h"

#include <QFile>
#include <QtEndian>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

const char *const Names[] = {"downloaded", "uploaded",    "date",         "win_left",    "win_top",
                             "win_width",  "s_autologin", "s_autologout", "s_keepalive", "s_autorztext",
                             "s_loginid",  "s_passwd",    "last_rztext"};
constexpr int NameCount = int(std::size(Names));

// A second connection writes what the program's own writes never would.
sqlite3 *raw = nullptr;
sqlite3_stmt *insert = nullptr;

void bindAs(sqlite3_stmt *stmt, int column, int kind, const QByteArray &bytes)
{
    qint64 number = 0;
    std::memcpy(&number, bytes.constData(), std::min<size_t>(sizeof number, size_t(bytes.size())));
    double real = 0;
    std::memcpy(&real, &number, sizeof real);
    switch (kind % 5) {
    case 0:
        sqlite3_bind_blob(stmt, column, bytes.isEmpty() ? "" : bytes.constData(), int(bytes.size()),
                          SQLITE_TRANSIENT);
        break;
    case 1:
        sqlite3_bind_text(stmt, column, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        break;
    case 2:
        sqlite3_bind_int64(stmt, column, number);
        break;
    case 3:
        sqlite3_bind_double(stmt, column, real);
        break;
    default:
        sqlite3_bind_null(stmt, column);
        break;
    }
}

// What a read takes: REG_DWORD of 4 bytes, REG_BINARY of 8 bytes, or a binary-like block that fits.
bool isDword(const Registry::Value &v)
{
    return v.type == Registry::REG_DWORD && v.data.size() == 4;
}

bool isEightBinaryBytes(const Registry::Value &v)
{
    return v.type == Registry::REG_BINARY && v.data.size() == 8;
}

template <int Size> bool isBlockOf(const Registry::Value &v)
{
    return v.type != Registry::REG_SZ && v.type != Registry::REG_EXPAND_SZ && v.type != Registry::REG_DWORD &&
           v.data.size() <= Size;
}

// A read refuses a stored value exactly when its type or length is one the read cannot take; a missing
// value gives the default. Any other error (the store itself failing) is a finding.
template <typename Read>
void readAs(std::initializer_list<const char *> names, bool (*takes)(const Registry::Value &), Read read)
{
    bool fitting = true;
    for (const char *name : names) {
        const auto stored = Registry::instance().read(SettingsKey, QByteArray(name));
        fitting = fitting && (!stored || takes(*stored));
    }
    bool refused = false;
    try {
        read();
    } catch (const RegistryError &) {
        refused = true;
    }
    Fuzz::check(refused != fitting, refused ? "a fitting value refused" : "an unfitting value taken");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::setUp();
    Registry &store = Registry::instance();
    Fuzz::check(store.isOpen(), "store not open");
    const QByteArray path = QFile::encodeName(store.path());
    Fuzz::check(sqlite3_open_v2(path.constData(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
                "second connection");
    sqlite3_busy_timeout(raw, 5000);
    Fuzz::check(sqlite3_prepare_v2(raw,
                                   "INSERT OR REPLACE INTO reg_values (key, name, type, data) "
                                   "VALUES (?1, ?2, ?3, ?4)",
                                   -1, &insert, nullptr) == SQLITE_OK,
                "insert statement");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sqlite3_exec(raw, "DELETE FROM reg_values", nullptr, nullptr, nullptr);
    const QByteArray input = Fuzz::bytes(data, size);
    const QByteArray key = SettingsKey.toUtf8();
    qsizetype at = 0;
    while (at + 4 <= input.size()) {
        const auto name = static_cast<unsigned char>(input[at]);
        const auto typeKind = static_cast<unsigned char>(input[at + 1]);
        const auto dataKind = static_cast<unsigned char>(input[at + 2]);
        const auto length = static_cast<unsigned char>(input[at + 3]);
        const QByteArray value = input.mid(at + 4, length);
        at += 4 + length;
        sqlite3_bind_text(insert, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        // Names differ in case only in a store edited by hand; the key is case-blind.
        QByteArray n = Names[name % NameCount];
        if (name >= 128)
            n = n.toUpper();
        sqlite3_bind_text(insert, 2, n.constData(), int(n.size()), SQLITE_TRANSIENT);
        // Mostly the four registry types, sometimes anything.
        if (typeKind < 200)
            sqlite3_bind_int(insert, 3, 1 + typeKind % 4);
        else
            bindAs(insert, 3, typeKind, value);
        bindAs(insert, 4, dataKind, value);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
    }

    // The reads as the program makes them, each with its own default.
    readAs({"downloaded"}, isBlockOf<8>, [] {
        // A shorter value replaces only its own length of the default.
        const auto stored = Registry::instance().read(SettingsKey, "downloaded");
        QByteArray expected(8, '\x5a');
        if (stored)
            expected.replace(0, stored->data.size(), stored->data);
        const qint64 downloaded = ReadInt64Setting(Stored::Downloaded, 0x5a5a5a5a5a5a5a5a);
        Fuzz::check(qFromLittleEndian<qint64>(expected.constData()) == downloaded, "counter not as stored");
    });
    readAs({"uploaded"}, isBlockOf<8>, [] { (void)ReadInt64Setting(Stored::Uploaded, 7); });
    readAs({"date"}, isEightBinaryBytes, [] {
        const TDateTime date = ReadDateSetting(Stored::LastTransfer, 46000.5);
        Fuzz::check(DateTime::isPlausible(date), "implausible date taken");
        (void)DateTime::dateOf(date);
        (void)DateTime::toText(date);
    });
    for (const char *name :
         {"win_left", "win_top", "win_width", "s_autologin", "s_autologout", "s_keepalive", "s_autorztext"})
        readAs({name}, isDword, [name] { (void)ReadIntSetting(Stored::Int{name}, 3); });
    readAs({"s_loginid", "s_passwd"}, isBlockOf<32>, [] {
        const auto [loginId, password] = ReadCredentials();
        // What was read comes back alike once written: the first 31 bytes, the block keeps one for its end.
        WriteCredentials(loginId, password);
        const auto [loginAgain, passwordAgain] = ReadCredentials();
        Fuzz::check(loginAgain == loginId.left(31) && passwordAgain == password.left(31),
                    "credentials not read back as written");
    });
    readAs({"last_rztext"}, isBlockOf<32>, [] {
        // Exactly the block's size, so that a read past it is seen.
        std::vector<char> block(32, 'x');
        (void)ReadBinarySetting(Stored::LastNotice, nullptr, block.data(), int(block.size()));
    });
    return 0;
}
