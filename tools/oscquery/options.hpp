// --oscquery and --name on the tap's command line (feature/options.hpp).
#pragma once

#include <string>

#include "feature/options.hpp"
#include "feature/sides.hpp"

namespace tap {

class OscQueryOptions : public FeatureOptions {
public:
    void add(CLI::App& app) override;
    int check(const Neighbours& others) override;

    bool asked = false;  // --oscquery
    std::string text;    // as given
    OscQuerySettings settings;

private:
    const CLI::Option* option_ = nullptr;
};

}  // namespace tap
