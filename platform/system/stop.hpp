// Ending a run from outside: Ctrl-C, SIGTERM (on Windows Ctrl-C, Ctrl-Break
// and closing the console). After catchStopSignals, such a request sets a
// flag and wakes every wait made through sleepUntil or on the stop handle
// at once, so no wait, however long, delays the end. stop_posix.cpp and
// stop_win32.cpp implement it.
#pragma once

namespace platform {

void catchStopSignals();
bool stopRequested();
// The same request, from the program itself.
void requestStop();

#ifdef _WIN32
// An event that is set once a stop is requested (a HANDLE); null before
// catchStopSignals.
void* stopEvent();
#else
// A descriptor that turns readable once a stop is requested, for poll
// sets; -1 before catchStopSignals.
int stopDescriptor();
#endif

}  // namespace platform
