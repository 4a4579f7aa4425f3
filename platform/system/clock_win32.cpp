#include "windows_api.hpp"
#include <timeapi.h>

#include "clock.hpp"
#include "stop.hpp"

namespace platform {
namespace {

std::int64_t counterFrequency() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    return frequency;
}

}  // namespace

std::int64_t monotonicNs() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const std::int64_t perSecond = counterFrequency();
    const std::int64_t ticks = now.QuadPart;
    return (ticks / perSecond) * 1000000000 + (ticks % perSecond) * 1000000000 / perSecond;
}

std::int64_t wallClockNs() {
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks = std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
    // 100 ns ticks since 1601 to ns since 1970.
    return static_cast<std::int64_t>(ticks - 116444736000000000ULL) * 100;
}

bool sleepUntil(std::int64_t deadlineNs) {
    for (;;) {
        if (stopRequested()) return false;
        const std::int64_t left = deadlineNs - monotonicNs();
        if (left <= 0) return true;
        // Whole milliseconds, rounded up: waking early would only loop.
        const std::int64_t ms = (left + 999999) / 1000000;
        const DWORD wait = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
        if (HANDLE stop = stopEvent())
            ::WaitForSingleObject(stop, wait);
        else
            ::Sleep(wait);
    }
}

void preciseWakeUps() { ::timeBeginPeriod(1); }

// sleepUntil waits in whole milliseconds, rounded up, and a 1 ms timer
// fires up to a tick late: a wait can end up to 2 ms after it was asked
// to.
std::int64_t wakeUpLeadNs() { return 2000000; }

}  // namespace platform
