// Connecting a destination, and the words for what stands in its way: one
// way for the tap's --to destinations and for the maps' `to`, so both say
// the same. Resolving may take seconds: it is never called on the
// forwarding thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/datagram_link.hpp"
#include "osc/udp_sender.hpp"

namespace common {

struct Connection {
    enum class Outcome {
        connected,
        later,      // no answer from the resolver yet, or no socket: try again in a second
        notFound,   // the name does not exist, or has no IPv4 address
        loopsBack,  // it leads into the tap's own listening socket
    };
    Outcome outcome = Outcome::later;
    std::unique_ptr<UdpLink> link;  // when connected
    std::string why;                // the resolver's or the system's words otherwise
};

// A destination that would send into the tap's own listening socket.
using LoopsBack = std::function<bool(const oscpkt::Endpoint&)>;

// Resolves `host` (may block), checks the address against `loopsBack`
// (when given) and opens a socket connected to it.
Connection connect(const std::string& host, int port, const LoopsBack& loopsBack);

// "cannot send there yet (WHY); trying again every second"
std::string laterText(const std::string& why);
// Why a destination that loops back is refused; `listening` (where the
// tap listens, as given) is named when not empty.
std::string loopsBackText(const std::string& listening);

}  // namespace common
