// Tracker SDK entry points over the simulated base 0 with two controllers.
// The motion itself is in simulation.cpp.
#include "sixense.h"

#include <chrono>

#include "simulation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool g_started = false;
int g_activeBase = 0;
Clock::time_point g_origin;

}  // namespace

extern "C" {

SIXENSE_API int SIXENSE_CALL sixenseInit(void) {
    g_origin = Clock::now();
    g_started = true;
    g_activeBase = 0;
    return SIXENSE_SUCCESS;
}

SIXENSE_API int SIXENSE_CALL sixenseSetActiveBase(int base) {
    if (!g_started) return SIXENSE_FAILURE;
    // Only base 0 exists; choosing another leaves no controller to read.
    g_activeBase = base;
    return base == 0 ? SIXENSE_SUCCESS : SIXENSE_FAILURE;
}

SIXENSE_API int SIXENSE_CALL sixenseGetNewestData(int which, sixenseSample* data) {
    if (!g_started || g_activeBase != 0 || data == nullptr || which < 0 || which > 1) return SIXENSE_FAILURE;
    const double t = std::chrono::duration<double>(Clock::now() - g_origin).count();
    simulateController(which, t, data);
    return SIXENSE_SUCCESS;
}

}  // extern "C"
