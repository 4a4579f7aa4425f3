/*
 * Turns the text of an endpoint, a rate or a whole destination into values; endpoints and
 * destinations that do not parse get an error line quoting the text as given. A destination is
 * peeled from the right: the rate after '@', then the shape after '/', and the rest goes through
 * the endpoint parser. No name is resolved here.
 */
#include "command_line.hpp"

#include <cerrno>
#include <cstdlib>

namespace tap {
namespace {

bool parsePort(const std::string& text, int& port) {
    // At most five digits keep `value` within 99999, far from overflowing an int; "00080" passes
    // as 80.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

bool parseEndpoint(const std::string& text, const std::string& defaultHost, std::string& host, int& port,
                   std::string& error) {
    const std::size_t colon = text.rfind(':');
    std::string portText = text;
    host = defaultHost;
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.empty()) {
            error = "'" + text + "': no host before ':'";
            return false;
        }
    } else if (defaultHost.empty()) {
        error = "'" + text + "': expected HOST:PORT";
        return false;
    }
    if (!parsePort(portText, port)) {
        error = "'" + text + "': the port must be a number from 1 to 65535";
        return false;
    }
    return true;
}

bool parseRate(const std::string& text, double& hz) {
    if (text.empty() || text.size() > 16) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod accepts "nan", which fails both comparisons, so the negated range test refuses it
    // too. `end` must reach the end of the text: "60x" is refused.
    if (end != text.c_str() + text.size() || errno != 0 || !(value >= kMinRate && value <= kMaxRate)) return false;
    hz = value;
    return true;
}

// Example: "9000/hands@60" gives maxRate 60, then shape hands, then port 9000 on 127.0.0.1. In
// "9000@60/hands" the rate text would be "60/hands", which parseRate refuses.
std::optional<Destination> parseDestination(const std::string& text, std::string& error) {
    Destination d;
    d.text = text;
    std::string rest = text;
    const std::size_t at = rest.find('@');
    if (at != std::string::npos) {
        if (!parseRate(rest.substr(at + 1), d.maxRate)) {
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
    if (!parseEndpoint(rest, "127.0.0.1", d.host, d.port, error)) return std::nullopt;
    return d;
}

}  // namespace tap
