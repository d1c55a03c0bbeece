#pragma once

// How far the program's life has come. The application object and the monitor set it; the rules read
// it, so that nothing logs in again, opens a dialog or follows the network once the end has begun.
namespace Lifetime {

// All six forms exist: tray input, forwarded commands and the rules' dialogs are taken from here on.
bool formsReady();
void setFormsReady(bool ready);
// The end was asked for ("Beenden", SIGTERM, the session's end).
bool terminationRequested();
void setTerminationRequested(bool requested);
// The exit sequence has begun: only the capture's last hand-overs are served.
bool exiting();
void setExiting(bool exiting);

inline bool ending()
{
    return terminationRequested() || exiting();
}

// Tests build and end the forms many times in one process.
void resetForTesting();

} // namespace Lifetime
