#include "feature/sends.hpp"

namespace tap {

std::string destinationLine(const std::string& where, bool connected, std::uint64_t sent, std::uint64_t refused,
                            std::uint64_t dropped) {
    // On loopback every datagram to a port nobody listens on draws a port
    // unreachable that turns the next one away: refused as often as sent.
    const bool nobody = refused > 0 && refused + 1 >= sent;
    return "-> " + where + (connected ? "" : " (not reachable yet)") + ": " + std::to_string(sent) + " sent, " +
           std::to_string(refused) + " refused, " + std::to_string(dropped) + " dropped" +
           (nobody ? " (nothing listens there)" : "");
}

}  // namespace tap
