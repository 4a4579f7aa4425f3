// The clocks the programs read, and the one way they sleep. clock_posix.cpp
// and clock_win32.cpp implement it.
#pragma once

#include <cstdint>

namespace platform {

// Nanoseconds from an arbitrary origin; never goes back, whatever the
// wall clock does. Cheap enough to poll (no system call on Linux).
std::int64_t monotonicNs();

// Nanoseconds since the Unix epoch: the scale of the kernel's receive
// stamps and of capture files. It may jump; measure intervals with
// monotonicNs.
std::int64_t wallClockNs();

// Sleeps until monotonicNs() reads `deadlineNs` or until a stop is
// requested (stop.hpp), whichever comes first, however far away the
// deadline is. True when the deadline came, false when the stop did.
bool sleepUntil(std::int64_t deadlineNs);

// Asks for timer wake-ups as close to the requested moment as the system
// gives (Linux: 1 us timer slack instead of 50 us; Windows: 1 ms timer
// resolution), for programs that sleep until just before a known moment.
void preciseWakeUps();

// How long before a moment a program that must be on time for it stops
// sleeping (after preciseWakeUps) and reads the clock instead: what a
// wake-up from sleepUntil may come late by, with room for a busy machine.
std::int64_t wakeUpLeadNs();

}  // namespace platform
