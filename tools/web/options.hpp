// --web and --web-origin on the tap's command line (feature/options.hpp).
#pragma once

#include <string>

#include "feature/options.hpp"
#include "feature/sides.hpp"

namespace tap {

class WebOptions : public FeatureOptions {
public:
    void add(CLI::App& app) override;
    int check(const Neighbours& others) override;

    bool asked = false;  // --web
    std::string text;    // as given: empty for the default
    WebSettings settings;

private:
    const CLI::Option* option_ = nullptr;
};

}  // namespace tap
