/*
 * Turns an executable, given as a canonical path or as a kernel command name, into the name of the
 * desktop entry that starts it. index() walks the XDG application directories, keeps the first
 * .desktop file of each ID, parses it with readEntry() (which uses unescape(), execWords() and
 * programOf() to find the started program) and resolves that program to a canonical path. name()
 * looks in the per-executable cache m_named first, builds the index on first use, and rebuilds it
 * on a miss once the index is at least reindexAge old. match() compares full paths before file
 * names, and index() empties the cache, so a cached name never outlives the entries it came from.
 */
#include "traffic/ProgramNames.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

namespace {

// Also the least age the index must have before a miss in name() rebuilds it.
constexpr auto reindexAge = std::chrono::minutes(1);
// Executables named so far; a student's machine starts a few hundred different ones in weeks.
constexpr qsizetype namedLimit = 1024;
// Desktop files are small; a larger one is not an entry worth reading.
constexpr qint64 entryLimit = 64 * 1024;
// The kernel cuts a process's command name to 15 bytes.
constexpr qsizetype commandNameLength = 15;

// Everything after the last '/'. With no slash, lastIndexOf gives -1 and the whole string comes
// back. A string ending in '/' yields an empty name, which match() rejects.
QString fileName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// A value's escapes: \s \n \t \r \\. Others stay for the Exec quoting to read.
QString unescape(const QString &value)
{
    QString text;
    text.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // A backslash as the last character has nothing to escape and is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            text += c;
            continue;
        }
        // The pre-increment consumes the escaped character, so the loop moves past both.
        switch (value[++i].unicode()) {
        case 's':
            text += QLatin1Char(' ');
            break;
        case 'n':
            text += QLatin1Char('\n');
            break;
        case 't':
            text += QLatin1Char('\t');
            break;
        case 'r':
            text += QLatin1Char('\r');
            break;
        case '\\':
            text += QLatin1Char('\\');
            break;
        // An unknown escape keeps both characters, e.g. backslash and quote, so that execWords()
        // can later turn it into a literal quote.
        default:
            text += c;
            text += value[i];
        }
    }
    return text;
}

// An '=' after the first character and no leading '-': "A=1" counts, but "--opt=x" and "=x" do
// not.
bool isAssignment(const QString &word)
{
    return word.indexOf(QLatin1Char('=')) > 0 && !word.startsWith(QLatin1Char('-'));
}

// Returns empty when only assignments and env words remain. Example: ["LANG=C", "/usr/bin/env",
// "-i", "A=1", "/usr/bin/foo", "--x"] gives "/usr/bin/foo".
QString programOf(const QStringList &words)
{
    qsizetype i = 0;
    while (i < words.size() && isAssignment(words[i]))
        ++i;
    // env is recognised by its file name, so both "env" and "/usr/bin/env" count.
    if (i < words.size() && fileName(words[i]) == QLatin1String("env")) {
        ++i;
        while (i < words.size() && (words[i].startsWith(QLatin1Char('-')) || isAssignment(words[i])))
            ++i;
    }
    if (i == words.size())
        return {};
    // A Flatpak's process runs the command inside its sandbox, not flatpak itself.
    if (fileName(words[i]) == QLatin1String("flatpak")) {
        // Only the first --command= after flatpak is used, with its 10-character prefix cut off,
        // e.g. "--command=foo" gives "foo". Without one, flatpak itself is the program.
        for (qsizetype j = i + 1; j < words.size(); ++j) {
            if (words[j].startsWith(QLatin1String("--command=")))
                return words[j].mid(10);
        }
    }
    return words[i];
}

// Absolute programs are taken as written and bare names are searched on PATH. A relative name with
// a slash is not resolved. canonicalFilePath() follows symlinks and is empty for a missing file,
// so then the entry's path stays empty.
QString resolve(const QString &program)
{
    QString found;
    if (program.startsWith(QLatin1Char('/')))
        found = program;
    else if (!program.contains(QLatin1Char('/')))
        found = QStandardPaths::findExecutable(program);
    return found.isEmpty() ? QString() : QFileInfo(found).canonicalFilePath();
}

// The order matters: index() keeps the first file of each ID, so the user's entries shadow those
// of the system directories.
QStringList applicationDirectories()
{
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    // XDG_DATA_HOME counts only when it is absolute. When it is unset or relative, the home
    // directory's default is used.
    if (!home.startsWith(QLatin1Char('/')))
        home = QDir::homePath() + QStringLiteral("/.local/share");
    QStringList data = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // The defaults apply only when the variable gives no non-empty part. Relative parts are
    // dropped below.
    if (data.isEmpty())
        data = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    QStringList directories{home + QStringLiteral("/applications")};
    for (const QString &directory : std::as_const(data)) {
        if (directory.startsWith(QLatin1Char('/')))
            directories << directory + QStringLiteral("/applications");
    }
    return directories;
}

} // namespace

// Only keys inside the [Desktop Entry] group count. Any later group header ends it.
std::optional<ProgramNames::Entry> ProgramNames::readEntry(const QByteArray &text)
{
    QHash<QByteArray, QString> values;
    bool inEntry = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        // Skips lines without '=' and lines with an empty key.
        if (!inEntry || equals <= 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        // The first occurrence of a key wins. Later duplicates are ignored.
        if (!values.contains(key))
            values.insert(key, unescape(QString::fromUtf8(line.mid(equals + 1).trimmed())));
    }
    // Type must be exactly Application. A Hidden entry is dropped here, but index() has already
    // recorded its ID.
    if (values.value("Type") != QLatin1String("Application") ||
        values.value("Hidden") == QLatin1String("true"))
        return std::nullopt;
    Entry entry;
    for (const char *key : {"Name[de]", "Name[de_DE]", "Name"}) {
        entry.name = values.value(key);
        if (!entry.name.isEmpty())
            break;
    }
    // TryExec, when present, is taken instead of Exec.
    entry.program = values.value("TryExec");
    if (entry.program.isEmpty())
        entry.program = programOf(execWords(values.value("Exec")));
    if (entry.name.isEmpty() || entry.program.isEmpty())
        return std::nullopt;
    return entry;
}

// Double quotes switch quoting on and off and are themselves dropped. Whitespace splits words only
// outside quotes. A backslash copies the next character literally, inside quotes or not. inWord
// lets "" give an empty word. Example: sh -c "echo a\"b" gives sh, -c and echo a"b.
QStringList ProgramNames::execWords(const QString &exec)
{
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        // A lone trailing backslash fails this test and falls to the last branch, kept as text.
        if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
            word += exec[++i];
            inWord = true;
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (c.isSpace() && !quoted) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

// Entries are tried in index order and the first match wins. Both the resolved path's and the
// written program's file names are tried, so a symlinked launcher can match by either name.
QString ProgramNames::match(const QList<Entry> &entries, const QString &executable)
{
    const bool isPath = executable.startsWith(QLatin1Char('/'));
    if (isPath) {
        for (const Entry &entry : entries) {
            if (entry.path == executable)
                return entry.name;
        }
    }
    const QString base = fileName(executable);
    if (base.isEmpty())
        return {};
    for (const Entry &entry : entries) {
        for (const QString &candidate : {fileName(entry.path), fileName(entry.program)}) {
            // A path's file name must match whole. A command name matches a candidate's first 15
            // characters.
            if (isPath ? candidate == base : candidate.left(commandNameLength) == base)
                return entry.name;
        }
    }
    return {};
}

QString ProgramNames::name(const QString &executable)
{
    // An empty executable is neither looked up nor cached.
    if (executable.isEmpty())
        return {};
    const auto now = std::chrono::steady_clock::now();
    const auto named = m_named.constFind(executable);
    // A name from an entry holds; a file name is looked up again after a while, as the program may
    // have been installed with its entry meanwhile.
    if (named != m_named.cend() && (named->fromEntry || now - named->at < reindexAge))
        return named->name;

    // The first call builds the index.
    if (!m_indexedAt)
        index();
    QString found = match(m_entries, executable);
    // A miss rebuilds the index only if it is at least reindexAge old. index() also empties
    // m_named.
    if (found.isEmpty() && now - *m_indexedAt >= reindexAge) {
        index();
        found = match(m_entries, executable);
    }
    if (m_named.size() >= namedLimit)
        m_named.clear();
    // A miss is cached as the file name with fromEntry false, so it is looked up again after
    // reindexAge. For example, "/opt/x/bin/tool" shows as "tool".
    const Named result{found.isEmpty() ? fileName(executable) : found, !found.isEmpty(), now};
    m_named.insert(executable, result);
    return result.name;
}

void ProgramNames::index()
{
    m_entries.clear();
    m_named.clear();
    // IDs seen across all directories, so that earlier directories shadow later ones.
    QSet<QString> ids;
    for (const QString &directory : applicationDirectories()) {
        QStringList files;
        // Matched by hand: a name filter compiles a regular expression, and pulls its library's
        // compiler into the program's memory for one suffix.
        QDirIterator it(directory, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QString file = it.next();
            if (file.endsWith(QLatin1String(".desktop")))
                files << std::move(file);
        }
        // Sorting makes the choice within one directory independent of the iterator's order.
        std::sort(files.begin(), files.end());
        for (const QString &file : std::as_const(files)) {
            // A stop request ends each directory's loop at its first file. The index is then
            // partial but still stamped as fresh.
            if (m_stop && m_stop->load(std::memory_order_relaxed))
                break;
            // The first file of an ID wins, also a hidden one: it hides the system's entry.
            QString id = file.mid(directory.size() + 1);
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (ids.contains(id))
                continue;
            ids.insert(id);
            QFile desktopFile(file);
            // An unreadable or oversized file is skipped, but its ID has already been taken.
            if (!desktopFile.open(QIODevice::ReadOnly) || desktopFile.size() > entryLimit)
                continue;
            std::optional<Entry> entry = readEntry(desktopFile.readAll());
            if (!entry)
                continue;
            entry->path = resolve(entry->program);
            m_entries << *entry;
        }
    }
    m_indexedAt = std::chrono::steady_clock::now();
}
