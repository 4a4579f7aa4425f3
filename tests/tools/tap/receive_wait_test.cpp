// How the tap waits for the next bundle, with times written out: when it
// sleeps, when it polls, and that a late bundle moves the next deadline.
#include <gtest/gtest.h>

#include "tap/receive_wait.hpp"

namespace {

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000000;

TEST(ReceiveWait, Plans) {
    const struct {
        const char* what;
        std::int64_t now, expected, timerDue;
        tap::WaitPlan plan;
    } cases[] = {
        {"nothing received yet: sleep until the timer", 0, 0, 100 * kMs, {100 * kMs, 0}},
        {"due in 4 ms: sleep until 150 us before it, then poll until 250 us after", 0, 4 * kMs, 100 * kMs,
         {4 * kMs - 150 * kUs, 4250 * kUs}},
        {"inside the lead: poll at once", 3900 * kUs, 4 * kMs, 100 * kMs, {0, 4250 * kUs}},
        {"late, inside the tail: poll on", 4200 * kUs, 4 * kMs, 100 * kMs, {0, 4250 * kUs}},
        {"the timer falls due first: sleep until it, no polling", 0, 4 * kMs, 2 * kMs, {2 * kMs, 0}},
        {"more than 250 us overdue: the stream stopped or the sender is held up, sleep until the timer",
         4251 * kUs, 4 * kMs, 100 * kMs, {100 * kMs - 4251 * kUs, 0}},
        {"timer already past: do not sleep", 10 * kMs, 0, 5 * kMs, {0, 0}},
    };
    for (const auto& c : cases) {
        const tap::WaitPlan p = tap::planWait(c.now, c.expected, c.timerDue);
        EXPECT_EQ(p.sleepNs, c.plan.sleepNs) << c.what;
        EXPECT_EQ(p.spinUntilNs, c.plan.spinUntilNs) << c.what;
    }
}

TEST(ReceiveWait, ALateBundleMovesTheNextDeadline) {
    tap::BundleClock clock;
    clock.onArrival(0);
    EXPECT_EQ(clock.expectedNs(), 4 * kMs);
    // 2.5 ms late: the next one is due 4 ms after it, at 10.5 ms, not at 8.
    clock.onArrival(6500 * kUs);
    EXPECT_EQ(clock.expectedNs(), 10500 * kUs);
    const tap::WaitPlan p = tap::planWait(6600 * kUs, clock.expectedNs(), 100 * kMs);
    EXPECT_EQ(p.sleepNs, 10500 * kUs - 150 * kUs - 6600 * kUs);
    EXPECT_EQ(p.spinUntilNs, 10750 * kUs);
}

TEST(ReceiveWait, ReceiveStampsOnTheMonotonicClock) {
    // Read 30 us after the kernel's stamp.
    EXPECT_EQ(tap::arrivalOnMonotonic(1000000030 * kUs - 30 * kUs, 1000000030 * kUs, 777 * kMs), 777 * kMs - 30 * kUs);
    // The wall clock stepped back since: taken as now.
    EXPECT_EQ(tap::arrivalOnMonotonic(2000 * kMs, 1000 * kMs, 777 * kMs), 777 * kMs);
}

}  // namespace
