#include <poll.h>
#include <time.h>

#include <cerrno>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "clock.hpp"
#include "stop.hpp"

namespace platform {
namespace {

constexpr std::int64_t kDayNs = std::int64_t{86400} * 1000000000;

std::int64_t read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

std::int64_t monotonicNs() { return read(CLOCK_MONOTONIC); }

std::int64_t wallClockNs() { return read(CLOCK_REALTIME); }

bool sleepUntil(std::int64_t deadlineNs) {
    // The stop descriptor turns readable when the signal comes, so a
    // signal that arrives just before the wait starts still ends it.
    for (;;) {
        if (stopRequested()) return false;
        std::int64_t left = deadlineNs - monotonicNs();
        if (left <= 0) return true;
        // A day at a time: a deadline centuries away fits no 32-bit time_t.
        if (left > kDayNs) left = kDayNs;
        timespec limit{};
        limit.tv_sec = static_cast<time_t>(left / 1000000000);
        limit.tv_nsec = static_cast<long>(left % 1000000000);
        const int stop = stopDescriptor();
        if (stop >= 0) {
            pollfd p{stop, POLLIN, 0};
            ::ppoll(&p, 1, &limit, nullptr);
        } else {
            ::nanosleep(&limit, nullptr);
        }
    }
}

// Measured on a 2-core virtual machine with both cores busy, replaying an
// exact 4 ms grid: leads of 100, 200, 300 and 500 us cost 3, 5, 7.5 and
// 12 % of a core and gave medians of 4.9, 4.2, 3.1 and 2.7 us off the
// period (the 99th percentiles alike, set by other processes taking the
// core). 300 us keeps a replay under a tenth of a core.
std::int64_t wakeUpLeadNs() { return 300000; }

void preciseWakeUps() {
#ifdef __linux__
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
#endif
}

}  // namespace platform
