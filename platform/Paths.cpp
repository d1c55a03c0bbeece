#include "platform/Paths.h"

#include <QDir>

namespace Paths {

namespace {

// A relative value is invalid by the XDG rules and is ignored.
QString fromEnvironment(const char *variable, const char *fallbackBelowHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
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

} // namespace Paths
