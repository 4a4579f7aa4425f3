// The simulated base's motion as a pure function of time, shared by the
// sixense stand-in and its tests.
#pragma once

#include "sixense.h"

// Fills `out` with controller `which` (0 or 1) at `t` seconds since start.
void simulateController(int which, double t, sixenseSample* out);
