/*
 * Resolves the XDG config and data base directories from the environment, falling back to folders
 * under the home directory, and renames a damaged database together with its journal files out of
 * the way.
 */
#include "platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace Paths {

namespace {

// A relative value is invalid by the XDG rules and is ignored.
QString fromEnvironment(const char *variable, const char *fallbackBelowHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    // For example, with XDG_CONFIG_HOME set to "cfg" and home /home/a, the result is
    // /home/a/.config.
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
}

} // namespace

QString configHome()
{
    return fromEnvironment("XDG_CONFIG_HOME", ".config");
}

QString dataHome()
{
    return fromEnvironment("XDG_DATA_HOME", ".local/share");
}

QString moveDamagedAside(const QString &path)
{
    // The suffix is the local time to the second, so that registry.db becomes
    // registry.db.beschaedigt-<yyyyMMdd-HHmmss>.
    const QString aside = path + QStringLiteral(".beschaedigt-") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (!QFile::rename(path, aside))
        return {};
    // Journal files move only after the main file has moved. A failed rename of one of them is
    // ignored, and the main file's new name is still returned.
    for (const char *suffix : {"-wal", "-shm"}) {
        const QString extra = path + QLatin1String(suffix);
        if (QFile::exists(extra))
            QFile::rename(extra, aside + QLatin1String(suffix));
    }
    return aside;
}

} // namespace Paths
