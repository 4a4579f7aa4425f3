/*
 * Binds the options to the fields of the settings with CLI11, lets the shared parser run, and then
 * makes the checks that CLI11 was not given: the speed's range and the form of --to. Only after
 * the last of these are host and port ready for the caller to connect with.
 */
#include "replay/options.hpp"

#include <cstdio>

#include "common/command_line.hpp"
#include "common/endpoint.hpp"
#include "replay/schedule.hpp"
#include "stream/contract.hpp"

namespace replay {

int readCommandLine(int argc, char** argv, Playback& s) {
    CLI::App app{"trackosc-replay: send a recorded capture to a listener on its recorded timing"};
    app.footer(
        "Examples:\n"
        "  trackosc-replay show.pcap                     once, to the default --to\n"
        "  trackosc-replay show.pcap --loop              over and over, until Ctrl-C\n"
        "  trackosc-replay show.pcap --speed 0.5 --to 9000\n"
        "Reads trackosc-tap --record files and tcpdump -w captures (-i lo, -i any).");
    common::commandLineConventions(app, "trackosc-replay");
    // The defaults must be in place before the options are added, because capture_default_str()
    // copies the current value into the help text.
    s.to = "127.0.0.1:" + std::to_string(trackosc::kStreamPort);
    s.capturedPort = trackosc::kStreamPort;
    app.add_option("FILE.pcap", s.path, "the capture")->required();
    app.add_option("--to", s.to, "where to send, [HOST:]PORT")->capture_default_str();
    app.add_flag("--loop", s.loop, "start again at the end, until ended");
    app.add_option("--speed", s.speed, "play X times as fast, 0.001 to 1000")->capture_default_str()->type_name("X");
    app.add_option("--port", s.capturedPort, "take the packets captured to this destination port")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    if (const int done = common::parseCommandLine(app, argc, argv, "trackosc-replay"); done >= 0) return done;

    // A NaN fails both comparisons in speedInRange and is refused here as well.
    if (!speedInRange(s.speed)) {
        std::fprintf(stderr, "trackosc-replay: --speed %g: must be from 0.001 to 1000 (see --help)\n", s.speed);
        return common::kExitUsage;
    }
    std::string error;
    if (!common::parseEndpoint(s.to, "127.0.0.1", s.host, s.port, error)) {
        std::fprintf(stderr, "trackosc-replay: --to %s\n", error.c_str());
        return common::kExitUsage;
    }
    return -1;
}

}  // namespace replay
