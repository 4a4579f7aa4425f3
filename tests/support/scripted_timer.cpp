/*
 * Answers the GLFW timer calls from one shared scripted Timer, so code that polls until a cycle is
 * due gets through its waits without real time passing.
 */
#include "scripted_timer.hpp"

#include "cycle.hpp"
#include "glfw_timer.h"

namespace scripted {
namespace {
Timer g_timer;
}

Timer& timer() { return g_timer; }
void resetTimer() { g_timer = Timer{}; }

}  // namespace scripted

extern "C" {

int glfwInit(void) { return 1; }

double glfwGetTime(void) {
    scripted::Timer& t = scripted::timer();
    ++t.polls;
    if (!t.readings.empty()) {
        const double r = t.readings.front();
        t.readings.pop_front();
        return r;
    }
    const double r = t.reading;
    // A reading of a quarter period is returned unchanged, but waited and now grow by three
    // quarters.
    if (r < trackosc::kCyclePeriod) {
        const double gap = trackosc::kCyclePeriod - r;
        t.waited += gap;
        t.now += gap;
        t.reading = trackosc::kCyclePeriod;
    }
    return r;
}

void glfwSetTime(double time) {
    scripted::Timer& t = scripted::timer();
    t.sets.push_back(time);
    t.reading = time;
}

}  // extern "C"
