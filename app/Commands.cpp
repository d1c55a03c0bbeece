/*
 * Recognises the command word of a second start. Each lookup takes the first space-separated word
 * after any leading spaces and compares it, ignoring case, with the known words. The switch table
 * gives the messages each word sends.
 */
#include "app/Commands.h"

#include <iterator>

namespace Entry {

namespace {

// /RELOGIN sends the /LOGOUT message and then the /LOGIN one; /SHOW and /HIDE differ only in
// lParam.
const Switch Switches[] = {
    {"/LOGIN", {{0, 0}}, 1}, {"/LOGOUT", {{1, 0}}, 1}, {"/RELOGIN", {{1, 0}, {0, 0}}, 2},
    {"/SHOW", {{2, 1}}, 1},  {"/HIDE", {{2, 0}}, 1},
};

int firstWordStart(const QByteArray &commandLine)
{
    int start = 0;
    while (start < commandLine.size() && commandLine[start] == ' ')
        ++start;
    return start;
}

QByteArray firstWord(const QByteArray &commandLine)
{
    const int start = firstWordStart(commandLine);
    int end = commandLine.indexOf(' ', start);
    if (end < 0)
        end = int(commandLine.size());
    return commandLine.mid(start, end - start);
}

bool isWord(const QByteArray &word, const char *expected)
{
    // The length check is needed because qstricmp stops at a NUL: "/login" matches "/LOGIN", but a
    // word with a NUL after "/LOGIN" does not.
    return qstricmp(word.constData(), expected) == 0 && word.size() == qsizetype(qstrlen(expected));
}

} // namespace

const Switch &switchAt(int index)
{
    return Switches[index];
}

int switchIndex(const QByteArray &commandLine)
{
    const QByteArray word = firstWord(commandLine);
    for (int i = 0; i < int(std::size(Switches)); ++i) {
        if (isWord(word, Switches[i].word))
            return i;
    }
    return -1;
}

bool isStatusQuery(const QByteArray &commandLine)
{
    return isWord(firstWord(commandLine), "/STATUS");
}

bool isAutostart(const QByteArray &commandLine)
{
    return isWord(firstWord(commandLine), "/AUTOSTART");
}

QByteArray commandLine(int argc, char **argv)
{
    QByteArray line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    return line;
}

void keepFirstWord(QByteArray &commandLine)
{
    const int end = commandLine.indexOf(' ', firstWordStart(commandLine));
    if (end >= 0)
        commandLine.truncate(end);
}

} // namespace Entry
