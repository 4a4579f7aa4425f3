/*
 * Turns the text of a TOML map file into a Mapping, or into one line that says where the text is
 * refused and why. readMap parses the text and hands each table to a reader, which refuses unknown
 * keys before it fills a plain struct with the values. The transform keys of a rule become steps
 * in the order the file writes them, since a later step works on what an earlier one gives. A
 * reader that meets a problem throws, and readMap catches it, so the first problem ends the
 * reading and no half-read map comes out. Checks that compare several rules or outputs run after
 * those have been read.
 */
#include "map/map_file.hpp"

#include <algorithm>
#include <cmath>

#include "common/endpoint.hpp"
#include "common/rate_cap.hpp"

// toml++ only where a map file is read (here) or edited (toml_edit.cpp):
// it is large, and nothing else needs it.
#include <toml++/toml.h>

namespace map {
namespace {

// Thrown inside the reader; readMap turns it into the line to show.
struct MapError {
    // Position and text are copies, not references into the document: unwinding destroys the
    // parsed document before readMap's handler reads them.
    toml::source_position where;
    std::string what;
};

// For a wrong or missing value: the line shown points at the value, or at the table that lacks a
// key. Throwing spares the readers a failure result to pass up, and code after a call can rely on
// the condition that was checked.
[[noreturn]] void fail(const toml::node& at, std::string what) { throw MapError{at.source().begin, std::move(what)}; }
// For a key that should not be there: the line shown points at the key itself and not at its
// value.
[[noreturn]] void fail(const toml::key& at, std::string what) { throw MapError{at.source().begin, std::move(what)}; }

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Adds a suggestion only when closestName finds a name near enough; its empty string means that
// there is none.
std::string unknown(const char* what, std::string_view name, const std::vector<std::string>& known) {
    std::string text = "unknown " + std::string(what) + " " + inQuotes(name);
    const std::string suggestion = closestName(name, known);
    if (!suggestion.empty()) text += "; did you mean " + inQuotes(suggestion) + "?";
    return text;
}

// Each table reader calls this before it looks up its keys, since a lookup by name would pass over
// a misspelt optional key in silence. With several unknown keys, the one reported is the first
// that the table yields, which need not be the first in the file. `where` is the phrase for the
// message, such as "key of smooth".
void onlyKeys(const toml::table& t, const std::vector<std::string>& known, const char* where) {
    for (auto&& [k, v] : t) {
        (void)v;
        if (std::find(known.begin(), known.end(), k.str()) == known.end())
            fail(k, unknown(where, k.str(), known));
    }
}

// Takes whole numbers too, so rate = 60 and rate = 60.0 read alike. TOML can also write inf and
// nan; they are refused here, so that the range checks of the callers compare finite values.
double number(const toml::node& n, const char* what) {
    if (!n.is_number()) fail(n, std::string(what) + " must be a number");
    const double x = *n.value<double>();
    if (!std::isfinite(x)) fail(n, std::string(what) + " must be a finite number");
    return x;
}

std::string text(const toml::node& n, const char* what) {
    if (!n.is_string()) fail(n, std::string(what) + " must be a string in quotes");
    return *n.value<std::string>();
}

bool flag(const toml::node& n, const char* what) {
    if (!n.is_boolean()) fail(n, std::string(what) + " must be true or false");
    return *n.value<bool>();
}

// Characters an OSC address may hold: printable ASCII without the ones
// OSC reserves for patterns, and no space.
bool validAddress(std::string_view a) {
    // A lone "/" is too short to name anything.
    if (a.size() < 2 || a[0] != '/' || a.size() > kMaxAddressLength) return false;
    for (char c : a) {
        // A byte above 0x7F fails whether char is signed or not: as a negative value it is below
        // the space, as a positive one it is above '~'.
        if (c <= ' ' || c > '~') return false;
        if (std::string_view("#*,?[]{}").find(c) != std::string_view::npos) return false;
    }
    // No empty part: "/left/" and "/left//x" are both refused.
    return a.back() != '/' && a.find("//") == std::string_view::npos;
}

// These lists are built at program start, so readMap must not be called from the initializer of a
// global in another source file, which could run before them.
const std::vector<std::string> kTopKeys = {"name", "output", "midi", "recenter"};
const std::vector<std::string> kRecenterKeys = {"left", "right", "hold"};
const std::vector<std::string> kOutputKeys = {"to", "rate", "bundle", "message"};
// A new key needs an entry here and a branch in readRule or readStep. With the entry alone it
// would be accepted and then do nothing, because readRule drops the false that readStep returns
// for a key it does not know.
const std::vector<std::string> kRuleKeys = {"address", "from",      "type",  "send",      "on",
                                            "scale",   "clamp",     "curve", "dead_zone", "threshold",
                                            "smooth",  "bounds",    "name",  "mute"};
const std::vector<std::string> kSmoothKeys = {"min_cutoff", "beta", "d_cutoff"};
const std::vector<std::string> kThresholdKeys = {"on", "off"};
const std::vector<std::string> kDeadZoneKeys = {"center", "width"};
const std::vector<std::string> kTypes = {"float", "int"};
const std::vector<std::string> kSends = {"always", "change"};
const std::vector<std::string> kEvents = {"press", "release"};
const std::vector<std::string> kBounds = {"clamp", "fold", "wrap", "drop"};

// What it returns is one of `allowed`, so a caller may test for one value and take the other for
// granted. For type = "flot" the message reads: type must be "float" or "int", not "flot"; did you
// mean "float"?
std::string choice(const toml::node& n, const char* what, const std::vector<std::string>& allowed) {
    const std::string s = text(n, what);
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) {
        std::string list;
        for (const std::string& a : allowed) list += (list.empty() ? "" : " or ") + inQuotes(a);
        std::string message = std::string(what) + " must be " + list + ", not " + inQuotes(s);
        const std::string suggestion = closestName(s, allowed);
        if (!suggestion.empty()) message += "; did you mean " + inQuotes(suggestion) + "?";
        fail(n, message);
    }
    return s;
}

// Checks each element as well as the count, so callers take the elements by index without testing
// them again. The reference points into the parsed document and is good only as long as that
// lives.
const toml::array& numbers(const toml::node& n, const char* what, std::size_t count, const char* form) {
    const toml::array* a = n.as_array();
    if (a == nullptr || a->size() != count) fail(n, std::string(what) + " must be " + form);
    for (const toml::node& e : *a) number(e, what);
    return *a;
}

// smooth = true keeps the parameters a new Step has; a table replaces those it names and leaves
// the others as they are.
Step smoothStep(const toml::node& n) {
    Step s;
    s.kind = Step::Kind::smooth;
    if (n.is_boolean()) {
        // Refused rather than read as no smoothing, so that one way remains to say that a rule has
        // none.
        if (!flag(n, "smooth")) fail(n, "smooth = false: leave the key out instead");
        return s;
    }
    const toml::table* t = n.as_table();
    if (t == nullptr) fail(n, "smooth must be true or { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }");
    onlyKeys(*t, kSmoothKeys, "key of smooth");
    if (const toml::node* v = t->get("min_cutoff")) s.smooth.minCutoff = number(*v, "min_cutoff");
    if (const toml::node* v = t->get("beta")) s.smooth.beta = number(*v, "beta");
    if (const toml::node* v = t->get("d_cutoff")) s.smooth.dCutoff = number(*v, "d_cutoff");
    // These three checks also see the values the table left out, and they point at the key without
    // testing that it is there. The defaults in Step must therefore pass them: a default cutoff of
    // 0 would dereference null here.
    if (s.smooth.minCutoff <= 0) fail(*t->get("min_cutoff"), "min_cutoff must be above 0 (Hz)");
    if (s.smooth.dCutoff <= 0) fail(*t->get("d_cutoff"), "d_cutoff must be above 0 (Hz)");
    if (s.smooth.beta < 0) fail(*t->get("beta"), "beta must be 0 or more");
    return s;
}

Step thresholdStep(const toml::node& n) {
    Step s;
    s.kind = Step::Kind::threshold;
    if (n.is_number()) {
        // A single number serves as both levels, so there is no gap between on and off: threshold
        // = 0.5 gives a = {0.5, 0.5}, while { on = 0.6, off = 0.4 } gives {0.6, 0.4}.
        s.a[0] = s.a[1] = number(n, "threshold");
        return s;
    }
    const toml::table* t = n.as_table();
    if (t == nullptr) fail(n, "threshold must be a number or { on = 0.6, off = 0.4 }");
    onlyKeys(*t, kThresholdKeys, "key of threshold");
    const toml::node* on = t->get("on");
    const toml::node* off = t->get("off");
    if (on == nullptr || off == nullptr) fail(n, "threshold needs both on and off: { on = 0.6, off = 0.4 }");
    s.a[0] = number(*on, "on");
    s.a[1] = number(*off, "off");
    // Equal levels pass, as the short form produces them too. The reader keeps off at or below on,
    // for the code that runs the step.
    if (s.a[1] > s.a[0]) fail(*off, "threshold's off must not be above its on");
    return s;
}

// The centre goes into a[0] and the width into a[1]. The short form dead_zone = 8 sets only the
// width, so the centre stays what a new Step has, just as when a table leaves center out.
Step deadZoneStep(const toml::node& n) {
    Step s;
    s.kind = Step::Kind::deadZone;
    if (n.is_number()) {
        s.a[1] = number(n, "dead_zone");
    } else {
        const toml::table* t = n.as_table();
        if (t == nullptr) fail(n, "dead_zone must be a width or { center = 128, width = 8 }");
        onlyKeys(*t, kDeadZoneKeys, "key of dead_zone");
        if (const toml::node* v = t->get("center")) s.a[0] = number(*v, "center");
        const toml::node* w = t->get("width");
        if (w == nullptr) fail(n, "dead_zone needs a width");
        s.a[1] = number(*w, "width");
    }
    // Checked after both forms have been read, so that a negative width is refused however it was
    // written. A width of 0 passes.
    if (s.a[1] < 0) fail(n, "dead_zone's width must be 0 or more");
    return s;
}

// The rule's keys in the order the file gives them: the steps run in
// that order. (A TOML table keeps no order of its own.)
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& t) {
    // The pairs point into `t`, which must outlive the list and stay unchanged while it is used.
    std::vector<std::pair<const toml::key*, const toml::node*>> keys;
    for (auto&& [k, v] : t) keys.emplace_back(&k, &v);
    // The column matters for inline tables, whose keys share a line: in { from = "left.trigger",
    // curve = 2, scale = [0, 255, 1, 127] } it puts curve before scale. Two keys cannot start at
    // the same place, so the order is complete.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const toml::source_position& x = a.first->source().begin;
        const toml::source_position& y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return keys;
}

// The range a scale's output gives, for a clamp = true after it.
struct Range {
    // Kept as written, not sorted: scale = [0, 1, 127, 0] gives low = 127 and high = 0. `known`
    // tells a range of 0 to 0 from no scale so far.
    double low = 0, high = 0;
    bool known = false;
};

// One transform key of a rule, in the file's order; false for a key that
// is not a transform.
bool readStep(const std::string& key, const toml::node* v, std::vector<Step>& steps, Range& range) {
    // scale = [0, 255, 1, 127] becomes a = {0, 255, 1, 127} and leaves the range 1 to 127 for a
    // clamp or bounds further down. An input range that runs backwards, such as 255 to 0, passes;
    // only equal ends are refused.
    if (key == "scale") {
        const toml::array& a = numbers(*v, "scale", 4, "[from low, from high, to low, to high]");
        Step s;
        s.kind = Step::Kind::scale;
        for (std::size_t i = 0; i < 4; ++i) s.a[i] = *a[i].value<double>();
        if (s.a[0] == s.a[1]) fail(*v, "scale's input range is empty: from low and from high are equal");
        // With two scales in a rule the later one replaces the range, so a clamp = true uses the
        // nearest scale above it. Steps in between, such as a curve, leave the range as it is.
        range = {s.a[2], s.a[3], true};
        steps.push_back(s);
    } else if (key == "clamp") {
        Step s;
        s.kind = Step::Kind::clamp;
        if (v->is_boolean()) {
            // clamp = false adds no step but still counts as a transform key that was read.
            if (!flag(*v, "clamp")) return true;
            if (!range.known) fail(*v, "clamp = true holds the value in a scale's output range: put it after "
                                       "a scale, or give the range: clamp = [0, 1]");
            // The range is copied into the step now, so a scale further down does not change it.
            s.a[0] = range.low;
            s.a[1] = range.high;
        } else {
            const toml::array& a = numbers(*v, "clamp", 2, "true or [low, high]");
            s.a[0] = *a[0].value<double>();
            s.a[1] = *a[1].value<double>();
        }
        steps.push_back(s);
    } else if (key == "bounds") {
        const std::string mode = choice(*v, "bounds", kBounds);
        // Unlike clamp, bounds has no form that states its own range, so a scale above it is
        // required in every mode.
        if (!range.known)
            fail(*v, "bounds = " + inQuotes(mode) + " keeps the value in a scale's output range: put it after a scale");
        Step s;
        // choice has admitted only four modes, so the last branch can be nothing but "drop".
        // bounds = "clamp" makes the same step as clamp = true.
        s.kind = mode == "clamp" ? Step::Kind::clamp
                 : mode == "fold" ? Step::Kind::fold
                 : mode == "wrap" ? Step::Kind::wrap
                                  : Step::Kind::drop;
        s.a[0] = range.low;
        s.a[1] = range.high;
        steps.push_back(s);
    } else if (key == "curve") {
        Step s;
        s.kind = Step::Kind::curve;
        s.a[0] = number(*v, "curve");
        if (s.a[0] <= 0) fail(*v, "curve is an exponent above 0 (1: straight, 2: slow start, 0.5: fast start)");
        steps.push_back(s);
    } else if (key == "dead_zone") {
        steps.push_back(deadZoneStep(*v));
    } else if (key == "threshold") {
        steps.push_back(thresholdStep(*v));
    } else if (key == "smooth") {
        steps.push_back(smoothStep(*v));
    } else {
        // Not an error: callers pass every key of a table through here, and onlyKeys has already
        // refused those that no one knows.
        return false;
    }
    return true;
}

// A rule's name, for the actions that pick one rule out (solo, mute).
std::string ruleName(const toml::node& n) {
    const std::string name = text(n, "name");
    // The size is counted in bytes. A name has to fit the fixed buffer of an Action together with
    // its NUL, or no action could pick the rule out.
    if (name.empty() || name.size() > kMaxRuleName) fail(n, "name must be 1 to 63 characters");
    for (char c : name)
        if (c < ' ' || c == 0x7F) fail(n, "name must be printable: no control characters");
    return name;
}

Rule readRule(const toml::table& t) {
    // From here on each key is one that a rule may have, which is why the loop below needs no
    // branch for an unknown one.
    onlyKeys(t, kRuleKeys, "key");
    Rule r;
    r.place = {static_cast<int>(t.source().begin.line), static_cast<int>(t.source().begin.column)};
    const toml::node* address = t.get("address");
    if (address == nullptr) fail(t, "a message needs an address, such as address = \"/left/x\"");
    r.address = text(*address, "address");
    if (!validAddress(r.address))
        fail(*address, "address " + inQuotes(r.address) + " is not an OSC address: a '/' then parts of printable "
                       "characters without spaces or # * , ? [ ] { }, at most 255 in all");
    const toml::node* from = t.get("from");
    if (from == nullptr) fail(t, "a message needs a source, such as from = \"left.position.x\"");
    const std::string source = text(*from, "from");
    const std::optional<SourceId> id = sourceNamed(source);
    if (!id) fail(*from, unknown("source", source, sourceNames()));
    r.from = *id;
    // Lives for one rule only, so clamp = true cannot pick up the scale of the rule before it.
    Range range;
    // The order matters for the transforms alone; type, send, on, name and mute may stand anywhere
    // among them. Their fields keep the defaults of Rule when the key is absent.
    for (const auto& [k, v] : inFileOrder(t)) {
        const std::string key(k->str());
        if (key == "type") {
            r.asInt = choice(*v, "type", kTypes) == "int";
        } else if (key == "send") {
            r.send = choice(*v, "send", kSends) == "change" ? Rule::Send::change : Rule::Send::always;
        } else if (key == "on") {
            r.on = choice(*v, "on", kEvents) == "press" ? Rule::On::press : Rule::On::release;
        } else if (key == "name") {
            r.name = ruleName(*v);
        } else if (key == "mute") {
            r.mute = flag(*v, "mute");
        } else {
            // address and from arrive here as well; readStep returns false for them and adds
            // nothing, as both were read above.
            readStep(key, v, r.steps, range);
        }
    }
    return r;
}

// Accepts one destination or a list, and brings both to a list of nodes so that the checks and
// messages below are the same for either.
void readDestinations(const toml::node& n, OscOutput& o) {
    std::vector<const toml::node*> items;
    if (const toml::array* a = n.as_array()) {
        for (const toml::node& e : *a) items.push_back(&e);
        if (items.empty()) fail(n, "to needs at least one destination");
    } else {
        items.push_back(&n);
    }
    if (items.size() > kMaxDestinationsPerOutput)
        fail(n, "at most " + std::to_string(kMaxDestinationsPerOutput) + " destinations in one output");
    for (const toml::node* e : items) {
        // Each destination has its own allocation, so its address stays the same when the list
        // grows or the output is moved.
        auto d = std::make_unique<OscDestination>();
        if (e->is_integer()) d->text = std::to_string(*e->value<std::int64_t>());
        else d->text = text(*e, "to");
        std::string error;
        if (!common::parseEndpoint(d->text, "127.0.0.1", d->host, d->port, error)) fail(*e, "to " + error);
        d->place = {static_cast<int>(e->source().begin.line), static_cast<int>(e->source().begin.column)};
        o.to.push_back(std::move(d));
    }
}

OscOutput readOutput(const toml::table& t) {
    onlyKeys(t, kOutputKeys, "key of [[output]]");
    OscOutput o;
    o.place = {static_cast<int>(t.source().begin.line), static_cast<int>(t.source().begin.column)};
    const toml::node* to = t.get("to");
    if (to == nullptr) fail(t, "an [[output]] needs to = \"[HOST:]PORT\"");
    readDestinations(*to, o);
    // Optional keys are looked up one by one; a missing one leaves the default of OscOutput in
    // place.
    if (const toml::node* rate = t.get("rate")) {
        o.rate = number(*rate, "rate");
        if (!common::rateInBounds(o.rate)) fail(*rate, std::string("rate must be ") + common::kRateBounds);
    }
    if (const toml::node* bundle = t.get("bundle")) o.bundle = flag(*bundle, "bundle");
    const toml::node* messages = t.get("message");
    if (messages == nullptr) fail(t, "an [[output]] needs at least one [[output.message]]");
    const toml::array* list = messages->as_array();
    if (list == nullptr) fail(*messages, "message must be a list of tables: [[output.message]]");
    // Bounds this one list before its rules are read; checkLimits later bounds the sum over all
    // outputs.
    if (list->size() > kMaxRules) fail(*messages, "at most " + std::to_string(kMaxRules) + " messages in a map");
    for (const toml::node& m : *list) {
        const toml::table* rule = m.as_table();
        if (rule == nullptr) fail(m, "each message must be a table: [[output.message]]");
        o.rules.push_back(readRule(*rule));
    }
    return o;
}


// [[midi]] tables and their [[midi.message]] rules.
const std::vector<std::string> kMidiKeys = {"port", "api", "connect", "message"};
// The keys that decide what a MIDI rule sends; a rule has exactly one. A new one that takes a
// number must also join the condition and the choice of kind in readMidiRule, and kMidiRuleKeys.
// Left out of that condition, it would be read as a true or false key and end up as pressure.
const std::vector<std::string> kMidiKinds = {"cc", "cc14", "pitch_bend", "note", "pressure", "nrpn", "rpn"};
const std::vector<std::string> kMidiRuleKeys = {"cc",    "cc14",  "pitch_bend", "note",      "pressure",
                                                "channel", "from", "velocity",  "rate",      "scale",
                                                "clamp", "curve", "dead_zone",  "threshold", "smooth",
                                                "nrpn",  "rpn",   "bounds",     "name",      "mute"};
const std::vector<std::string> kVelocityKeys = {"from", "scale", "clamp", "curve", "dead_zone", "threshold", "smooth"};
const std::vector<std::string> kMidiApis = {"alsa", "jack"};

int integer(const toml::node& n, const char* what) {
    if (!n.is_integer()) fail(n, std::string(what) + " must be a whole number");
    // Far outside every MIDI range, and still an int: the checks name it.
    const std::int64_t x = *n.value<std::int64_t>();
    // The value is held to a million either way before the cast, because a cast alone could turn a
    // wild number into a plausible one: 4294967297 would typically become 1, but here becomes
    // 1000000.
    return static_cast<int>(std::max<std::int64_t>(-1000000, std::min<std::int64_t>(1000000, x)));
}

SourceId source(const toml::node& n) {
    const std::string name = text(n, "from");
    const std::optional<SourceId> id = sourceNamed(name);
    if (!id) fail(n, unknown("source", name, sourceNames()));
    return *id;
}

// A note's velocity: a number, a source's name (its value as it is), or a
// source with steps of its own: { from = "left.trigger", scale = [0, 255, 1, 127] }.
void readVelocity(const toml::node& n, MidiRule& r) {
    // Only a whole number is a fixed velocity; 64.5 is neither that, nor a name, nor a table, and
    // falls through to the message below. The range is not checked at this point: the value goes
    // into the spec that readMidiOutput gives to midi::validate.
    if (n.is_integer()) {
        r.spec.velocity = integer(n, "velocity");
        return;
    }
    // Both remaining forms take the velocity from a source. For a plain name velocitySteps stays
    // empty, so the source's value is used as it is.
    r.spec.velocityFromSource = true;
    if (n.is_string()) {
        r.velocityFrom = source(n);
        return;
    }
    const toml::table* t = n.as_table();
    if (t == nullptr)
        fail(n, "velocity must be 1 to 127, a source such as \"left.trigger\", or "
                "{ from = \"left.trigger\", scale = [0, 255, 1, 127] }");
    onlyKeys(*t, kVelocityKeys, "key of velocity");
    const toml::node* from = t->get("from");
    if (from == nullptr) fail(n, "velocity needs a source: { from = \"left.trigger\", scale = [0, 255, 1, 127] }");
    r.velocityFrom = source(*from);
    Range range;
    // These steps have a range of their own, apart from the rule's: a clamp = true here needs a
    // scale inside the velocity table. The from key passes through without adding a step.
    for (const auto& [k, v] : inFileOrder(*t)) readStep(std::string(k->str()), v, r.velocitySteps, range);
}

// Finds the kind of message first, because the checks on velocity and rate depend on it and the
// later messages name the rule by it. The transforms come last and go through readStep, as for an
// OSC rule.
MidiRule readMidiRule(const toml::table& t) {
    onlyKeys(t, kMidiRuleKeys, "key of [[midi.message]]");
    MidiRule r;
    r.line = static_cast<int>(t.source().begin.line);
    r.column = static_cast<int>(t.source().begin.column);
    const toml::key* kind = nullptr;
    // In file order, so that with two kinds in one rule the error points at the second one and
    // names the first.
    for (const auto& [k, v] : inFileOrder(t)) {
        const std::string key(k->str());
        if (std::find(kMidiKinds.begin(), kMidiKinds.end(), key) == kMidiKinds.end()) continue;
        if (kind != nullptr)
            fail(*k, "one message per rule: " + std::string(kind->str()) + " and " + key +
                         " here; write a [[midi.message]] for each");
        kind = k;
        if (key == "cc" || key == "cc14" || key == "note" || key == "nrpn" || key == "rpn") {
            r.spec.number = integer(*v, key.c_str());
            r.spec.kind = key == "cc"     ? midi::Kind::control
                          : key == "cc14" ? midi::Kind::control14
                          : key == "nrpn" ? midi::Kind::nrpn
                          : key == "rpn"  ? midi::Kind::rpn
                                          : midi::Kind::note;
            // A short name for the rule in messages; with the channel added below, cc = 7 and
            // channel = 2 read "cc = 7 on channel 2".
            r.text = key + " = " + std::to_string(r.spec.number);
        } else {
            // pitch_bend and pressure have no number to give, so they are written as true. False
            // is refused, as it would leave a rule that sends nothing.
            if (!flag(*v, key.c_str())) fail(*v, key + " = false: leave the rule out instead");
            r.spec.kind = key == "pitch_bend" ? midi::Kind::pitchBend : midi::Kind::pressure;
            r.text = key;
        }
    }
    if (kind == nullptr)
        fail(t, "a MIDI message needs one of cc = N, cc14 = N (14 bits: N and N + 32), pitch_bend = true, "
                "note = N, pressure = true, nrpn = N or rpn = N");
    const bool note = r.spec.kind == midi::Kind::note;
    if (const toml::node* channel = t.get("channel")) r.spec.channel = integer(*channel, "channel");
    // Added after the channel key was looked up, so the text shows the default channel when the
    // file gives none.
    r.text += " on channel " + std::to_string(r.spec.channel);
    const toml::node* from = t.get("from");
    if (from == nullptr) fail(t, r.text + " needs a source, such as from = \"left.trigger\"");
    r.from = source(*from);
    if (const toml::node* velocity = t.get("velocity")) {
        if (!note) fail(*velocity, "velocity is for notes; " + r.text + " has none");
        readVelocity(*velocity, r);
    }
    if (const toml::node* rate = t.get("rate")) {
        if (note) fail(*rate, "rate is for controllers, pitch bend and pressure: a note sends each press and release");
        r.spec.maxPerSecond = number(*rate, "rate");
        if (!common::rateInBounds(r.spec.maxPerSecond)) fail(*rate, std::string("rate must be ") + common::kRateBounds);
    }
    if (const toml::node* name = t.get("name")) r.name = ruleName(*name);
    if (const toml::node* mute = t.get("mute")) r.mute = flag(*mute, "mute");
    Range range;
    // A second pass over the same keys, for the transforms alone; readStep passes over the kind,
    // channel, from and the rest. Listing a key in kMidiRuleKeys without reading it somewhere
    // would therefore go unnoticed.
    for (const auto& [k, v] : inFileOrder(t)) readStep(std::string(k->str()), v, r.steps, range);
    return r;
}

MidiOutput readMidiOutput(const toml::table& t) {
    onlyKeys(t, kMidiKeys, "key of [[midi]]");
    MidiOutput o;
    o.line = static_cast<int>(t.source().begin.line);
    o.column = static_cast<int>(t.source().begin.column);
    if (const toml::node* port = t.get("port")) {
        o.port.name = text(*port, "port");
        if (o.port.name.empty() || o.port.name.size() > 63) fail(*port, "port must be a name of 1 to 63 characters");
    }
    if (const toml::node* api = t.get("api")) o.port.api = choice(*api, "api", kMidiApis);
    if (const toml::node* connect = t.get("connect")) o.port.connect = text(*connect, "connect");
    const toml::node* messages = t.get("message");
    if (messages == nullptr) fail(t, "a [[midi]] needs at least one [[midi.message]]");
    const toml::array* list = messages->as_array();
    if (list == nullptr) fail(*messages, "message must be a list of tables: [[midi.message]]");
    if (list->size() > kMaxRules)
        fail(*messages, "at most " + std::to_string(kMaxRules) + " MIDI messages in a map");
    // Runs parallel to o.rules: tables[i] is the table that rule i was read from, so a problem
    // found by index can be shown at its place in the file.
    std::vector<const toml::table*> tables;
    for (const toml::node& m : *list) {
        const toml::table* rule = m.as_table();
        if (rule == nullptr) fail(m, "each message must be a table: [[midi.message]]");
        o.rules.push_back(readMidiRule(*rule));
        tables.push_back(rule);
    }
    std::vector<midi::RuleSpec> specs;
    for (const MidiRule& r : o.rules) specs.push_back(r.spec);
    // All rules of this [[midi]] are checked together, since a problem can lie between two of
    // them. Each [[midi]] is checked by itself, so rules in different ones are not compared here.
    const std::vector<midi::RuleProblem> problems = midi::validate(specs);
    if (!problems.empty()) {
        const midi::RuleProblem& p = problems.front();
        std::string what = o.rules[p.rule].text + ": " + p.what;
        // `other` is an index only when it is below the number of rules; otherwise the problem
        // concerns one rule alone. Only the first problem is shown.
        if (p.other < o.rules.size()) what += " at line " + std::to_string(o.rules[p.other].line);
        fail(*tables[p.rule], what);
    }
    return o;
}

void readMidi(const toml::node& n, std::vector<MidiOutput>& outputs) {
    const toml::array* list = n.as_array();
    if (list == nullptr) fail(n, "midi must be a list of tables: [[midi]]");
    if (list->size() > kMaxOutputs) fail(n, "at most " + std::to_string(kMaxOutputs) + " [[midi]] tables");
    for (const toml::node& m : *list) {
        const toml::table* t = m.as_table();
        if (t == nullptr) fail(m, "each midi must be a table: [[midi]]");
        MidiOutput o = readMidiOutput(*t);
        // The limit on rules holds for the whole map, so the rules of the tables read before are
        // added to those of this one.
        std::size_t rules = o.rules.size();
        for (const MidiOutput& p : outputs) rules += p.rules.size();
        if (rules > kMaxRules) fail(*t, "at most " + std::to_string(kMaxRules) + " MIDI messages in a map");
        // A port is told apart by name, api and connect together: the same name under another api
        // counts as another port. Two tables that leave out all three have equal defaults and so
        // collide.
        for (const MidiOutput& p : outputs)
            if (p.port.name == o.port.name && p.port.api == o.port.api && p.port.connect == o.port.connect)
                fail(*t, "port \"" + o.port.name + "\" is already the [[midi]] at line " + std::to_string(p.line) +
                             ": put these rules there");
        // Added only once it has passed, so the new table is never compared with itself.
        outputs.push_back(std::move(o));
    }
}

// [recenter]: which buttons, held for how long, recenter which hand.
RecenterButtons readRecenter(const toml::node& n) {
    const toml::table* t = n.as_table();
    if (t == nullptr) fail(n, "recenter must be a table: [recenter] with left = \"left.button.start\", hold = 1.0");
    onlyKeys(*t, kRecenterKeys, "key of [recenter]");
    RecenterButtons b;
    // Set only when the table exists, so that a map without [recenter] can be told from one that
    // has it.
    b.present = true;
    // The stream's own values: a derived one may itself depend on the recenter.
    auto button = [](const toml::node& n) {
        const SourceId id = source(n);
        // Source ids below kValues are the stream's own values, so one comparison is enough to
        // refuse the derived ones.
        if (id >= trackosc::kValues) fail(n, "a recentre's button is one of the stream's values, such as \"left.button.start\"");
        return id;
    };
    if (const toml::node* left = t->get("left")) b.left = button(*left);
    if (const toml::node* right = t->get("right")) b.right = button(*right);
    // One hand is enough; the other button then stays empty. A table with only a hold would
    // recenter nothing.
    if (!b.left && !b.right)
        fail(n, "[recenter] needs a button for a hand: left = \"left.button.start\", right = \"right.button.start\"");
    if (const toml::node* hold = t->get("hold")) {
        b.holdSeconds = number(*hold, "hold");
        if (!(b.holdSeconds >= 0.05 && b.holdSeconds <= 60)) fail(*hold, "hold must be from 0.05 to 60 (seconds)");
    }
    return b;
}

// Every rule's `name` once in a map, and never another rule's address, so
// that a name picks out one rule.
void checkNames(const Mapping& m) {
    // Points at the names inside the mapping, which must not gain or lose rules while the list is
    // in use.
    struct Named {
        const std::string* name;
        int line, column;
    };
    std::vector<Named> named;
    for (const OscOutput& o : m.outputs())
        for (const Rule& r : o.rules)
            if (!r.name.empty()) named.push_back({&r.name, r.place.line, r.place.column});
    for (const MidiOutput& o : m.midi())
        for (const MidiRule& r : o.rules)
            if (!r.name.empty()) named.push_back({&r.name, r.line, r.column});
    // Compares each name with those collected before it. OSC rules are collected first, so a name
    // shared by an OSC and a MIDI rule is reported at the MIDI rule even when that stands higher
    // in the file. The work grows with the square of the number of names, which the rule limits
    // keep bounded.
    for (std::size_t i = 0; i < named.size(); ++i) {
        // The rules keep plain line numbers and not nodes, so the position for the error is
        // rebuilt from those.
        auto at = [&](const Named& n) {
            toml::source_position p;
            p.line = static_cast<toml::source_index>(n.line);
            p.column = static_cast<toml::source_index>(n.column);
            return p;
        };
        for (std::size_t j = 0; j < i; ++j)
            if (*named[j].name == *named[i].name)
                throw MapError{at(named[i]), "name " + inQuotes(*named[i].name) + " is already the rule at line " +
                                                 std::to_string(named[j].line) + "; a name is for one rule"};
        // Actions find an OSC rule by its address as well, so a name equal to another rule's
        // address would fit both. A rule may still be named after its own address, which is what
        // the line comparison lets through. MIDI names are compared with the OSC addresses too.
        for (const OscOutput& o : m.outputs())
            for (const Rule& r : o.rules)
                if (r.address == *named[i].name && r.place.line != named[i].line)
                    throw MapError{at(named[i]), "name " + inQuotes(*named[i].name) + " is the address of the rule at line " +
                                                     std::to_string(r.place.line) + "; a name is for one rule"};
    }
}

// tables[i] must be the table that outputs[i] was read from, so that the error points at the right
// [[output]]; readMap keeps this by adding one output per table, in order.
void checkLimits(const toml::array& tables, const std::vector<OscOutput>& outputs) {
    std::size_t rules = 0, datagrams = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const OscOutput& o = outputs[i];
        rules += o.rules.size();
        if (rules > kMaxRules)
            fail(tables[i], "at most " + std::to_string(kMaxRules) + " messages in a map, in all its outputs");
        // Ten messages to three destinations cost 10 * 3 = 30 datagrams unbundled, but 1 * 3 = 3
        // in bundles. The sum runs over all outputs, and the one that takes it over the limit is
        // reported.
        datagrams += (o.bundle ? 1 : o.rules.size()) * o.to.size();
        if (datagrams > kMaxDatagramsPerBundle)
            fail(tables[i], "this map would send more than " + std::to_string(kMaxDatagramsPerBundle) +
                                " datagrams for each bundle received; put its messages in bundles (bundle = "
                                "true) or send them to fewer destinations");
        // "#bundle", the time tag, then each message behind its size:
        // its address, ",f" and the argument.
        std::size_t bytes = 16;
        // OSC pads strings to four bytes: "/left/x" takes 8 with its NUL, the type tag 4 and the
        // argument 4, which with the size in front makes 20. A bundle of that one message is 16 +
        // 20 = 36 bytes.
        for (const Rule& r : o.rules) bytes += 4 + trackosc::messageBytes(r.address);
        if (o.bundle && bytes > kMaxDatagramBytes)
            fail(tables[i], "this output's bundle would take " + std::to_string(bytes) + " bytes, more than one UDP "
                            "datagram holds (" + std::to_string(kMaxDatagramBytes) + "); split it into two outputs");
    }
}

}  // namespace

std::string closestName(std::string_view word, const std::vector<std::string>& candidates) {
    // Edit distance, with a swap of two neighbours as one edit: the typos
    // that hands make.
    std::string best;
    // One more than the largest distance accepted, since the comparisons below are strict: a third
    // of the word's letters may be wrong. "form" has 4 / 3 + 1 = 2, so one edit is allowed, while
    // a word of two letters allows none.
    std::size_t bestDistance = word.size() / 3 + 1;
    for (const std::string& c : candidates) {
        const std::size_t n = word.size(), m = c.size();
        // The distance is at least the difference in length, so such a candidate cannot win and
        // its table need not be filled.
        if ((n > m ? n - m : m - n) >= bestDistance) continue;
        // d[i][j] is the number of edits from the first i letters of the word to the first j of
        // the candidate. Row 0 and column 0 stand for the empty string, reached by adding or
        // removing every letter.
        std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
        for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= n; ++i)
            for (std::size_t j = 1; j <= m; ++j) {
                const std::size_t cost = word[i - 1] == c[j - 1] ? 0 : 1;
                // The cheapest of removing a letter, adding one, or replacing one, where equal
                // letters cost nothing.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // The swap makes "form" one edit from "from", within its limit of one; as two
                // replacements it would be too far and would bring no suggestion.
                if (i > 1 && j > 1 && word[i - 1] == c[j - 2] && word[i - 2] == c[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        // Strictly less, so of two equally near candidates the first in the list is kept.
        if (d[n][m] < bestDistance) {
            bestDistance = d[n][m];
            best = c;
        }
    }
    return best;
}

// Returns the map, or null with `error` set to one line of the form file:line:column: reason; the
// size check has no position to give. Only parse errors and MapError are turned into that line:
// others, such as running out of memory, pass on to the caller.
std::unique_ptr<Mapping> readMap(std::string_view content, const std::string& file, std::string& error) {
    auto where = [&](std::size_t line, std::size_t column) {
        return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    };
    // Checked before the parser runs, so an oversized text costs no parsing.
    if (content.size() > kMaxFileBytes) {
        error = file + ": larger than 1 MiB; a map file is far smaller";
        return nullptr;
    }
    try {
        const toml::table doc = toml::parse(content, file);
        onlyKeys(doc, kTopKeys, "key");
        auto mapping = std::make_unique<Mapping>(file);
        // Read before the outputs are looked for, because a map with MIDI rules may do without an
        // [[output]]; the test below needs to know whether there are any.
        if (const toml::node* midi = doc.get("midi")) readMidi(*midi, mapping->midi());
        const toml::node* outputs = doc.get("output");
        if (outputs == nullptr && mapping->midi().empty()) {
            error = where(1, 1) + "no [[output]]: a map needs one, with to = \"[HOST:]PORT\" and its "
                                  "[[output.message]] rules, or a [[midi]] with its [[midi.message]] rules";
            return nullptr;
        }
        // Stands in for the missing list of a map with only MIDI, so that the loop and checkLimits
        // run over nothing and need no case of their own.
        static const toml::array kNoOutputs;
        const toml::array* list = outputs == nullptr ? &kNoOutputs : outputs->as_array();
        if (list == nullptr) fail(*outputs, "output must be a list of tables: [[output]]");
        if (list->size() > kMaxOutputs) fail(*outputs, "at most " + std::to_string(kMaxOutputs) + " outputs");
        for (const toml::node& o : *list) {
            const toml::table* t = o.as_table();
            if (t == nullptr) fail(o, "each output must be a table: [[output]]");
            mapping->outputs().push_back(readOutput(*t));
        }
        // Both checks need all rules in place: this one adds up over the outputs, and checkNames
        // compares OSC rules with MIDI rules.
        checkLimits(*list, mapping->outputs());
        checkNames(*mapping);
        if (const toml::node* recenter = doc.get("recenter")) mapping->recenter() = readRecenter(*recenter);
        if (const toml::node* name = doc.get("name")) mapping->setName(text(*name, "name"));
        // Comes last, when the rules, the recenter buttons and the name are all set and checked.
        mapping->prepare();
        return mapping;
    } catch (const toml::parse_error& e) {
        std::string what(e.description());
        // The parser's description may span several lines, but the caller is to get one.
        std::replace(what.begin(), what.end(), '\n', ' ');
        error = where(e.source().begin.line, e.source().begin.column) + what;
    } catch (const MapError& e) {
        error = where(e.where.line, e.where.column) + e.what;
    }
    return nullptr;
}

}  // namespace map
