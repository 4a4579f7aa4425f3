// --control on the tap's command line (feature/options.hpp).
#pragma once

#include <string>

#include "feature/options.hpp"
#include "feature/sides.hpp"

namespace tap {

class ControlOptions : public FeatureOptions {
public:
    void add(CLI::App& app) override;
    int check(const Neighbours& others) override;

    std::string text;  // as given; empty: no control port
    ControlSettings settings;
};

}  // namespace tap
