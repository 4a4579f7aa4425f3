// A sink that keeps what it is given as byte lists, and can refuse.
#pragma once

#include <vector>

#include "midi/rule.hpp"

struct RecordingSink : midi::Sink {
    std::vector<std::vector<int>> got;
    bool refuse = false;
    bool send(const midi::Message& m) override {
        if (refuse) return false;
        got.emplace_back(m.bytes, m.bytes + m.size);
        return true;
    }
};
