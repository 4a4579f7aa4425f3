#include "tap/receive_wait.hpp"

#include <algorithm>

namespace tap {

WaitPlan planWait(std::int64_t nowNs, std::int64_t expectedNs, std::int64_t timerDueNs) {
    const std::int64_t waitNs = std::max<std::int64_t>(0, timerDueNs - nowNs);
    if (expectedNs == 0 || nowNs > expectedNs + kSpinTailNs) return {waitNs, 0};
    const std::int64_t spinFrom = expectedNs - kSpinLeadNs;
    const std::int64_t spinUntil = expectedNs + kSpinTailNs;
    if (nowNs >= spinFrom) return {0, spinUntil};
    const std::int64_t sleep = spinFrom - nowNs;
    // Other work falls due before the polling would begin: do it first.
    if (sleep >= waitNs) return {waitNs, 0};
    return {sleep, spinUntil};
}

WaitPlan sleepOnly(std::int64_t nowNs, std::int64_t timerDueNs) {
    return {std::max<std::int64_t>(0, timerDueNs - nowNs), 0};
}

std::int64_t arrivalOnMonotonic(std::int64_t stampWallNs, std::int64_t nowWallNs, std::int64_t nowMonoNs) {
    // A stamp "from the future" (the wall clock stepped back) is taken as now.
    const std::int64_t age = std::max<std::int64_t>(0, nowWallNs - stampWallNs);
    return nowMonoNs - age;
}

}  // namespace tap
