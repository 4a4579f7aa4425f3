// The tap's command line: its options, their checks, and the settings they
// make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/multicast.hpp"
#include "feature/sides.hpp"
#include "tap/destination.hpp"

namespace tap {

struct Settings {
    std::string listen;  // as given, for messages
    std::string listenHost;
    int listenPort = 0;
    std::vector<Destination> destinations;
    std::string recordPath;
    bool force = false;
    bool serving = false;  // --web
    WebSettings web;
    std::vector<std::string> mapFiles;
    ControlSettings control;  // --control
    bool check = false;
    bool watch = false;
    common::MulticastSettings multicast;
    bool oscqueryServing = false;  // --oscquery
    OscQuerySettings oscquery;
    bool noView = false;
    bool noRealtime = false;  // the forwarding thread stays at normal priority
    // With nothing else asked of it, the tap shows the stream.
    // The multicast groups among the destinations, as "239.255.0.1:9000".
    std::vector<std::string> groups() const;
    bool nothingElse() const {
        return destinations.empty() && recordPath.empty() && !serving && mapFiles.empty();
    }
    // The view, where stdout is a terminal: asked for, or the default with
    // nothing else to do or with maps, whose reloads it shows.
    bool viewInTerminal() const { return !noView && (watch || nothingElse() || !mapFiles.empty()); }
    // Elsewhere (a pipe, a file), one line a second instead, when asked.
    bool summaryElsewhere() const { return !noView && (watch || nothingElse()); }
};

// Parses and checks the command line into `settings`. Returns -1 to go on;
// otherwise the exit status, after --help or --version or one line on stderr.
int readCommandLine(int argc, char** argv, Settings& settings);

}  // namespace tap
