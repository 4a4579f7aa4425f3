// How the forwarding thread wakes an output's thread: a ring never waits
// (a condition variable's signal can wait for a lock that a preempted
// waiter holds), and a ring before the wait is not lost, since the bell
// stays rung until the wait takes it.
#pragma once

#include <cstdint>

namespace midi {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // From any thread.
    void ring();
    // The waiting thread: until a ring, or `ns` at most (to the millisecond).
    void wait(std::int64_t ns);

private:
    std::intptr_t handle_;
};

}  // namespace midi
