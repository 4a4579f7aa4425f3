// How the tap waits for the next datagram: asleep in the kernel until one
// comes or other work falls due. Polling around the moment the next bundle
// is due saved a wake-up on an idle machine (tens of microseconds at the
// median) and took a processor from a loaded one, which then delayed the
// tap by milliseconds; a real-time thread is woken at once anyway
// (docs/performance.md has the figures that decided it). Times are
// monotonic; the caller reads the clock.
#pragma once

#include <cstdint>

namespace tap {

// How long to sleep for a datagram (0: do not sleep): until `timerDueNs`,
// when the caller has other work (a redraw, the second's bookkeeping, a
// capped destination's slot), which no wait may overrun.
std::int64_t sleepFor(std::int64_t nowNs, std::int64_t timerDueNs);

// A receive stamp of the wall clock (the kernel's) on the monotonic clock,
// from one reading of each: arrivals and deadlines on one scale, whatever
// the wall clock does meanwhile.
std::int64_t arrivalOnMonotonic(std::int64_t stampWallNs, std::int64_t nowWallNs, std::int64_t nowMonoNs);

}  // namespace tap
