#include "tap/receive_wait.hpp"

#include <algorithm>

namespace tap {

std::int64_t sleepFor(std::int64_t nowNs, std::int64_t timerDueNs) { return std::max<std::int64_t>(0, timerDueNs - nowNs); }

std::int64_t arrivalOnMonotonic(std::int64_t stampWallNs, std::int64_t nowWallNs, std::int64_t nowMonoNs) {
    // A stamp "from the future" (the wall clock stepped back) is taken as now.
    const std::int64_t age = std::max<std::int64_t>(0, nowWallNs - stampWallNs);
    return nowMonoNs - age;
}

}  // namespace tap
