/*
 * Reads and writes typed values under the one settings key through the registry layer, checking
 * each stored value's type and size and throwing RegistryError on a mismatch, while an absent
 * value yields the caller's default. Integers and dates are kept little-endian, and 64-bit
 * integers take the binary path, so a short or absent value leaves default bytes in place. Login
 * ID and password become two fixed-size blocks, each padded with its own fill byte and scrambled
 * against the other in a set order that ReadCredentials undoes in reverse. Both blocks, and the
 * keyring marker when given, go to the registry in one writeAll call.
 */
#include "settings/Store.h"

#include "platform/Registry.h"

#include <QtEndian>
#include <cstring>

namespace {

// Each block holds at most 31 text bytes plus the terminating zero that credentialBlock always
// places.
constexpr int CredentialSize = 32;

QString wrongType(const char *name)
{
    // The message names the value; every type or size mismatch below throws it as RegistryError.
    return QStringLiteral("Ungültiger Datentyp für den Wert »%1« in den Einstellungen.")
        .arg(QString::fromLatin1(name));
}

std::optional<Registry::Value> read(const char *name)
{
    return Registry::instance().read(SettingsKey, QByteArray(name));
}

void write(const char *name, int type, const QByteArray &data)
{
    Registry::instance().write(SettingsKey, QByteArray(name), type, data);
}

// Binary reads accept REG_BINARY and the types the registry layer does not classify.
bool isBinaryLike(int type)
{
    // Anything that is neither a string nor a DWORD passes, so REG_BINARY and every type the
    // registry layer leaves unclassified.
    return type != Registry::REG_SZ && type != Registry::REG_EXPAND_SZ && type != Registry::REG_DWORD;
}

// Truncates the text to 31 bytes, puts a zero after it and leaves the rest as fill; "abc" with
// fill f gives 'a','b','c',0 and then 28 bytes of f.
QByteArray credentialBlock(const QByteArray &text, char fill)
{
    QByteArray block(CredentialSize, fill);
    const int n = std::min<int>(int(text.size()), CredentialSize - 1);
    std::memcpy(block.data(), text.constData(), n);
    block[n] = '\0';
    return block;
}

unsigned char *bytes(QByteArray &b)
{
    return reinterpret_cast<unsigned char *>(b.data());
}

} // namespace

qint32 ReadIntSetting(Stored::Int setting, qint32 defaultValue)
{
    const char *name = setting.name;
    const auto value = read(name);
    if (!value)
        return defaultValue;
    // A DWORD of any length other than 4 counts as a wrong type too.
    if (value->type != Registry::REG_DWORD || value->data.size() != 4)
        throw RegistryError(wrongType(name));
    return qFromLittleEndian<qint32>(value->data.constData());
}

void WriteIntSetting(Stored::Int setting, qint32 value)
{
    const char *name = setting.name;
    QByteArray data(4, '\0');
    qToLittleEndian(value, data.data());
    write(name, Registry::REG_DWORD, data);
}

qint64 ReadInt64Setting(Stored::Int64 setting, qint64 defaultValue)
{
    const char *name = setting.name;
    char buffer[8];
    // The default is encoded first: an absent value leaves the buffer untouched, and a stored
    // value shorter than 8 bytes overwrites only its own bytes, so the rest still comes from the
    // default.
    qToLittleEndian(defaultValue, buffer);
    ReadBinarySetting(Stored::Binary{name}, nullptr, buffer, 8);
    return qFromLittleEndian<qint64>(buffer);
}

void WriteInt64Setting(Stored::Int64 setting, qint64 value)
{
    const char *name = setting.name;
    QByteArray data(8, '\0');
    qToLittleEndian(value, data.data());
    write(name, Registry::REG_BINARY, data);
}

TDateTime ReadDateSetting(Stored::Date setting, TDateTime defaultValue)
{
    const char *name = setting.name;
    const auto value = read(name);
    if (!value)
        return defaultValue;
    if (value->type != Registry::REG_BINARY || value->data.size() != 8)
        throw RegistryError(wrongType(name));
    const double t = qFromLittleEndian<double>(value->data.constData());
    // A stored date that is not plausible yields the default instead of throwing.
    return DateTime::isPlausible(t) ? t : defaultValue;
}

void WriteDateSetting(Stored::Date setting, TDateTime value)
{
    const char *name = setting.name;
    QByteArray data(8, '\0');
    qToLittleEndian(value, data.data());
    write(name, Registry::REG_BINARY, data);
}

char *ReadBinarySetting(Stored::Binary setting, const char *defaultValue, char *buffer, int size)
{
    const char *name = setting.name;
    const auto value = read(name);
    if (!value) {
        if (!defaultValue)
            return nullptr;
        std::memcpy(buffer, defaultValue, size);
        return buffer;
    }
    // A value longer than the buffer throws, while a shorter one is accepted.
    if (!isBinaryLike(value->type) || value->data.size() > size)
        throw RegistryError(wrongType(name));
    // A shorter value replaces only its own length.
    std::memcpy(buffer, value->data.constData(), value->data.size());
    return buffer;
}

void WriteBinarySetting(Stored::Binary setting, const char *buffer, int size)
{
    const char *name = setting.name;
    write(name, Registry::REG_BINARY, QByteArray(buffer, size));
}

void ScramblePassword(unsigned char *buffer, const unsigned char *other, int count)
{
    // The key stream is seeded from the count alone, so it depends only on the length; every
    // 32-byte block gets the same stream.
    quint32 state = static_cast<quint32>(count);
    auto next = [&state] {
        state = state * 22695477u + 1u;
        return (state >> 16) & 0x7FFFu;
    };
    next();
    // Each byte is XORed with the low byte of the next stream value and with the matching byte of
    // `other`. Running the call again with the same `other` restores the input, and `other` must
    // hold `count` readable bytes.
    for (int i = 0; i < count; ++i)
        buffer[i] = static_cast<unsigned char>(buffer[i] ^ (next() % 256) ^ other[i]);
}

namespace {

std::vector<Registry::Write> credentialValues(const QByteArray &loginId, const QByteArray &password)
{
    QByteArray l = credentialBlock(loginId, char(0x55));
    QByteArray p = credentialBlock(password, char(0xAA));
    // The password block is scrambled with the plain login block, then the login block with the
    // already scrambled password block. ReadCredentials must undo these in the opposite order.
    ScramblePassword(bytes(p), bytes(l), CredentialSize);
    ScramblePassword(bytes(l), bytes(p), CredentialSize);
    return {{Stored::LoginId.name, Registry::REG_BINARY, l},
            {Stored::Password.name, Registry::REG_BINARY, p}};
}

} // namespace

void WriteCredentials(const QByteArray &loginId, const QByteArray &password)
{
    // One transaction: a crash between the two must not leave a readable password block alone.
    Registry::instance().writeAll(SettingsKey, credentialValues(loginId, password));
}

void WriteCredentials(const QByteArray &loginId, const QByteArray &password, bool passwordInKeyring)
{
    std::vector<Registry::Write> values = credentialValues(loginId, password);
    // A 4-byte DWORD, the only shape ReadIntSetting accepts, so PasswordInKeyring can read it
    // back.
    QByteArray marker(4, '\0');
    qToLittleEndian<qint32>(passwordInKeyring ? 1 : 0, marker.data());
    values.push_back({Stored::PasswordInKeyring.name, Registry::REG_DWORD, marker});
    Registry::instance().writeAll(SettingsKey, values);
}

bool PasswordInKeyring()
{
    // An absent marker reads as 0, so a store written without one counts as not using the keyring.
    return ReadIntSetting(Stored::PasswordInKeyring, 0) != 0;
}

std::pair<QByteArray, QByteArray> ReadCredentials()
{
    // The fill bytes stay beyond a stored value that is shorter than a block, while an absent
    // value is overwritten with all zeros through the default.
    QByteArray l(CredentialSize, char(0x55));
    QByteArray p(CredentialSize, char(0xAA));
    const QByteArray z(CredentialSize, '\0');
    ReadBinarySetting(Stored::LoginId, z.constData(), l.data(), CredentialSize);
    ReadBinarySetting(Stored::Password, z.constData(), p.data(), CredentialSize);
    // When either block reads as all zeros, both are returned as read, with no unscrambling.
    if (l != z && p != z) {
        // The stored password block unscrambles the login block first, and the recovered login
        // block then unscrambles the password, mirroring credentialValues.
        ScramblePassword(bytes(l), bytes(p), CredentialSize);
        ScramblePassword(bytes(p), bytes(l), CredentialSize);
    }
    auto text = [](const QByteArray &block) {
        // The text ends at the first zero, and a block without one is returned whole at 32 bytes.
        const int zero = block.indexOf('\0');
        return zero < 0 ? block : block.left(zero);
    };
    return {text(l), text(p)};
}

std::vector<QByteArray> CredentialTraces(const QByteArray &loginId, const QByteArray &password)
{
    // The login block is scrambled with the password block: with a known login ID it reveals it as well.
    // The password itself is never written, and a short one would match bytes that are not it.
    std::vector<QByteArray> traces;
    if (!password.isEmpty()) {
        // The blocks come from the same credentialValues call that WriteCredentials stores, so
        // they equal the bytes on disk for this pair.
        for (const Registry::Write &block : credentialValues(loginId, password))
            traces.push_back(block.data);
    }
    return traces;
}
