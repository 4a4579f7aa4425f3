/*
 * Makes one attempt to reach a destination and reports how it ended. The name is resolved, the
 * first address found is put to the loop check, and only then is a socket opened, so a looping
 * destination never gets one. Repeating the attempt is left to the caller.
 */
#include "common/connect.hpp"

namespace common {

Connection connect(const std::string& host, int port, const LoopsBack& loopsBack) {
    Connection c;
    const oscpkt::Resolved r = oscpkt::resolveIPv4(host, port);
    if (r.error == oscpkt::ResolveError::notFound) {
        c.outcome = Connection::Outcome::notFound;
        c.why = r.text;
        return c;
    }
    if (r.error != oscpkt::ResolveError::none || r.endpoints.empty()) {
        // The outcome keeps its initial `later` here, as it does when open() fails below.
        c.why = r.text;
        return c;
    }
    if (loopsBack && loopsBack(r.endpoints.front())) {
        c.outcome = Connection::Outcome::loopsBack;
        return c;
    }
    auto sender = std::make_unique<DestinationSender>();
    if (!sender->open(r.endpoints.front(), c.why)) return c;
    c.link = std::make_unique<UdpLink>(std::move(sender));
    c.outcome = Connection::Outcome::connected;
    return c;
}

std::string laterText(const std::string& why) { return "cannot send there yet (" + why + "); trying again every second"; }

std::string loopsBackText(const std::string& listening) {
    return "that is where this tap listens" + (listening.empty() ? std::string() : " (" + listening + ")") +
           ", so it would receive its own output";
}

}  // namespace common
