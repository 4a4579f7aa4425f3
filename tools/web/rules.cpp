/*
 * Decides from text alone what a request asks for and whether a write may be taken. parseTarget
 * sorts the request's target into page, script, feed or write, and bearerMatches holds a write's
 * header against the token. A write's body goes through BodyReader into a flat list of fields,
 * which parseSetBody and parseActionBody check for unknown names, wrong kinds and missing values.
 * The functions share no state; the body parsers return false with the reason in `why`.
 */
#include "web/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <cmath>
#include <cstdlib>

#include "common/rate_cap.hpp"

namespace web {
namespace {

constexpr std::size_t kMaxTarget = 256;

}  // namespace

std::optional<RequestTarget> parseTarget(std::string_view target) {
    if (target.empty() || target.size() > kMaxTarget || target[0] != '/') return std::nullopt;
    const std::size_t query = target.find('?');
    std::string_view path = target.substr(0, query);
    RequestTarget t;
    if (path == "/") return t;
    if (path == "/page.js") {
        t.kind = RequestTarget::script;
        return t;
    }
    if (path == "/set" || path == "/action") {
        t.kind = RequestTarget::write;
        t.writes = path == "/set" ? RequestTarget::Write::set : RequestTarget::Write::action;
        return t;
    }
    t.kind = RequestTarget::stream;
    path.remove_prefix(1);
    const std::size_t at = path.find('@');
    const std::string_view name = path.substr(0, at);
    if (at != std::string_view::npos) {
        const std::string_view rate = path.substr(at + 1);
        // Digits and dots alone reach parseRate: "/json@60" goes on, while a sign, an exponent
        // ("/json@6e1") or a word such as "inf" ends here.
        for (char c : rate)
            if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
        if (!common::parseRate(std::string(rate), t.maxRate)) return std::nullopt;
    }
    if (name == "json") {
        t.feed = Feed::json;
    } else if (name == "maps") {
        t.feed = Feed::maps;
    } else if (name == "stats" && at == std::string_view::npos) {
        // The stats go out at a pace of their own, so the name means this feed only without an
        // "@".
        t.feed = Feed::stats;
    } else if (const std::optional<tap::Shape> shape = tap::shapeNamed(name)) {
        t.shape = *shape;
    } else {
        return std::nullopt;
    }
    return t;
}

std::string base64url(const unsigned char* bytes, std::size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t n = std::min<std::size_t>(3, size - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        // n bytes give n + 1 characters, six bits each from the top of the 24-bit group. One byte
        // 0xff makes the group 0xff0000 and gives 63 and 48, "_w"; 18 bytes give 24 characters.
        for (std::size_t k = 0; k <= n; ++k) out += kAlphabet[(group >> (18 - 6 * k)) & 0x3f];
    }
    return out;
}

bool bearerMatches(std::optional<std::string_view> authorization, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    // The lengths must agree before the loop, which indexes the header by the token's length. An
    // empty token matches nothing, so no write passes while none is set.
    if (!authorization || token.empty() || authorization->size() != scheme.size() + token.size()) return false;
    if (!serve::sameLetters(authorization->substr(0, scheme.size()), scheme)) return false;
    unsigned char differ = 0;
    // Differences are gathered, not returned at the first one, so the time taken does not tell how
    // many characters were right.
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>((*authorization)[scheme.size() + i] ^ token[i]);
    return differ == 0;
}

namespace {

// Reads one flat object, moving i_ forward over the text and never back. It keeps a view, so the
// body must outlive it, and it serves for one body.
class BodyReader {
public:
    explicit BodyReader(std::string_view t) : t_(t) {}

    bool object(std::vector<BodyField>& fields, std::string& why) {
        if (!take('{')) return fail(why, "not a JSON object");
        if (take('}')) return end(why);
        // A comma promises another key: in {"a":1,} the next round finds '}' where a string must
        // start, and refuses.
        do {
            BodyField f;
            if (!string(f.name)) return fail(why, "a key that is not a string");
            for (const BodyField& other : fields)
                if (other.name == f.name) return fail(why, "\"" + f.name + "\" given twice");
            if (!take(':')) return fail(why, "no ':' after \"" + f.name + "\"");
            if (!value(f)) return fail(why, "\"" + f.name + "\" is not a string, a number or an array of numbers");
            fields.push_back(std::move(f));
        } while (take(','));
        if (!take('}')) return fail(why, "no '}' at the object's end");
        return end(why);
    }

private:
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool take(char c) {
        space();
        if (i_ >= t_.size() || t_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool end(std::string& why) {
        space();
        return i_ == t_.size() || fail(why, "more after the object");
    }
    static bool fail(std::string& why, std::string text) {
        why = std::move(text);
        return false;
    }
    // Escapes beyond the plain ones are not needed for a file's or a
    // rule's name in the page's own requests: refused.
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (i_ >= t_.size()) return false;
                const char e = t_[i_++];
                if (e == '"' || e == '\\' || e == '/') c = e;
                else return false;
            }
            out += c;
        }
        // The loop stopped on a quote or at the text's end; in the second case the string was not
        // closed and this fails.
        return take('"');
    }
    bool number(double& x) {
        space();
        // strchr also finds the zero that ends its own list, so a zero byte in the body has to be
        // ruled out separately.
        const std::size_t start = i_;
        while (i_ < t_.size() && std::strchr("+-0123456789.eE", t_[i_]) != nullptr && t_[i_] != '\0') ++i_;
        if (i_ == start) return false;
        const std::string text(t_.substr(start, i_ - start));
        char* end = nullptr;
        x = std::strtod(text.c_str(), &end);
        // strtod must use up the whole run: it stops after the 1 of "1-2", which is refused.
        // "1e999" overflows to infinity and is refused too.
        return end == text.c_str() + text.size() && std::isfinite(x);
    }
    bool value(BodyField& f) {
        space();
        if (i_ < t_.size() && t_[i_] == '"') return string(f.text);
        if (take('[')) {
            f.kind = BodyField::numbers_;
            if (take(']')) return true;
            do {
                double x;
                // Sixteen numbers at most: a seventeenth is read, then refused.
                if (!number(x) || f.numbers.size() == 16) return false;
                f.numbers.push_back(x);
            } while (take(','));
            return take(']');
        }
        f.kind = BodyField::number;
        double x;
        if (!number(x)) return false;
        f.numbers.push_back(x);
        return true;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

const BodyField* field(const std::vector<BodyField>& fields, std::string_view name) {
    for (const BodyField& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

bool onlyFields(const std::vector<BodyField>& fields, std::initializer_list<std::string_view> known, std::string& why) {
    for (const BodyField& f : fields)
        if (std::find(known.begin(), known.end(), f.name) == known.end()) {
            why = "no field \"" + serve::printable(f.name) + "\" in this request";
            return false;
        }
    return true;
}

// An absent field that is not needed leaves `out` as it was; one that is there must hold text,
// even when it is optional.
bool text(const std::vector<BodyField>& fields, std::string_view name, bool needed, std::string& out, std::string& why) {
    const BodyField* f = field(fields, name);
    if (f == nullptr && !needed) return true;
    if (f == nullptr || f->kind != BodyField::string || f->text.empty()) {
        why = "\"" + std::string(name) + "\" must be a string that is not empty";
        return false;
    }
    out = f->text;
    return true;
}

}  // namespace

bool parseBody(std::string_view body, std::vector<BodyField>& fields, std::string& why) {
    fields.clear();
    return BodyReader(body).object(fields, why);
}

bool parseSetBody(std::string_view body, SetBody& out, std::string& why) {
    std::vector<BodyField> fields;
    if (!parseBody(body, fields, why) || !onlyFields(fields, {"map", "rule", "key", "value", "version"}, why)) return false;
    for (const char* name : {"map", "rule", "key", "version"}) {
        // The four names differ in their first letter, which picks the member to fill.
        std::string* to = name[0] == 'm' ? &out.map : name[0] == 'r' ? &out.rule : name[0] == 'k' ? &out.key : &out.version;
        if (!text(fields, name, true, *to, why)) return false;
    }
    const BodyField* v = field(fields, "value");
    // A lone number and an array both arrive in `numbers`: 0.5 gives one element. The empty array
    // parses, and is turned away here.
    if (v == nullptr || v->kind == BodyField::string || v->numbers.empty()) {
        why = "\"value\" must be a number or an array of numbers";
        return false;
    }
    out.values = v->numbers;
    return true;
}

bool parseActionBody(std::string_view body, ActionBody& out, std::string& why) {
    std::vector<BodyField> fields;
    if (!parseBody(body, fields, why) || !onlyFields(fields, {"action", "map", "rule", "hands"}, why)) return false;
    std::string hands;
    if (!text(fields, "action", true, out.action, why) || !text(fields, "map", false, out.map, why) ||
        !text(fields, "rule", false, out.rule, why) || !text(fields, "hands", false, hands, why))
        return false;
    // One bit for each hand: left 1, right 2, both 3. Zero is an absent field or an unknown word;
    // text() lets no empty string through, so `hands` being empty tells the two apart.
    out.hands = hands == "left" ? 1u : hands == "right" ? 2u : hands == "both" ? 3u : 0u;
    if (!hands.empty() && out.hands == 0) {
        why = "\"hands\" must be left, right or both";
        return false;
    }
    return true;
}

}  // namespace web
