#pragma once

#include "platform/gui/Layer.h"

#include "app/Commands.h"

#include <QByteArray>
#include <QString>

class Instance;
class Program;
class TFrmMonitor;
class TFrmSettings;
class TFrmLogin;
class TFrmRZText;
class TFrmShutdown;
class TFrmStatistic;

inline constexpr quint32 WM_TRAY_NOTIFY = 0x8000;
inline constexpr quint32 WM_TRAY_DISABLED = 0x8001;
inline constexpr quint32 WM_MONITOR_COMMAND = 0x800A;

// The running program, and the six forms that show it, created once in this order and living until the
// program ends.
extern Program *TheProgram;
extern TFrmMonitor *FrmMonitor;
extern TFrmSettings *FrmSettings;
extern TFrmLogin *FrmLogin;
extern TFrmRZText *FrmRZText;
extern TFrmShutdown *FrmShutdown;
extern TFrmStatistic *FrmStatistic;

// Sends the messages of the command line's switch to the first instance, each only after the one before
// was carried out; beeps and explains the switches when there is none. Returns 0.
int ForwardCommand(Instance &window, QByteArray &commandLine);

// The program and the six forms in their order; the exit sequence once, then the forms go.
void createForms(bool startedBySession = false);
void endForms();

// The whole program: returns the exit code, 0 on every path.
int runProgram(int argc, char **argv);
