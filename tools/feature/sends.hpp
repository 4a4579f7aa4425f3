// What a destination has sent, counted, and the line the view and the
// closing lines give it: the tap's own destinations and a map's alike.
#pragma once

#include <cstdint>
#include <string>

namespace tap {

struct TargetCounts {
    std::uint64_t sent = 0;     // datagrams the system took
    std::uint64_t refused = 0;  // turned away: nobody listening there, no route
    std::uint64_t dropped = 0;  // the socket's buffer was full
};

// A destination's line in the view and in the summary at the end, one and
// the same: "-> WHERE: N sent, N refused, N dropped".
std::string destinationLine(const std::string& where, bool connected, std::uint64_t sent, std::uint64_t refused,
                            std::uint64_t dropped);

}  // namespace tap
