// A scripted tracker SDK for the bridge's tests: each fetch writes the sample
// the test set for that controller (or nothing), and every fetch is recorded.
#pragma once

#include <functional>
#include <vector>

#include "sixense.h"

namespace scripted {

struct Tracker {
    sixenseSample samples[2]{};
    bool writes[2] = {true, true};
    int result = SIXENSE_SUCCESS;
    std::vector<int> fetched;
    std::function<void(int)> onFetch;  // runs after each fetch
};

Tracker& tracker();
void resetTracker();

}  // namespace scripted
