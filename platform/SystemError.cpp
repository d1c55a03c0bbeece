/*
 * Turns the errno of a failed file operation into a German phrase: errors the user can act on get
 * plain wording of their own, and any other value falls back to the C library's message, decoded
 * from the local 8-bit encoding.
 */
#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace SystemError {

QString text(int error)
{
    switch (error) {
    case EISDIR:
        return QStringLiteral("an seiner Stelle steht ein Ordner");
    case ENOTDIR:
        return QStringLiteral("an der Stelle seines Ordners steht eine Datei");
    case ENOSPC:
    // A full disk and an exhausted quota read the same to the user.
    case EDQUOT:
        return QStringLiteral("der Datenträger ist voll");
    case EACCES:
    case EPERM:
        return QStringLiteral("keine Schreibberechtigung");
    case EROFS:
        return QStringLiteral("der Datenträger ist schreibgeschützt");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace SystemError
