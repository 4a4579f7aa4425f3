// The tap's optional features for one run (feature/sides.hpp): made before the
// run in the order each needs the others, started with the console, and
// stopped before the closing lines.
#pragma once

#include <memory>
#include <string>

#include "common/connect.hpp"
#include "feature/sides.hpp"
#include "tap/intake.hpp"
#include "tap/options.hpp"

namespace tap {

struct Features {
    std::unique_ptr<ControlSide> control;  // with --map
    std::unique_ptr<MapSide> maps;
    std::unique_ptr<WebSide> web;
    std::unique_ptr<DescribeSide> oscquery;
    // A destination that would send into the tap's own listening socket or
    // its control port; the listener's and the control port's addresses
    // are set once they are open, and the other threads only read them.
    common::LoopsBack loopsBack;

    // Before the run: -1 to go on, or the exit status after one line on stderr.
    int make(const Settings& s, const Intake& listener);
    // With the console: the loader's and the control port's threads. `view`:
    // the view is drawn in the terminal.
    void start(const Say& say, bool view);
    // At the end; the control port first, so that the terminal takes lines again.
    void stop();
};

}  // namespace tap
