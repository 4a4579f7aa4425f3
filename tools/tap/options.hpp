// The tap's command line: its options, their checks, and the settings they
// make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tap/destination.hpp"
#include "tap/sides.hpp"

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
    // With nothing else asked of it, the tap shows the stream.
    bool nothingElse() const {
        return destinations.empty() && recordPath.empty() && !serving && mapFiles.empty();
    }
};

// Parses and checks the command line into `settings`. Returns -1 to go on;
// otherwise the exit status, after --help or --version or one line on stderr.
int readCommandLine(int argc, char** argv, Settings& settings);

}  // namespace tap
