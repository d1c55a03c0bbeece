#pragma once

#include "platform/DateTime.h"
#include "settings/Names.h"

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

// Typed values under one key of the per-user store. Reads always take a default.
inline const QString SettingsKey = QStringLiteral("Software\\ZEPA_Monitor");

qint32 ReadIntSetting(Stored::Int setting, qint32 defaultValue);
void WriteIntSetting(Stored::Int setting, qint32 value);
qint64 ReadInt64Setting(Stored::Int64 setting, qint64 defaultValue);
void WriteInt64Setting(Stored::Int64 setting, qint64 value);
TDateTime ReadDateSetting(Stored::Date setting, TDateTime defaultValue);
void WriteDateSetting(Stored::Date setting, TDateTime value);

// Returns `buffer` when it was filled: from the stored value, or from `defaultValue` when the value is
// absent. Without a default an absent value leaves `buffer` untouched and returns nullptr.
char *ReadBinarySetting(Stored::Binary setting, const char *defaultValue, char *buffer, int size);
void WriteBinarySetting(Stored::Binary setting, const char *buffer, int size);

void ScramblePassword(unsigned char *buffer, const unsigned char *other, int count);

// Login ID and password as Windows-1252 bytes, each at most 8 characters.
void WriteCredentials(const QByteArray &loginId, const QByteArray &password);
// The same blocks, with Stored::PasswordInKeyring (1: the password is in the desktop's keyring, the blocks
// hold an empty one) in the same transaction.
void WriteCredentials(const QByteArray &loginId, const QByteArray &password, bool passwordInKeyring);
bool PasswordInKeyring();
std::pair<QByteArray, QByteArray> ReadCredentials();
// The bytes on disk that give a password away: the two blocks as the store keeps them for it.
std::vector<QByteArray> CredentialTraces(const QByteArray &loginId, const QByteArray &password);
