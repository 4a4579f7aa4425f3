// How one thread wakes another: a ring never waits (a condition variable's
// signal can wait for a lock that a preempted waiter holds), and a ring
// before the wait is not lost, since the bell stays rung until it is taken.
// MIDI's output threads wait on one themselves; the page's and OSCQuery's
// server has its io_context wait on one (serve/wakeup_wait.hpp). On POSIX an
// eventfd, on Windows an auto-reset event: wakeup_posix.cpp and
// wakeup_win32.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // False when the system gave none, with why in `error`: rings are then
    // lost, and a wait is a short sleep.
    bool ready(std::string& error) const;
    // From any thread.
    void ring();
    // The waiting thread: until a ring, or `ns` at most (to the millisecond).
    void wait(std::int64_t ns);
    // The rings so far, taken without waiting.
    void take();
    // What an event loop waits on to see a ring: the eventfd's descriptor,
    // or the event's handle. It stays the wakeup's own.
    std::intptr_t handle() const { return handle_; }

private:
    std::intptr_t handle_;
    int failure_ = 0;  // the system's error code when there is no handle
};

}  // namespace platform
