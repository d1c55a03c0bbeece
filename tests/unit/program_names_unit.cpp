/*
 * Checks how a running executable gets a readable name from desktop entry files. readEntry parses
 * one file's text into an Entry, match picks the entry whose program fits an executable path or
 * command name, and execWords splits an Exec value while undoing its quoting. entriesOf builds the
 * list that match receives, and the cases fix which keys count, how the program word is found in
 * Exec, and which entry wins when several fit.
 */
#include "traffic/ProgramNames.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// The entries as the index holds them, here with absolute programs standing for their resolved paths.
QList<ProgramNames::Entry> entriesOf(std::initializer_list<const char *> texts)
{
    QList<ProgramNames::Entry> entries;
    for (const char *text : texts) {
        // A text that readEntry rejects is left out, so a file that yields nothing gives match an
        // empty list.
        if (std::optional<ProgramNames::Entry> entry = ProgramNames::readEntry(QByteArray(text))) {
            // Only an absolute program gets a path here. A bare command like spiel gets none, and
            // the "program not on PATH" row shows it is still found by its file name.
            if (entry->program.startsWith(QLatin1Char('/')))
                entry->path = entry->program;
            entries << *entry;
        }
    }
    return entries;
}

TEST(ProgramNames, NamesAnExecutableByTheDesktopEntryThatStartsIt)
{
    struct Case
    {
        const char *what;
        const char *desktopFile;
        const char *executable;
        const char *name;
    };
    // An empty expected name means match returns an empty string. The rows show the rules:
    // Name[de] wins over Name, \s is unescaped, and CR LF and comment lines are read. Hidden, a
    // non-Application type or no Exec gives nothing, while NoDisplay keeps the name. env with its
    // options and VAR=value words is skipped to reach the program. TryExec wins over Exec. A
    // 15-character command name matches the start of a longer file name. A --command option names
    // the program that runs. Exec lines in action sections are ignored.
    const Case cases[] = {
        {"German name first",
         "[Desktop Entry]\nType=Application\nName=Game\nName[de]=Spiel\nExec=/opt/spiel %U\n", "/opt/spiel",
         "Spiel"},
        {"plain name", "[Desktop Entry]\nType=Application\nName=Game\nExec=/opt/spiel\n", "/opt/spiel",
         "Game"},
        {"CR LF, comments, escapes",
         "# menu\r\n[Desktop Entry]\r\nName[de]=Mein\\sSpiel\r\nType=Application\r\nExec=/opt/spiel\r\n",
         "/opt/spiel", "Mein Spiel"},
        {"hidden", "[Desktop Entry]\nType=Application\nName=Game\nHidden=true\nExec=/opt/spiel\n",
         "/opt/spiel", ""},
        {"not an application", "[Desktop Entry]\nType=Link\nName=Game\nExec=/opt/spiel\nURL=x\n",
         "/opt/spiel", ""},
        {"no Exec", "[Desktop Entry]\nType=Application\nName=Game\n", "/opt/spiel", ""},
        {"a background helper keeps its name",
         "[Desktop Entry]\nType=Application\nName=Sync\nNoDisplay=true\nExec=/opt/sync\n", "/opt/sync",
         "Sync"},
        {"env, its options and variables",
         "[Desktop Entry]\nType=Application\nName=Game\nExec=env -i LANG=C A=b=c /opt/spiel --x\n",
         "/opt/spiel", "Game"},
        {"variables without env",
         "[Desktop Entry]\nType=Application\nName=Game\nExec=GDK_BACKEND=x11 /opt/spiel\n", "/opt/spiel",
         "Game"},
        {"TryExec over Exec",
         "[Desktop Entry]\nType=Application\nName=Game\nTryExec=/opt/real/spiel\nExec=/opt/wrapper.sh\n",
         "/opt/real/spiel", "Game"},
        {"quoted path with blanks",
         "[Desktop Entry]\nType=Application\nName=Game\nExec=\"/opt/My Game/spiel\" %f\n",
         "/opt/My Game/spiel", "Game"},
        {"same file name elsewhere", "[Desktop Entry]\nType=Application\nName=Game\nExec=/usr/bin/spiel\n",
         "/usr/lib/spiel/spiel", "Game"},
        {"program not on PATH, by file name", "[Desktop Entry]\nType=Application\nName=Game\nExec=spiel %u\n",
         "/usr/games/spiel", "Game"},
        {"another program", "[Desktop Entry]\nType=Application\nName=Game\nExec=/usr/bin/spiel\n",
         "/usr/bin/spiel2", ""},
        {"command name cut to 15 characters",
         "[Desktop Entry]\nType=Application\nName=Game\nExec=/usr/bin/zepa-long-game-name\n",
         "zepa-long-game-", "Game"},
        {"Flatpak runs its command",
         "[Desktop Entry]\nType=Application\nName=Firefox\nExec=/usr/bin/flatpak run --branch=stable "
         "--command=firefox org.mozilla.firefox @@u %u @@\n",
         "/app/lib/firefox/firefox", "Firefox"},
        {"actions do not count",
         "[Desktop Entry]\nType=Application\nName=Game\nExec=/opt/spiel\n\n[Desktop Action new]\nName=Neu\n"
         "Exec=/opt/other\n",
         "/opt/other", ""},
    };
    for (const Case &c : cases) {
        const QList<ProgramNames::Entry> entries = entriesOf({c.desktopFile});
        // The executable is passed as a full path, or in the cut row as a bare command name.
        EXPECT_EQ(ProgramNames::match(entries, QString::fromUtf8(c.executable)).toStdString(), c.name)
            << c.what;
    }
}

TEST(ProgramNames, TheEntryOfTheSamePathWinsOverOneOfTheSameFileName)
{
    // All three entries have a program whose file name is spiel, and two share the exact path
    // /opt/spiel/spiel.
    const QList<ProgramNames::Entry> entries = entriesOf({
        "[Desktop Entry]\nType=Application\nName=Wrapper\nExec=/usr/bin/spiel\n",
        "[Desktop Entry]\nType=Application\nName=Spiel\nExec=/opt/spiel/spiel\n",
        "[Desktop Entry]\nType=Application\nName=Zweites\nExec=/opt/spiel/spiel --zwei\n",
    });
    // An exact path beats a file-name match, and of the two exact entries the earlier listed one,
    // Spiel, is returned.
    EXPECT_EQ(ProgramNames::match(entries, QStringLiteral("/opt/spiel/spiel")).toStdString(), "Spiel");
    // A path that only shares the file name falls to the first listed entry, Wrapper.
    EXPECT_EQ(ProgramNames::match(entries, QStringLiteral("/usr/lib/spiel")).toStdString(), "Wrapper");
}

TEST(ProgramNames, ExecQuotingIsUndone)
{
    // Quotes and backslash escapes are removed within each word, blanks inside quotes stay,
    // escaped quotes remain as characters, and a field code such as %U is kept as its own word.
    EXPECT_EQ(ProgramNames::execWords(QStringLiteral(R"("/a b/c" --x="1 2" d\ e "\"q\"" %U)")),
              QStringList({QStringLiteral("/a b/c"), QStringLiteral("--x=1 2"), QStringLiteral("d e"),
                           QStringLiteral("\"q\""), QStringLiteral("%U")}));
}

} // namespace
