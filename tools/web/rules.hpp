// What the tap's web side lets in, decided from the request's text alone
// before anything is served: which Host and Origin headers are accepted and
// which request targets name what. Pure functions, so that the fuzzer and
// the tests reach them without a network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/shapes.hpp"

namespace web {

// What a client can ask for. Every feed is a WebSocket; the page and its
// script are plain HTTP.
enum class Feed { osc, json, stats, maps };

struct RequestTarget {
    enum Kind { page, script, stream, write } kind = page;
    enum class Write { set, action } writes = Write::set;  // for Kind::write
    Feed feed = Feed::osc;
    tap::Shape shape = tap::Shape::raw;  // for Feed::osc
    double maxRate = 0;        // messages a second; 0: every bundle
};

// "/" (the page, or the raw feed on an upgrade), "/page.js", the writes
// "/set" and "/action" (POST), and
// "/SHAPE[@HZ]" for raw, float, hands, wekinator, json and maps, "/stats". A query
// ("?...") is ignored. Anything else: nullopt.
std::optional<RequestTarget> parseTarget(std::string_view target);

// Accepted as a Host header (DNS rebinding guard): a localhost name or
// loopback address, or one of `ownNames` (the address the client connected
// to, the name the server was told to bind), each with or without a port.
bool hostAllowed(std::string_view host, const std::vector<std::string>& ownNames);

// Accepted as the Origin of a WebSocket upgrade: none at all (programs),
// http://localhost, http://127.0.0.1 or http://[::1] with any port,
// http://NAME:`port` for one of `ownNames` (the page this server serves),
// or one of `allowed` exactly.
bool originAllowed(std::optional<std::string_view> origin, const std::vector<std::string>& ownNames, int port,
                   const std::vector<std::string>& allowed);

// For log lines: the text with anything unprintable as '?', at most 80 bytes.
std::string printable(std::string_view text);

// ---- Writes -------------------------------------------------------------
// The page of this run may write: its address carries a token (at least
// 128 random bits, base64url without padding), which each write sends back
// as `Authorization: Bearer TOKEN`.

// base64url (RFC 4648, section 5) without padding.
std::string base64url(const unsigned char* bytes, std::size_t size);

// Whether an Authorization header (nullopt: none) carries `token`; the
// comparison takes as long whatever the header holds.
bool bearerMatches(std::optional<std::string_view> authorization, std::string_view token);

// A write's body: a JSON object of strings, finite numbers and arrays of
// them, one level deep. Anything else is refused with why.
struct BodyField {
    std::string name, text;
    std::vector<double> numbers;
    enum Kind { string, number, numbers_ } kind = string;
};
bool parseBody(std::string_view body, std::vector<BodyField>& fields, std::string& why);

// POST /set: {"map","rule","key","value","version"}, value a number or an
// array of numbers (a scale's four).
struct SetBody {
    std::string map, rule, key, version;
    std::vector<double> values;
};
bool parseSetBody(std::string_view body, SetBody& out, std::string& why);

// POST /action: {"action", "map", "rule", "hands"}; map and rule for the
// actions on a rule, hands ("left", "right", "both") for a recentre.
struct ActionBody {
    std::string action, map, rule;
    unsigned hands = 0;
};
bool parseActionBody(std::string_view body, ActionBody& out, std::string& why);

}  // namespace web
