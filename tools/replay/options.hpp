// trackosc-replay's command line: its options, their checks, and the
// settings they make.
#pragma once

#include <string>

namespace replay {

struct Playback {
    std::string path;  // the capture
    std::string to;    // as given, for messages
    std::string host;
    int port = 0;
    bool loop = false;
    double speed = 1.0;
    int capturedPort = 0;  // the packets captured to this destination port
};

// Parses and checks the command line into `settings`. Returns -1 to go on;
// otherwise the exit status, after --help or --version or one line on stderr.
int readCommandLine(int argc, char** argv, Playback& settings);

}  // namespace replay
