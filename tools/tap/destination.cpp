/*
 * Parses a destination from its end backwards: the rate is cut off at the first '@', then the
 * shape at the first '/', and the rest goes to the endpoint parser.
 */
#include "tap/destination.hpp"

#include "common/endpoint.hpp"
#include "common/rate_cap.hpp"

namespace tap {

// "9000/hands@30" gives rate 30 and shape hands, and leaves "9000" as the endpoint. Without '@'
// the rate stays 0, meaning no cap; without '/' the shape stays raw.
std::optional<Destination> parseDestination(const std::string& text, std::string& error) {
    Destination d;
    d.text = text;
    std::string rest = text;
    const std::size_t at = rest.find('@');
    if (at != std::string::npos) {
        if (!common::parseRate(rest.substr(at + 1), d.maxRate)) {
            error = "'" + text + "': the rate after '@' must be from 0.1 to 10000 datagrams a second";
            return std::nullopt;
        }
        rest = rest.substr(0, at);
    }
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string name = rest.substr(slash + 1);
        const std::optional<Shape> shape = shapeNamed(name);
        if (!shape) {
            error = "'" + text + "': unknown shape '" + name + "' (raw, float, hands, wekinator)";
            return std::nullopt;
        }
        d.shape = *shape;
        rest = rest.substr(0, slash);
    }
    if (!common::parseEndpoint(rest, "127.0.0.1", d.host, d.port, error)) return std::nullopt;
    return d;
}

}  // namespace tap
