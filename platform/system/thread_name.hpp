// A name for the calling thread, as `top -H`, `perf`, a debugger and
// /proc/PID/task/*/comm show it, so that the forwarding thread is told apart
// from the page's, OSCQuery's, MIDI's and the rest. Linux keeps 15 bytes of
// it. thread_name_posix.cpp and thread_name_win32.cpp implement it.
#pragma once

namespace platform {

void nameThisThread(const char* name);

}  // namespace platform
