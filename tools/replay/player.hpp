// The replay's playing: each captured packet sent at its moment, pass after
// pass, with a progress line on a console.
#pragma once

#include <cstdint>

#include "osc/udp_socket.hpp"
#include "replay/options.hpp"

namespace replay {

struct PlayCounts {
    std::uint64_t sent = 0, failed = 0, loops = 0, matched = 0;
    bool unreadable = false;  // the file did not open: nothing more to say
};

// Until the capture ends (the last pass with --loop) or a stop is asked
// for; the exit status. `progress`: the console shows a progress line.
int play(const Playback& s, oscpkt::UdpSocket& link, bool progress, PlayCounts& c);

}  // namespace replay
