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
// The program has done what a stop asks (the recording is complete).
// Windows ends a process whose console is closed as soon as the console
// handler returns, so the handler waits for this, a few seconds at most.
void stopCompleted();

// While it lives, threads started by the calling thread take no stop
// signal: it reaches the thread that waits for it, and a write in progress
// on another thread is not cut short by it. Nothing on Windows, where the
// console handler runs on a thread of its own.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    unsigned char saved_[128];  // the previous signal mask, where there is one
};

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
