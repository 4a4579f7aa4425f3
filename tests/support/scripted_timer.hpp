// A scripted timer for the pacing tests, in place of the GLFW timer calls.
//
// Readings come from `readings` while it holds any; after that from a model
// clock that moves only when the test advances it, except that a poll which
// reads less than one period takes the clock straight to the due mark, so the
// next poll reads exactly one period (a wait that ends exactly on time).
#pragma once

#include <deque>
#include <vector>

namespace scripted {

struct Timer {
    std::deque<double> readings;
    double reading = 0.0;   // what the timer reads now
    double now = 0.0;       // model time since start, never set back
    double waited = 0.0;    // model time spent in waits
    int polls = 0;
    std::vector<double> sets;

    void advance(double seconds) {
        reading += seconds;
        now += seconds;
    }
};

Timer& timer();
void resetTimer();

}  // namespace scripted
