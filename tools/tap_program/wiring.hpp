// The tap's optional features for one run (feature/sides.hpp): made before the
// run in the order each needs the others, started with the console, and
// stopped before the closing lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/connect.hpp"
#include "control/options.hpp"
#include "feature/sides.hpp"
#include "map/options.hpp"
#include "oscquery/options.hpp"
#include "tap/intake.hpp"
#include "tap/options.hpp"
#include "web/options.hpp"

namespace tap {

struct Features {
    // Each feature's part of the command line.
    WebOptions webOptions;
    MapOptions mapOptions;
    ControlOptions controlOptions;
    OscQueryOptions oscqueryOptions;
    std::unique_ptr<ControlSide> control;  // with --map
    std::unique_ptr<MapSide> maps;
    std::unique_ptr<WebSide> web;
    std::unique_ptr<OscQuerySide> oscquery;
    // A destination that would send into the tap's own listening socket or
    // its control port; the listener's and the control port's addresses
    // are set once they are open, and the other threads only read them.
    common::LoopsBack loopsBack;

    // The tap's options and the features', parsed and checked: -1 to go on;
    // otherwise the exit status, after --help or --version or one line on stderr.
    int readCommandLine(int argc, char** argv, Settings& s);
    // Before the run: -1 to go on, or the exit status after one line on stderr.
    int make(const Settings& s, const Intake& listener);
    // Those made, in the order the loop hands each its turn: the page and
    // OSCQuery before the maps, whose sends may take longer; the maps
    // before the controls that act on them.
    std::vector<Feature*> list() const;
    // With the console: the loader's and the control port's threads. `view`:
    // the view is drawn in the terminal.
    void start(const Say& say, bool view);
    // At the end, in the reverse order: the control port first, so that the
    // terminal takes lines again.
    void stop();
};

}  // namespace tap
