// What the tap's page answers, decided from the request's text alone
// before anything is served: which request targets name what, and what a
// write may carry (the Host and Origin checks every site keeps are
// serve/admission.hpp's). Pure functions, so that the fuzzer and
// the tests reach them without a network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/shapes.hpp"
#include "serve/admission.hpp"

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
// actions on a rule, hands ("left", "right", "both") for a recenter.
struct ActionBody {
    std::string action, map, rule;
    unsigned hands = 0;
};
bool parseActionBody(std::string_view body, ActionBody& out, std::string& why);

}  // namespace web
