#pragma once

#include <QByteArray>
#include <QString>

namespace LogFile {

// Appends one record, creating the file and its folder when missing. A short write is cut back off,
// so no half record stays behind. False when nothing could be written; `why` then says why, in German.
bool append(const QString &path, const QByteArray &record, QString *why = nullptr);

} // namespace LogFile
