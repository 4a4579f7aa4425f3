// What the tap's web side decides from text a client sends: the Host and
// Origin checks and the request target, under arbitrary bytes; the json
// feed's text for arbitrary values; and the maps feed's text for arbitrary
// names and values. Nothing may crash or read out of bounds
// (the sanitizers watch), and each verdict is checked against rules written
// here a second way, from what the README promises:
//   Host:   localhost, 127.0.0.1, [::1] or one of the server's own names,
//           any letter case, optionally ":" and up to 5 digits;
//   Origin: none, one allowed exactly, or http:// and a loopback name in
//           lower case with any port, or the server's own name and port;
//   target: "/" or "/page.js", or a feed name with "@" and a rate from 0.1
//           to 10000, a query after "?" ignored;
//   json:   well formed, every bracket closed, no NaN or infinity in it;
//   maps:   the same, every string closed with no control byte inside, and
//           valid UTF-8 wherever the names given were;
//   writes: a body of POST /set or /action taken only with every name it
//           needs not empty and only finite numbers.
// Input: a selector byte, then for the checks three fields split by '\n'
// (Host, Origin, target; an Origin field "-" means none), for the json 208
// bytes of values and 7 bytes of integer flags, for the maps 8 bytes of
// values, then a name, an address, a source and a destination split by '\n';
// for the writes ('W') the body.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/json.hpp"
#include "web/rules.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view input) {
    std::fprintf(stderr, "web_fuzzer: %s: '%s'\n", what, serve::printable(input).c_str());
    std::abort();
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// NAME, then nothing or ":" and 1 to 5 digits.
bool nameThenPort(std::string_view text, std::string_view name, bool anyPort, std::string_view port = {}) {
    if (text.substr(0, name.size()) != name) return false;
    std::string_view rest = text.substr(name.size());
    if (rest.empty()) return anyPort || port.empty();
    if (rest[0] != ':') return false;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return anyPort || rest == port;
}

const std::vector<std::string> kOwn = {"192.168.1.20", "studio.local"};
const std::vector<std::string> kAllowed = {"https://editor.p5js.org", "null"};

void checkHost(std::string_view host) {
    const bool got = serve::hostAllowed(host, kOwn);
    const std::string h = lowered(host);
    bool want = false;
    for (std::string_view name : {"localhost", "127.0.0.1", "[::1]", "192.168.1.20", "studio.local"})
        want = want || nameThenPort(h, name, true);
    if (got != want) fault(got ? "a Host accepted that is not local" : "a local Host refused", host);
}

void checkOrigin(std::string_view origin, bool present) {
    const std::optional<std::string_view> o = present ? std::optional<std::string_view>(origin) : std::nullopt;
    const bool got = serve::originAllowed(o, kOwn, 7022, kAllowed);
    bool want = !present;
    if (present) {
        for (const std::string& a : kAllowed) want = want || origin == a;
        constexpr std::string_view scheme = "http://";
        if (origin.substr(0, scheme.size()) == scheme) {
            const std::string_view rest = origin.substr(scheme.size());
            for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) want = want || nameThenPort(rest, name, true);
            for (std::string_view name : {"192.168.1.20", "studio.local"})
                want = want || nameThenPort(rest, name, false, "7022");
        }
    }
    if (got != want) fault(got ? "a foreign Origin accepted" : "an Origin that should pass refused", origin);
}

void checkTarget(std::string_view target) {
    const std::optional<web::RequestTarget> t = web::parseTarget(target);
    if (!t) return;
    const std::string_view path = target.substr(0, target.find('?'));
    if (t->kind == web::RequestTarget::page && path != "/") fault("a page that is not /", target);
    if (t->kind == web::RequestTarget::script && path != "/page.js") fault("a script that is not /page.js", target);
    if (t->kind == web::RequestTarget::write && path != "/set" && path != "/action") fault("a write that is not /set or /action", target);
    if (t->kind == web::RequestTarget::stream) {
        const std::size_t at = path.find('@');
        const std::string_view name = path.substr(1, at == std::string_view::npos ? std::string_view::npos : at - 1);
        bool known = false;
        for (std::string_view n : {"raw", "float", "hands", "wekinator", "json", "stats", "maps"}) known = known || name == n;
        if (!known) fault("a feed of an unknown name", target);
        if ((at == std::string_view::npos) != (t->maxRate == 0)) fault("a rate without '@', or '@' without one", target);
        if (t->maxRate != 0 && !(t->maxRate >= 0.1 && t->maxRate <= 10000)) fault("a rate out of range", target);
        if (name == "stats" && t->maxRate != 0) fault("a rate on the stats feed", target);
    }
}

void checkJson(const std::uint8_t* data, std::size_t size) {
    tap::Sample s{};
    for (std::size_t k = 0; k < tap::kValues; ++k) {
        std::memcpy(&s.bits[k], data + 4 * k, 4);
        s.isInt[k] = (data[208 + k % 7] >> (k / 7 % 8) & 1) != 0;
    }
    (void)size;
    const std::string text = web::sampleJson(s, 1700000000123456789);
    int depth = 0;
    for (char c : text) {
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (depth < 0) fault("a bracket closed that was not open", text);
    }
    if (depth != 0 || text.front() != '{' || text.back() != '}') fault("brackets left open", text);
    if (text.find("nan") != std::string::npos || text.find("inf") != std::string::npos) fault("NaN or infinity", text);
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        i += n;
    }
    return true;
}

void checkMaps(const std::uint8_t* data, std::size_t size) {
    map::MapReport r;
    std::memcpy(&r.value[0], data, 4);
    std::memcpy(&r.source[0], data + 4, 4);
    const std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
    std::string_view fields[7];
    std::size_t at = 0;
    for (std::string_view& f : fields) {
        const std::size_t end = std::min(rest.find('\n', at), rest.size());
        f = at <= rest.size() ? rest.substr(at, end - at) : std::string_view();
        at = end + 1;
    }
    auto d = std::make_shared<map::MapDescription>();
    d->name = std::string(fields[0]);
    d->outputs.push_back({std::string(fields[1]), std::string(fields[2]), {"scale", "smooth"}, false, {}, {}});
    d->destinations.emplace_back(fields[3]);
    d->midi.push_back({std::string(fields[4]), "jack", ""});
    d->midiMessages.push_back({std::string(fields[5]), std::string(fields[1]), 16, 0, std::string(fields[0])});
    r.description = d;
    r.outputs = r.destinations = 1;
    r.midiPorts = r.midiMessages = 1;
    r.midiValue[0] = static_cast<std::int16_t>(data[0] | data[1] << 8);
    // The output copies its state whole or cut between characters, ending with a zero.
    if (!fields[6].empty() && fields[6].size() < sizeof r.midi[0].state)
        std::memcpy(r.midi[0].state, fields[6].data(), fields[6].size());
    web::MapText m;
    m.describe(d);
    std::string text = web::mapsJsonStart(1700000000123456789);
    m.append(text, r);
    text += web::mapsJsonEnd();
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (static_cast<unsigned char>(c) < 0x20) fault("a control byte in a string", text);
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (depth < 0) fault("a bracket closed that was not open", text);
    }
    if (inString || depth != 0) fault("a string or bracket left open", text);
    bool namesValid = true;
    for (const std::string_view& f : fields) namesValid = namesValid && validUtf8(f);
    if (namesValid && !validUtf8(text)) fault("UTF-8 names cut inside a character", text);
    // The numbers: the output's value and its source's, the MIDI message's
    // value, each JSON's or null.
    for (const char* key : {"\"value\":", "\"source_value\":"}) {
        int seen = 0;
        for (std::size_t found = text.find(key); found != std::string::npos; found = text.find(key, found + 1)) {
            ++seen;
            const char next = text[found + std::strlen(key)];
            if (!(next == '-' || (next >= '0' && next <= '9') || text.compare(found + std::strlen(key), 4, "null") == 0))
                fault("a value that is no JSON number", text);
        }
        if (seen < (key[1] == 'v' ? 2 : 1)) fault("a value left out", text);
    }
}

void checkWrite(std::string_view body) {
    web::SetBody set;
    std::string why;
    if (web::parseSetBody(body, set, why)) {
        if (set.map.empty() || set.rule.empty() || set.key.empty() || set.version.empty() || set.values.empty())
            fault("a /set body taken without all it needs", body);
        for (double x : set.values)
            if (!std::isfinite(x)) fault("a /set body taken with a number that is not finite", body);
    } else if (why.empty()) {
        fault("a /set body refused without a reason", body);
    }
    web::ActionBody action;
    if (web::parseActionBody(body, action, why) && (action.action.empty() || action.hands > 3))
        fault("an /action body taken without its action", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] == 'J') {
        if (size >= 1 + 215) checkJson(data + 1, size - 1);
        return 0;
    }
    if (data[0] == 'W') {
        checkWrite(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        return 0;
    }
    if (data[0] == 'M') {
        if (size >= 1 + 8) checkMaps(data + 1, size - 1);
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t a = input.find('\n');
    const std::size_t b = a == std::string_view::npos ? a : input.find('\n', a + 1);
    const std::string_view host = input.substr(0, a);
    const std::string_view origin = a == std::string_view::npos ? std::string_view() : input.substr(a + 1, b - a - 1);
    const std::string_view target = b == std::string_view::npos ? std::string_view() : input.substr(b + 1);
    checkHost(host);
    checkOrigin(origin, origin != "-");
    checkTarget(target);
    const std::string shown = serve::printable(input);
    for (char c : shown)
        if (c < 0x20 || c > 0x7e) fault("an unprintable byte in a log line", input);
    return 0;
}
