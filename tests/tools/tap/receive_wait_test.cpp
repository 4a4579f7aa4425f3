// How the tap waits for the next datagram, with times written out, and how
// it puts the kernel's receive stamps on the monotonic clock.
#include <gtest/gtest.h>

#include "tap/receive_wait.hpp"

namespace {

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000000;

TEST(ReceiveWait, SleepsUntilTheOtherWorkFallsDue) {
    EXPECT_EQ(tap::sleepFor(0, 100 * kMs), 100 * kMs) << "until the timer";
    EXPECT_EQ(tap::sleepFor(10 * kMs, 5 * kMs), 0) << "timer already past: do not sleep";
}

TEST(ReceiveWait, ReceiveStampsOnTheMonotonicClock) {
    // Read 30 us after the kernel's stamp.
    EXPECT_EQ(tap::arrivalOnMonotonic(1000000030 * kUs - 30 * kUs, 1000000030 * kUs, 777 * kMs), 777 * kMs - 30 * kUs);
    // The wall clock stepped back since: taken as now.
    EXPECT_EQ(tap::arrivalOnMonotonic(2000 * kMs, 1000 * kMs, 777 * kMs), 777 * kMs);
}

}  // namespace
