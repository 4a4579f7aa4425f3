// A settable seconds timer over std::chrono::steady_clock. On Linux that
// clock is read through the vDSO, so polling it in a tight loop makes no
// system call. It needs no display, unlike GLFW 3's glfwInit.
#include "glfw_timer.h"

#include <chrono>
#include <cmath>

namespace {

using Clock = std::chrono::steady_clock;

bool g_initialised = false;
Clock::time_point g_origin;

}  // namespace

extern "C" {

int glfwInit(void) {
    g_origin = Clock::now();
    g_initialised = true;
    return 1;
}

double glfwGetTime(void) {
    if (!g_initialised) return 0.0;
    return std::chrono::duration<double>(Clock::now() - g_origin).count();
}

void glfwSetTime(double time) {
    // Like GLFW, refuse what no clock can read: converting a NaN or an
    // enormous value to clock ticks is undefined.
    if (!g_initialised || !std::isfinite(time) || std::fabs(time) > 1e9) return;
    const auto offset = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(time));
    g_origin = Clock::now() - offset;
}

}  // extern "C"
