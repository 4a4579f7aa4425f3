// A settable seconds timer over the monotonic clock. On Linux that clock is
// read through the vDSO, so polling it in a tight loop makes no system
// call. It needs no display, unlike GLFW 3's glfwInit.
#include "glfw_timer.h"

#include <cmath>
#include <cstdint>

#include "clock.hpp"

namespace {

bool g_initialised = false;
std::int64_t g_originNs = 0;

}  // namespace

extern "C" {

int glfwInit(void) {
    g_originNs = platform::monotonicNs();
    g_initialised = true;
    return 1;
}

double glfwGetTime(void) {
    if (!g_initialised) return 0.0;
    return static_cast<double>(platform::monotonicNs() - g_originNs) / 1e9;
}

void glfwSetTime(double time) {
    // Like GLFW, refuse what no clock can read: converting a NaN or an
    // enormous value to clock ticks is undefined.
    if (!g_initialised || !std::isfinite(time) || std::fabs(time) > 1e9) return;
    g_originNs = platform::monotonicNs() - static_cast<std::int64_t>(std::llround(time * 1e9));
}

}  // extern "C"
