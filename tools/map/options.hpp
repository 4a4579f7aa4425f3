// --map on the tap's command line (feature/options.hpp).
#pragma once

#include <string>
#include <vector>

#include "feature/options.hpp"

namespace tap {

class MapOptions : public FeatureOptions {
public:
    void add(CLI::App& app) override;
    int check(const Neighbours& others) override;

    std::vector<std::string> files;
};

}  // namespace tap
