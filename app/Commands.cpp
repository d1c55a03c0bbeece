#include "app/Commands.h"

#include <iterator>

namespace Entry {

namespace {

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

} // namespace

const Switch &switchAt(int index)
{
    return Switches[index];
}

int switchIndex(const QByteArray &commandLine)
{
    const int start = firstWordStart(commandLine);
    int end = commandLine.indexOf(' ', start);
    if (end < 0)
        end = int(commandLine.size());
    const QByteArray word = commandLine.mid(start, end - start);
    for (int i = 0; i < int(std::size(Switches)); ++i) {
        if (qstricmp(word.constData(), Switches[i].word) == 0 &&
            word.size() == qsizetype(qstrlen(Switches[i].word)))
            return i;
    }
    return -1;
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
