#pragma once

#include "platform/gui/Layer.h"

#include "app/Commands.h"

#include <QByteArray>
#include <QString>

class Instance;

// Sends the messages of the command line's switch to the first instance, each only after the one before
// was carried out; beeps and explains the switches when there is none. Returns 0.
int ForwardCommand(Instance &window, QByteArray &commandLine);

// The six forms in their order; the exit sequence once, then the forms go.
void createForms();
void endForms();

// The whole program: returns the exit code, 0 on every path.
int runProgram(int argc, char **argv);
