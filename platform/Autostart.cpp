/*
 * Manages the desktop autostart entry in the user's configuration directory. write creates the
 * folder and the entry, which runs the program with /AUTOSTART, and commits the file atomically
 * through QSaveFile. remove treats an entry that is already gone as success.
 */
#include "platform/Autostart.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace Autostart {

QString entryPath()
{
    return Paths::configHome() + QStringLiteral("/autostart/ZEPA_Monitor.desktop");
}

bool exists()
{
    return QFile::exists(entryPath());
}

// Quotes the program path when it holds any reserved character, escaping " ` $ and backslash
// inside the quotes. For example, /a$b becomes "/a\$b" and then, with the backslash doubled below,
// "/a\\$b".
QString execValue(const QString &program)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=%");
    bool quote = false;
    for (QChar c : program)
        quote = quote || reserved.contains(c);
    QString value = program;
    if (quote) {
        QString escaped;
        for (QChar c : program) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\'))
                escaped += QLatin1Char('\\');
            escaped += c;
        }
        value = QLatin1Char('"') + escaped + QLatin1Char('"');
    }
    // The key file format escapes backslashes once more; "%" is a field code unless doubled.
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    value.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return value;
}

bool write(const QString &program)
{
    const QString path = entryPath();
    // Fails if the autostart folder cannot be created.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=ZEPA-Monitor\n"
                                        "Comment=Verkehrszähler und Login für das ZEPA-Netz\n"
                                        "Icon=zepa-monitor\nExec=%1 /AUTOSTART\nTerminal=false\n")
                             .arg(execValue(program));
    file.write(text.toUtf8());
    // A failed write also makes commit fail, and then no partial entry replaces the old one.
    return file.commit();
}

bool remove()
{
    const QString path = entryPath();
    // A missing entry counts as removed.
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace Autostart
