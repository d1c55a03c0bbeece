#pragma once

#include <QByteArray>

// The command words of a second start and the messages each one sends to the first instance.
namespace Entry {

inline constexpr const char *AlreadyRunningText =
    "ZEPA-Monitor läuft schon im Hintergrund.\n\nFolgende Parameter können jetzt in\nder Kommandozeile "
    "genutzt werden.\n\n/LOGIN\n/LOGOUT\n/RELOGIN\n/SHOW\n/HIDE";

struct Message
{
    quint32 wParam;
    qint32 lParam;
};

struct Switch
{
    const char *word;
    Message messages[2];
    int count;
};

// "/LOGIN", "/LOGOUT", "/RELOGIN", "/SHOW", "/HIDE" in this order.
const Switch &switchAt(int index);

// The switch that the first word of a command line names: its index in
// "/LOGIN", "/LOGOUT", "/RELOGIN", "/SHOW", "/HIDE", or -1.
int switchIndex(const QByteArray &commandLine);

// The command line as the program got it, without the program's own name.
QByteArray commandLine(int argc, char **argv);

// The command line cut after its first word, as the receiving side never looks further.
void keepFirstWord(QByteArray &commandLine);

// "/STATUS" is no switch of the help text: it asks the first instance for its state, which it answers at
// once as one JSON line, also while a dialog holds the commands. The query's word on the socket lies far
// from the commands' 0 to 2.
inline constexpr quint32 StatusQuery = 0x53544154;

// A second start without a command (the menu entry): where no tray shows the icon, the first instance
// shows its window and answers "1"; otherwise the second start explains the switches.
inline constexpr quint32 PlainStartQuery = 0x53484f57;

// The first word of a command line is "/STATUS", matched as the switches are.
bool isStatusQuery(const QByteArray &commandLine);

// "/AUTOSTART" is the desktop's autostart entry's: the start waits quietly for the campus network as long
// as the session lasts, and a second one does nothing.
bool isAutostart(const QByteArray &commandLine);

} // namespace Entry
