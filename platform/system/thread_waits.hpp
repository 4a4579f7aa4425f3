// What the system says of one thread's time off the processor: how long it
// was ready to run but not running (waiting on a run queue, a machine too
// busy for it), how often it was put aside for another thread, and how
// often it went to sleep of its own accord. A program that must not wait
// tells the machine's share of a delay from its own with these.
// thread_waits_posix.cpp (Linux) and thread_waits_win32.cpp implement it.
#pragma once

#include <cstdint>

namespace platform {

struct ThreadWaits {
    bool measured = false;                   // false where the system does not say
    std::int64_t runQueueNs = 0;             // runnable but not running, since the thread began
    std::uint64_t involuntarySwitches = 0;   // taken off the processor for another thread
    std::uint64_t voluntarySwitches = 0;     // went to sleep: a wait, a lock, a blocking call
};

// The calling thread's, from the moment it was made. Made and read on that
// thread only; reading costs a system call or two and never allocates.
class OwnThreadWaits {
public:
    OwnThreadWaits();
    ~OwnThreadWaits();
    OwnThreadWaits(const OwnThreadWaits&) = delete;
    OwnThreadWaits& operator=(const OwnThreadWaits&) = delete;

    // Everything: the run queue's share and both kinds of switch.
    ThreadWaits read() const;
    // Only the sleeps of its own accord (cheaper), for bracketing a piece of
    // work that must not sleep.
    std::uint64_t voluntarySwitches() const;
    // Only the run queue's share (0 where not measured).
    std::int64_t runQueueNs() const;
    bool measured() const;

private:
    int schedstat_ = -1;
};

// What a line about it says where the system does not say.
const char* threadWaitsMissing();

}  // namespace platform
