/*
 * Judges a request's Host and Origin values by comparing the name in them with the local names and
 * the caller's own names. Both checks take the text apart with splitHostPort, which refuses forms
 * it does not know. Nothing is kept between calls.
 */
#include "serve/admission.hpp"

#include <cctype>

namespace serve {
namespace {

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Checks the form, not the range: 99999 passes, an empty text does not, so "localhost:" is
// refused.
bool allDigits(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Splits "name[:port]" or "[v6][:port]" into the name (brackets kept) and
// the port text (empty when none). False when the form is not one of these.
bool splitHostPort(std::string_view text, std::string_view& name, std::string_view& port) {
    port = {};
    if (!text.empty() && text[0] == '[') {
        // "[::1]:7000" gives the name "[::1]" and the port "7000".
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        name = text.substr(0, close + 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return true;
        if (rest[0] != ':') return false;
        port = rest.substr(1);
        return allDigits(port);
    }
    // An IPv6 address without brackets fails here: "::1" leaves ":1" as its port.
    const std::size_t colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        port = text.substr(colon + 1);
        if (!allDigits(port)) return false;
    }
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

bool isLocalName(std::string_view name) {
    return sameLetters(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool isOwnName(std::string_view name, const std::vector<std::string>& ownNames) {
    for (const std::string& own : ownNames)
        if (!own.empty() && sameLetters(name, own)) return true;
    return false;
}

}  // namespace

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The port must be well formed but is not compared with anything.
bool hostAllowed(std::string_view host, const std::vector<std::string>& ownNames) {
    std::string_view name, port;
    if (!splitHostPort(host, name, port)) return false;
    return isLocalName(name) || isOwnName(name, ownNames);
}

bool originAllowed(std::optional<std::string_view> origin, const std::vector<std::string>& ownNames, int port,
                   const std::vector<std::string>& allowed) {
    // A missing Origin passes; an empty one is present and goes through the checks.
    if (!origin) return true;
    for (const std::string& a : allowed)
        if (*origin == a) return true;
    constexpr std::string_view scheme = "http://";
    if (origin->substr(0, scheme.size()) != scheme) return false;
    std::string_view name, originPort;
    if (!splitHostPort(origin->substr(scheme.size()), name, originPort)) return false;
    // Browsers send the origin in lower case, as serialised; anything else
    // is not one of theirs.
    for (char c : name)
        if (c != lower(c)) return false;
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
    return isOwnName(name, ownNames) && originPort == std::to_string(port);
}

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > 80) out += "...";
    return out;
}

}  // namespace serve
