// How the tap waits for the next bundle. Sleeping in the kernel until a
// datagram wakes us costs a wake-up of an idle core per datagram (tens of
// microseconds, more on a virtual machine), so around the moment the next
// bundle is due it polls instead: from a little before it until it comes,
// or until a little after, when the stream has stopped or drifted and it goes
// back to sleeping until something arrives. The bridge keeps its grid to tens
// of microseconds; a longer tail only burns a core while a busy machine
// delays the sender (up to 1.15 ms a period, for bundles that are late
// anyway). Times are monotonic; the caller reads the clock.
#pragma once

#include <cstdint>

#include "contract.hpp"

namespace tap {

constexpr std::int64_t kSpinLeadNs = 150000;
constexpr std::int64_t kSpinTailNs = 250000;

// When the next bundle is due: one period after the last arrival, so a late
// bundle moves the moment along with it.
class BundleClock {
public:
    void onArrival(std::int64_t arrivalNs) { expectedNs_ = arrivalNs + trackosc::kPeriodNs; }
    std::int64_t expectedNs() const { return expectedNs_; }  // 0: nothing yet

private:
    std::int64_t expectedNs_ = 0;
};

// Sleep up to `sleepNs` for a datagram (0: do not sleep); if none came and
// `spinUntilNs` is not 0, poll until then.
struct WaitPlan {
    std::int64_t sleepNs;
    std::int64_t spinUntilNs;
};

// `timerDueNs`: when the caller has other work (a redraw, the second's
// bookkeeping), which no wait may overrun.
WaitPlan planWait(std::int64_t nowNs, std::int64_t expectedNs, std::int64_t timerDueNs);
// A real-time thread's: the kernel wakes it at once, so it sleeps until
// the datagram or the other work, and never polls.
WaitPlan sleepOnly(std::int64_t nowNs, std::int64_t timerDueNs);

// A receive stamp of the wall clock (the kernel's) on the monotonic clock,
// from one reading of each: arrivals and deadlines on one scale, whatever
// the wall clock does meanwhile.
std::int64_t arrivalOnMonotonic(std::int64_t stampWallNs, std::int64_t nowWallNs, std::int64_t nowMonoNs);

}  // namespace tap
