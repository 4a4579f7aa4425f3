/*
 * Splits the text of an endpoint into host and port and refuses what does not fit, without
 * resolving the name. The last ':' divides the two; without one the whole text is the port and the
 * host is the default, which must then be non-empty.
 */
#include "common/endpoint.hpp"

namespace common {
namespace {

bool parsePort(const std::string& text, int& port) {
    // Five digits at most keep `value` within 99999, so the int cannot overflow before the range
    // test.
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

}  // namespace common
