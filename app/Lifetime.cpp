/*
 * Three flags for the whole process, each false at start and each read or written only through its
 * own function pair.
 */
#include "app/Lifetime.h"

namespace {

bool g_formsReady = false;
bool g_terminationRequested = false;
bool g_exiting = false;

} // namespace

namespace Lifetime {

bool formsReady()
{
    return g_formsReady;
}

void setFormsReady(bool ready)
{
    g_formsReady = ready;
}

bool terminationRequested()
{
    return g_terminationRequested;
}

void setTerminationRequested(bool requested)
{
    g_terminationRequested = requested;
}

bool exiting()
{
    return g_exiting;
}

void setExiting(bool exiting)
{
    g_exiting = exiting;
}

void resetForTesting()
{
    // Clears all three together, so the next build in the same process begins like a fresh start.
    g_formsReady = false;
    g_terminationRequested = false;
    g_exiting = false;
}

} // namespace Lifetime
