#include "map/toml_edit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <toml++/toml.h>

namespace map {
namespace {

// Thrown inside; editMapValue turns it into its result.
struct Refusal {
    EditError error;
    std::string message;
};

[[noreturn]] void refuse(EditError error, std::string message) { throw Refusal{error, std::move(message)}; }

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// toml++ says where a node begins as a line and a column counted in code
// points, after a byte order mark it skips; an edit needs the byte.
class Offsets {
public:
    explicit Offsets(std::string_view text) : text_(text) {
        const std::size_t first = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        starts_.push_back(first);
        for (std::size_t i = first; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    std::size_t at(const toml::source_position& p) const {
        if (p.line == 0 || p.line > starts_.size()) return text_.size();
        std::size_t i = starts_[p.line - 1];
        for (toml::source_index c = 1; c < p.column && i < text_.size(); ++c) {
            ++i;
            while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
        }
        return i;
    }

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

// ---- Where a value's text ends ---------------------------------------------
// Only the start of each node is taken from the parser: the end it gives a
// table is its header's, so the ends are found here, in the text.

std::size_t stringEnd(std::string_view t, std::size_t i) {
    const char q = t[i];
    const bool basic = q == '"';
    if (t.compare(i, 3, std::string(3, q)) == 0) {
        // A multi-line string closes at three quotes, and up to two more
        // right before them still belong to it.
        for (i += 3; i < t.size(); ++i) {
            if (basic && t[i] == '\\') {
                ++i;
                continue;
            }
            if (t[i] != q) continue;
            std::size_t run = 0;
            while (i + run < t.size() && t[i + run] == q) ++run;
            if (run >= 3) return i + std::min<std::size_t>(run, 5);
            i += run - 1;
        }
        return t.size();
    }
    for (++i; i < t.size() && t[i] != q && t[i] != '\n'; ++i)
        if (basic && t[i] == '\\') ++i;
    return std::min(i + 1, t.size());
}

// Past the bracket or brace that closes the one at `i`, stepping over
// strings and comments (an array may span lines and hold comments).
std::size_t bracketEnd(std::string_view t, std::size_t i) {
    int depth = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"' || c == '\'') {
            i = stringEnd(t, i);
            continue;
        }
        if (c == '#') {
            while (i < t.size() && t[i] != '\n') ++i;
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && --depth == 0) return i + 1;
        ++i;
    }
    return t.size();
}

bool endsToken(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
}

std::size_t valueEnd(std::string_view t, std::size_t i) {
    if (i >= t.size()) return t.size();
    if (t[i] == '"' || t[i] == '\'') return stringEnd(t, i);
    if (t[i] == '[' || t[i] == '{') return bracketEnd(t, i);
    while (i < t.size() && !endsToken(t[i])) ++i;
    return i;
}

// ---- The file and its changes ----------------------------------------------

struct Splice {
    std::size_t at, length;
    std::string with;
};

struct Doc {
    std::string_view text;
    Offsets offsets;
    std::vector<Splice> splices;

    std::size_t at(const toml::node& n) const { return offsets.at(n.source().begin); }
    std::string_view written(const toml::node& n) const {
        const std::size_t b = at(n);
        return text.substr(b, valueEnd(text, b) - b);
    }
    void replace(const toml::node& n, std::string with) {
        const std::size_t b = at(n);
        splices.push_back({b, valueEnd(text, b) - b, std::move(with)});
    }
    void insert(std::size_t at, std::string with) { splices.push_back({at, 0, std::move(with)}); }
};

// How a table's text is written: as the value of a key (an inline table,
// or any value), under a header of its own, or through dotted keys
// (`smooth.beta = 0.02`) in the text of the table around it.
enum class Form { value, header, dotted };

Form formOf(const Doc& d, const toml::node& n) {
    const std::size_t b = d.at(n);
    if (const toml::table* t = n.as_table()) {
        if (t->is_inline()) return Form::value;
        return b < d.text.size() && d.text[b] == '[' ? Form::header : Form::dotted;
    }
    // An array is a key's value, or the [[tables]] of a header.
    std::size_t i = b;
    while (i > 0 && (d.text[i - 1] == ' ' || d.text[i - 1] == '\t')) --i;
    return n.is_array() && !(i > 0 && d.text[i - 1] == '=') ? Form::header : Form::value;
}

// The value written last in `t`'s own text: dotted keys are followed, the
// tables under headers of their own are not part of it.
const toml::node* lastEntry(const Doc& d, const toml::table& t) {
    const toml::node* last = nullptr;
    for (auto&& [k, v] : t) {
        (void)k;
        const toml::node* candidate = &v;
        const Form form = formOf(d, v);
        if (form == Form::header) continue;
        if (form == Form::dotted && v.is_table()) candidate = lastEntry(d, *v.as_table());
        if (candidate != nullptr && (last == nullptr || d.at(*candidate) > d.at(*last))) last = candidate;
    }
    return last;
}

std::string fileLineEnd(std::string_view t) {
    const std::size_t n = t.find('\n');
    return n != std::string_view::npos && n > 0 && t[n - 1] == '\r' ? "\r\n" : "\n";
}

// A new line for `entry`, below the line on which the text at `anchor` (a
// value or a header) ends, indented as the line that `anchor` starts on,
// with the same line end.
void addLine(Doc& d, std::size_t anchor, const std::string& entry) {
    const std::string_view t = d.text;
    std::size_t lineStart = anchor;
    while (lineStart > 0 && t[lineStart - 1] != '\n') --lineStart;
    std::size_t indentEnd = lineStart;
    while (indentEnd < anchor && (t[indentEnd] == ' ' || t[indentEnd] == '\t')) ++indentEnd;
    const std::string indent(t.substr(lineStart, indentEnd - lineStart));
    const std::size_t newline = t.find('\n', valueEnd(t, anchor));
    if (newline == std::string_view::npos) {
        d.insert(t.size(), fileLineEnd(t) + indent + entry);
        return;
    }
    const std::string end = newline > 0 && t[newline - 1] == '\r' ? "\r\n" : "\n";
    d.insert(newline + 1, indent + entry + end);
}

// Adds `entry` ("beta = 0.02") as the last entry of table `t`; `prefix`
// names t from the table whose text it shares when t is written through
// dotted keys, and `insideInline` says whether that text is an inline
// table.
void addEntry(Doc& d, const toml::table& t, const std::string& entry, const std::string& prefix, bool insideInline) {
    const toml::node* last = lastEntry(d, t);
    switch (formOf(d, t)) {
        case Form::value: {
            if (last != nullptr) {
                d.insert(valueEnd(d.text, d.at(*last)), ", " + entry);
            } else {
                d.replace(t, "{ " + entry + " }");
            }
            return;
        }
        case Form::header:
            addLine(d, last != nullptr ? d.at(*last) : d.at(t), entry);
            return;
        case Form::dotted:
            if (last == nullptr) refuse(EditError::unreadable, "an empty dotted table");
            if (insideInline) d.insert(valueEnd(d.text, d.at(*last)), ", " + prefix + entry);
            else addLine(d, d.at(*last), prefix + entry);
            return;
    }
}

bool integral(double x) { return std::fabs(x) < 9007199254740992.0 && std::floor(x) == x; }

double numberOf(const toml::node& n, std::string_view what) {
    if (!n.is_number()) refuse(EditError::unreadable, std::string(what) + " is not written as a number");
    return n.value_or(0.0);
}

// Writes `x` over the number `n`, unless it is that number already; a
// whole number written as an integer stays one.
void setNumber(Doc& d, const toml::node& n, double x, std::string_view what) {
    if (numberOf(n, what) == x) return;
    d.replace(n, mapNumber(x, n.is_integer() && integral(x)));
}

// ---- The rule ----------------------------------------------------------------

// A MIDI rule as the view names it.
std::string midiName(const toml::table& r) {
    std::string name;
    for (const char* kind : {"cc", "cc14", "note"})
        if (const toml::node* n = r.get(kind); n != nullptr && n->is_integer())
            name = std::string(kind) + " = " + std::to_string(n->value_or(std::int64_t{0}));
    for (const char* kind : {"pitch_bend", "pressure"})
        if (r.get(kind) != nullptr) name = kind;
    std::int64_t channel = 1;
    if (const toml::node* c = r.get("channel"); c != nullptr && c->is_integer()) channel = c->value_or(std::int64_t{0});
    return name + " on channel " + std::to_string(channel);
}

// A rule answers to its `name` and, for OSC, to its address; for MIDI to
// its words in the view. Each rule counts once, whichever it answers by.
template <typename Words>
void collect(const toml::table& doc, const char* group, std::string_view rule, Words words,
             std::vector<const toml::table*>& found) {
    const toml::array* outputs = doc.get_as<toml::array>(group);
    if (outputs == nullptr) return;
    for (const toml::node& o : *outputs) {
        const toml::array* messages = o.is_table() ? o.as_table()->get_as<toml::array>("message") : nullptr;
        if (messages == nullptr) continue;
        for (const toml::node& m : *messages) {
            const toml::table* t = m.as_table();
            if (t == nullptr) continue;
            const toml::value<std::string>* name = t->get_as<std::string>("name");
            if ((name != nullptr && name->get() == rule) || words(*t) == rule) found.push_back(t);
        }
    }
}

std::string oscAddress(const toml::table& t) {
    const toml::value<std::string>* a = t.get_as<std::string>("address");
    return a != nullptr ? a->get() : std::string();
}

const toml::table& findRule(const toml::table& doc, std::string_view rule) {
    std::vector<const toml::table*> found;
    collect(doc, "output", rule, oscAddress, found);
    collect(doc, "midi", rule, midiName, found);
    if (found.empty()) refuse(EditError::unknownRule, "no rule " + inQuotes(rule) + " in this map");
    if (found.size() > 1)
        refuse(EditError::ambiguousRule, std::to_string(found.size()) + " rules answer to " + inQuotes(rule));
    return *found.front();
}

// ---- The key ---------------------------------------------------------------

struct KeyPath {
    std::string step, part;  // "smooth", "beta"; part empty for the step's own value
    std::size_t count = 1;   // how many numbers it takes
};

KeyPath keyPath(std::string_view key) {
    const std::size_t dot = key.find('.');
    KeyPath k{std::string(key.substr(0, dot)), dot == std::string_view::npos ? "" : std::string(key.substr(dot + 1))};
    const struct {
        const char* step;
        const char* part;
        std::size_t count;
    } known[] = {{"scale", "", 4},        {"clamp", "", 2},         {"curve", "", 1},
                 {"dead_zone", "", 1},    {"dead_zone", "width", 1}, {"dead_zone", "center", 1},
                 {"threshold", "", 1},    {"threshold", "on", 1},   {"threshold", "off", 1},
                 {"smooth", "min_cutoff", 1}, {"smooth", "beta", 1}, {"smooth", "d_cutoff", 1}};
    for (const auto& c : known)
        if (k.step == c.step && k.part == c.part) {
            k.count = c.count;
            return k;
        }
    refuse(EditError::unknownKey, "no key " + inQuotes(key) + " to tune in a rule");
}

std::string numberList(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + mapNumber(values[i], false);
    return out + "]";
}

// The part of a table-valued step (`smooth.beta`, `threshold.on`): set when
// written, added to that table when not.
void setPart(Doc& d, const toml::table& rule, const toml::table& step, const KeyPath& k, const std::string& part,
             double x) {
    if (const toml::node* n = step.get(part)) {
        setNumber(d, *n, x, k.step + "." + part);
        return;
    }
    addEntry(d, step, part + " = " + mapNumber(x, false), k.step + ".", formOf(d, rule) == Form::value);
}

void addStep(Doc& d, const toml::table& rule, const std::string& step, const std::string& value) {
    addEntry(d, rule, step + " = " + value, "", false);
}

void edit(Doc& d, const toml::table& rule, const KeyPath& k, const std::vector<double>& x) {
    const toml::node* v = rule.get(k.step);
    const toml::table* table = v != nullptr ? v->as_table() : nullptr;
    if (k.step == "scale" || k.step == "clamp") {
        if (v == nullptr) return addStep(d, rule, k.step, numberList(x));
        if (k.step == "clamp" && v->is_boolean()) return d.replace(*v, numberList(x));
        const toml::array* a = v->as_array();
        if (a == nullptr || a->size() != x.size())
            refuse(EditError::unreadable, k.step + " is not written as " + std::to_string(x.size()) + " numbers");
        for (std::size_t i = 0; i < x.size(); ++i) setNumber(d, *a->get(i), x[i], k.step);
        return;
    }
    if (k.step == "curve") {
        if (v == nullptr) return addStep(d, rule, k.step, mapNumber(x[0], false));
        return setNumber(d, *v, x[0], k.step);
    }
    if (k.step == "smooth") {
        if (v == nullptr) return addStep(d, rule, k.step, "{ " + k.part + " = " + mapNumber(x[0], false) + " }");
        if (v->is_boolean()) return d.replace(*v, "{ " + k.part + " = " + mapNumber(x[0], false) + " }");
        if (table == nullptr) refuse(EditError::unreadable, "smooth is neither true nor a table");
        return setPart(d, rule, *table, k, k.part, x[0]);
    }
    // dead_zone: a width, or { center, width }; threshold: a level, or { on, off }.
    const bool deadZone = k.step == "dead_zone";
    const std::string part = k.part.empty() && deadZone ? std::string("width") : k.part;
    const bool whole = deadZone ? part == "width" : part.empty();
    if (v == nullptr) {
        if (whole) return addStep(d, rule, k.step, mapNumber(x[0], false));
        const std::string n = mapNumber(x[0], false);
        return addStep(d, rule, k.step, deadZone ? "{ center = " + n + ", width = 0 }" : "{ on = " + n + ", off = " + n + " }");
    }
    if (table != nullptr) {
        if (!k.part.empty() || deadZone) return setPart(d, rule, *table, k, part, x[0]);
        setPart(d, rule, *table, k, "on", x[0]);
        return setPart(d, rule, *table, k, "off", x[0]);
    }
    if (whole) return setNumber(d, *v, x[0], k.step);
    // One number written, one part of the table form asked for: the table,
    // keeping the number as written for the other part.
    numberOf(*v, k.step);
    const std::string n = mapNumber(x[0], false);
    const std::string old(d.written(*v));
    if (deadZone) return d.replace(*v, "{ center = " + n + ", width = " + old + " }");
    d.replace(*v, part == "on" ? "{ on = " + n + ", off = " + old + " }" : "{ on = " + old + ", off = " + n + " }");
}

// What the rule holds for the key now, to check an edit by.
std::optional<std::vector<double>> readBack(const toml::table& rule, const KeyPath& k) {
    const toml::node* v = rule.get(k.step);
    if (v == nullptr) return std::nullopt;
    std::vector<double> out;
    if (const toml::array* a = v->as_array()) {
        for (const toml::node& e : *a) {
            if (!e.is_number()) return std::nullopt;
            out.push_back(e.value_or(0.0));
        }
        return out;
    }
    if (v->is_number()) {
        if (k.step == "dead_zone" && k.part == "center") return std::nullopt;
        if (k.step == "threshold" || k.step == "dead_zone" || k.step == "curve") return std::vector<double>{v->value_or(0.0)};
        return std::nullopt;
    }
    const toml::table* t = v->as_table();
    if (t == nullptr) return std::nullopt;
    std::string part = k.part.empty() && k.step == "dead_zone" ? "width" : k.part;
    if (part.empty()) {  // threshold as a table: both parts
        const toml::node* on = t->get("on");
        const toml::node* off = t->get("off");
        if (on == nullptr || off == nullptr || !on->is_number() || !off->is_number()) return std::nullopt;
        const double level = on->value_or(0.0);
        if (off->value_or(0.0) != level) return std::nullopt;
        return std::vector<double>{level};
    }
    const toml::node* n = t->get(part);
    if (n == nullptr || !n->is_number()) return std::nullopt;
    return std::vector<double>{n->value_or(0.0)};
}

// The texts of the numbers that give the key its value now.
std::vector<std::string> written(const Doc& d, const toml::table& rule, const KeyPath& k) {
    const toml::node* v = rule.get(k.step);
    if (v == nullptr) return {};
    std::vector<std::string> out;
    if (const toml::array* a = v->as_array()) {
        for (const toml::node& e : *a) out.emplace_back(d.written(e));
        return out;
    }
    const toml::table* t = v->as_table();
    if (t == nullptr) {
        const bool asNumber = v->is_number() && !(k.step == "dead_zone" && k.part == "center") && k.step != "smooth";
        if (asNumber) out.emplace_back(d.written(*v));
        return out;
    }
    const std::string part = k.part.empty() && k.step == "dead_zone" ? "width" : k.part;
    if (part.empty()) {  // threshold as a table, asked for as one level
        const toml::node* on = t->get("on");
        const toml::node* off = t->get("off");
        if (on != nullptr && off != nullptr && on->is_number() && off->is_number() &&
            on->value_or(0.0) == off->value_or(0.0))
            out.emplace_back(d.written(*on));
        return out;
    }
    if (const toml::node* n = t->get(part); n != nullptr && n->is_number()) out.emplace_back(d.written(*n));
    return out;
}

toml::table parse(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::string what(e.description());
        std::replace(what.begin(), what.end(), '\n', ' ');
        refuse(EditError::unreadable, std::to_string(e.source().begin.line) + ":" +
                                          std::to_string(e.source().begin.column) + ": " + what);
    }
}

}  // namespace

std::string mapNumber(double x, bool integer) {
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, x);
    std::string text(buffer, r.ptr);
    // A plain run of digits is a TOML integer: where the number is not to
    // be one, or is too large for one, the ".0" keeps it a float.
    if (text.find_first_not_of("-0123456789") == std::string::npos && (!integer || !integral(x))) text += ".0";
    return text;
}

double typedNumber(double x, double span) {
    if (!std::isfinite(x) || !std::isfinite(span) || !(span > 0)) return x;
    int exponent = static_cast<int>(std::floor(std::log10(span))) - 4;
    if (x != 0) exponent = std::max(exponent, static_cast<int>(std::floor(std::log10(std::fabs(x)))) - 6);
    // Divided by an exact power of ten (up to 1e22), the nearest double to
    // the decimal, whose shortest text is that decimal.
    if (exponent >= 0) {
        if (exponent > 22) return x;
        const double step = std::pow(10.0, exponent);
        return std::round(x / step) * step;
    }
    if (exponent < -22) return x;
    const double scale = std::pow(10.0, -exponent);
    return std::round(x * scale) / scale;
}

std::string contentVersion(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    return out;
}

WrittenNumbers writtenNumbers(std::string_view text, std::string_view rule, std::string_view key) {
    return writtenNumbers(text, {{std::string(rule), std::string(key)}}).front();
}

std::vector<WrittenNumbers> writtenNumbers(std::string_view text,
                                           const std::vector<std::pair<std::string, std::string>>& asked) {
    std::vector<WrittenNumbers> results(asked.size());
    std::optional<toml::table> doc;
    try {
        doc = parse(text);
    } catch (const Refusal& r) {
        for (WrittenNumbers& w : results) {
            w.error = r.error;
            w.message = r.message;
        }
        return results;
    }
    const Doc d{text, Offsets(text), {}};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        try {
            const KeyPath k = keyPath(asked[i].second);
            results[i].numbers = written(d, findRule(*doc, asked[i].first), k);
        } catch (const Refusal& r) {
            results[i].error = r.error;
            results[i].message = r.message;
        }
    }
    return results;
}

EditResult editMapValue(std::string_view text, std::string_view rule, std::string_view key,
                        const std::vector<double>& values) {
    EditResult result;
    try {
        const KeyPath k = keyPath(key);
        if (values.size() != k.count)
            refuse(EditError::badValue, std::string(key) + " takes " +
                                            (k.count == 1 ? std::string("a number") : std::to_string(k.count) + " numbers"));
        for (double x : values)
            if (!std::isfinite(x)) refuse(EditError::badValue, std::string(key) + " must be a finite number");
        const toml::table doc = parse(text);
        Doc d{text, Offsets(text), {}};
        edit(d, findRule(doc, rule), k, values);
        std::sort(d.splices.begin(), d.splices.end(), [](const Splice& a, const Splice& b) { return a.at > b.at; });
        std::string out(text);
        for (const Splice& s : d.splices) out.replace(s.at, s.length, s.with);
        // The edit is read back as the reader will: a change that did not
        // land where it was meant is never written.
        try {
            const toml::table again = parse(out);
            if (readBack(findRule(again, rule), k) != values) throw Refusal{};
        } catch (const Refusal&) {
            refuse(EditError::notInPlace, "the change to " + std::string(key) + " did not read back; the file is left as it is");
        }
        result.text = std::move(out);
    } catch (const Refusal& r) {
        result.error = r.error;
        result.message = r.message;
    }
    return result;
}

}  // namespace map
