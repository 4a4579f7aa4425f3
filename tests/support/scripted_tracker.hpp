// A scripted tracker SDK for the bridge's tests: each fetch writes the sample
// the test set for that controller (or nothing), and every fetch is recorded.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "sixense.h"

namespace scripted {

struct Tracker {
    sixenseSample samples[2]{};
    bool writes[2] = {true, true};
    // How many bytes a fetch writes: a vendor's record may be larger than
    // ours. Bytes past ours are filled with kTailByte.
    std::size_t recordBytes = sizeof(sixenseSample);
    int result = SIXENSE_SUCCESS;
    std::vector<int> fetched;
    std::function<void(int)> onFetch;  // runs after each fetch
};

constexpr unsigned char kTailByte = 0xA5;

Tracker& tracker();
void resetTracker();

}  // namespace scripted
