/*
 * Builds the tree of addresses, answers requests on it as JSON, parses a client's commands and
 * encodes the binary OSC frames. Nodes sit in one vector and refer to each other by index, while
 * `methods_` lists those that carry a value; a method's position in that list is the number the
 * message writers take. A request runs from answer() through find() to appendNode() or
 * appendAttribute(), which call each other to descend. The tree holds no values, only indices into
 * the sample or the maps' vector that the caller passes along, so a new bundle needs no new tree.
 */
#include "oscquery/tree.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "stream/contract.hpp"

namespace oscquery {
namespace {

namespace row = trackosc::row;

// The longest target answered: the deepest path of the tree is 6 bytes,
// the longest attribute 11.
constexpr std::size_t kMaxTarget = 256;

// What each container of a hand holds, by its letter.
struct Group {
    char letter;
    const char* description;
};
constexpr Group kGroups[] = {
    {'p', "position, in millimetres from the base"},
    {'j', "joystick, 0 to 255 on each axis"},
    {'t', "trigger, 0 (released) to 255 (pulled)"},
    {'b', "buttons, 1 while held"},
    {'r', "orientation as a unit quaternion"},
    {'0', "rotation matrix, row 0"},
    {'1', "rotation matrix, row 1"},
    {'2', "rotation matrix, row 2"},
};

// An unknown letter gives an empty string, and appendAttribute() then leaves DESCRIPTION out of
// the node.
const char* groupDescription(char letter) {
    for (const Group& g : kGroups)
        if (g.letter == letter) return g.description;
    return "";
}

// A method's words: the hand's name and the row's, with the dots as spaces.
std::string methodDescription(int hand, std::size_t r) {
    std::string text = std::string(trackosc::kHandNames[hand]) + " controller ";
    for (const char c : trackosc::kRowNames[r]) text += c == '.' ? ' ' : c;
    return text;
}

// Relies on the order of the rows: those from joystick up to buttons share 0 to 255, and those
// from quaternion on run from -1 to 1. Rows before joystick match no branch, so the positions have
// no RANGE.
void range(Node& n, std::size_t r) {
    if (r >= row::joystick && r < row::buttons) {
        n.hasRange = true, n.min = 0, n.max = 255;
    } else if (r >= row::buttons && r < row::buttons + row::buttonCount) {
        n.hasRange = true, n.min = 0, n.max = 1;
    } else if (r >= row::quaternion) {
        n.hasRange = true, n.min = -1, n.max = 1;
    }
}

// The quotes that withMaps() puts around a map's name depend on this escaping: map "a" is written
// as map \"a\" inside the JSON string.
void appendString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void appendNumber(std::string& out, double value) {
    char text[32];
    // to_chars writes no terminating NUL, so the end it returns sets the length. 32 bytes are
    // enough for the shortest form of any double, which takes 24 at most.
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// A value as JSON: the float in the shortest form that reads back as the
// same float32 (null for NaN and the infinities, which JSON lacks), an
// integer as it is.
void appendValue(std::string& out, const tap::Sample& s, std::size_t k) {
    if (s.isInt[k]) {
        out += std::to_string(static_cast<std::int32_t>(s.bits[k]));
        return;
    }
    float f;
    // `bits` holds the float's bit pattern, so the bytes are copied; a cast would convert the
    // integer instead, turning 0x3f800000 into 1065353216 rather than 1.0.
    std::memcpy(&f, &s.bits[k], sizeof f);
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, f);
    out.append(text, r.ptr);
}

// The attributes a node may have, in the order a node lists them.
enum class Attribute { fullPath, contents, type, access, value, range, unit, description, hostInfo, unknown };

// The whole query must match, in upper case: "value" or "VALUE=1" is unknown, which answer() turns
// into a 400.
Attribute attributeNamed(std::string_view q) {
    static const struct {
        std::string_view name;
        Attribute a;
    } names[] = {{"FULL_PATH", Attribute::fullPath}, {"CONTENTS", Attribute::contents},
                 {"TYPE", Attribute::type},          {"ACCESS", Attribute::access},
                 {"VALUE", Attribute::value},        {"RANGE", Attribute::range},
                 {"UNIT", Attribute::unit},          {"DESCRIPTION", Attribute::description},
                 {"HOST_INFO", Attribute::hostInfo}};
    for (const auto& n : names)
        if (n.name == q) return n.a;
    return Attribute::unknown;
}

// Writes `a` of `n` as `"NAME":VALUE`; false when `n` has no such attribute.
struct Values {
    // Either pointer may be null; the nodes that would read from it then have no VALUE.
    const tap::Sample* latest;
    const std::vector<float>* maps;
};

// Declared ahead because appendNode() and appendAttribute() call each other: a container's
// CONTENTS are whole nodes. Each false is returned before anything is appended.
bool appendAttribute(std::string& out, const Tree& tree, const Node& n, Attribute a, const Values& v);

void appendNode(std::string& out, const Tree& tree, const Node& n, const Values& latest) {
    out += '{';
    bool first = true;
    // CONTENTS comes last, so a container's own attributes precede its children. HOST_INFO is not
    // listed, since it describes the server and not a node.
    for (Attribute a : {Attribute::fullPath, Attribute::type, Attribute::access, Attribute::value, Attribute::range,
                        Attribute::unit, Attribute::description, Attribute::contents}) {
        // Measured before the comma, so that an attribute the node lacks takes its comma away with
        // it.
        const std::size_t before = out.size();
        if (!first) out += ',';
        if (appendAttribute(out, tree, n, a, latest))
            first = false;
        else
            out.resize(before);
    }
    out += '}';
}

bool appendAttribute(std::string& out, const Tree& tree, const Node& n, Attribute a, const Values& values) {
    switch (a) {
        case Attribute::fullPath:
            out += "\"FULL_PATH\":";
            appendString(out, n.fullPath);
            return true;
        case Attribute::type:
            if (n.type == 0) return false;
            out += "\"TYPE\":\"";
            out += n.type;
            out += '"';
            return true;
        case Attribute::access:
            // Read only: the stream goes one way. A container has no value.
            out += n.type == 0 ? "\"ACCESS\":0" : "\"ACCESS\":1";
            return true;
        case Attribute::value:
            // Tested first because a map's method leaves `value` at -1, and would otherwise count
            // as having no value at all.
            if (n.mapValue >= 0) {
                // The vector may be missing or shorter than the tree's indices reach; VALUE is
                // then left out rather than read past the end.
                if (values.maps == nullptr || static_cast<std::size_t>(n.mapValue) >= values.maps->size()) return false;
                const float f = (*values.maps)[static_cast<std::size_t>(n.mapValue)];
                std::int32_t i = 0;
                // An int output lacks a value only for NaN, since mapInt() saturates the
                // infinities; a float output lacks one for the infinities too. A stream's float is
                // written as null in those cases instead.
                if (n.type == 'i' ? !mapInt(f, i) : !std::isfinite(f)) return false;
                out += "\"VALUE\":[";
                if (n.type == 'i') out += std::to_string(i);
                else appendNumber(out, f);
                out += ']';
                return true;
            }
            // Containers end here as well, both of their indices being -1.
            if (n.value < 0 || values.latest == nullptr) return false;
            out += "\"VALUE\":[";
            appendValue(out, *values.latest, static_cast<std::size_t>(n.value));
            out += ']';
            return true;
        case Attribute::range:
            if (!n.hasRange) return false;
            out += "\"RANGE\":[{\"MIN\":";
            appendNumber(out, n.min);
            out += ",\"MAX\":";
            appendNumber(out, n.max);
            out += "}]";
            return true;
        case Attribute::unit:
            if (n.unit.empty()) return false;
            out += "\"UNIT\":[";
            appendString(out, n.unit);
            out += ']';
            return true;
        case Attribute::description:
            if (n.description.empty()) return false;
            out += "\"DESCRIPTION\":";
            appendString(out, n.description);
            return true;
        // The recursion stops at methods, which have no CONTENTS. addMethod() caps a path at 128
        // bytes, so a map can nest nodes at most 64 deep. A container without children would give
        // an empty object.
        case Attribute::contents: {
            if (n.type != 0) return false;
            out += "\"CONTENTS\":{";
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                const Node& child = tree.nodes()[n.children[i]];
                if (i > 0) out += ',';
                appendString(out, child.name);
                out += ':';
                appendNode(out, tree, child, values);
            }
            out += '}';
            return true;
        }
        case Attribute::hostInfo:
        case Attribute::unknown:
            return false;
    }
    return false;
}

std::string hostInfoJson(const HostInfo& h) {
    std::string out = "{\"NAME\":";
    appendString(out, h.name);
    // What this server does, and, as false, what a client might look for
    // and not find: nothing here can be written, tagged or renamed; a
    // map's reload adds, removes and changes methods.
    out += ",\"EXTENSIONS\":{\"ACCESS\":true,\"VALUE\":true,\"RANGE\":true,\"UNIT\":true,\"DESCRIPTION\":true,"
           "\"LISTEN\":true,\"TAGS\":false,\"EXTENDED_TYPE\":false,\"CLIPMODE\":false,\"CRITICAL\":false,"
           "\"OVERLOADS\":false,\"HTML\":false,\"PATH_CHANGED\":true,\"PATH_RENAMED\":false,"
           "\"PATH_ADDED\":true,\"PATH_REMOVED\":true},\"OSC_TRANSPORT\":\"UDP\",\"WS_IP\":";
    appendString(out, h.wsAddress);
    out += ",\"WS_PORT\":" + std::to_string(h.wsPort) + "}";
    return out;
}

// Clears `json`, so the caller can tell a plain line from a JSON body; the 204 goes through here
// too, with an empty body.
Answer text(int status, const char* line) { return Answer{status, line, false}; }

}  // namespace

// Does not look for a sibling of the same name; callers must. The root's "/" counts as empty, so
// "l" under it becomes "/l" and not "//l", while "p" under "/l" becomes "/l/p". The push_back may
// move every node, so hold indices across a call, not references.
std::size_t Tree::add(std::size_t parent, std::string name, std::string description) {
    Node n;
    n.fullPath = (nodes_[parent].fullPath == "/" ? "" : nodes_[parent].fullPath) + "/" + name;
    n.name = std::move(name);
    n.description = std::move(description);
    nodes_.push_back(std::move(n));
    nodes_[parent].children.push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
}

Tree Tree::ofStream() {
    Tree t;
    Node root;
    root.fullPath = "/";
    root.description = "trackosc: two motion controllers' positions, orientations, joysticks, triggers and "
                       "buttons, 250 bundles a second";
    // The root must be node 0: find() and addMethod() start their walk there.
    t.nodes_.push_back(root);
    for (int hand = 0; hand < trackosc::kControllers; ++hand) {
        const std::size_t handNode =
            t.add(0, std::string(trackosc::kHandPrefix[hand].substr(1)),
                  std::string(trackosc::kHandNames[hand]) + " controller (controller " + std::to_string(hand) +
                      ", whichever hand holds it)");
        std::size_t group = 0;
        char groupLetter = 0;
        for (std::size_t r = 0; r < trackosc::kRowsPerController; ++r) {
            const std::string_view address = trackosc::streamRows[r].address[hand];
            // In "/l/p/x" byte 3 is the group's letter and byte 5 the method's name. A container
            // is opened whenever the letter changes, so the rows of one group must be adjacent in
            // streamRows; a letter that came back later would get a second container of the same
            // name.
            if (address[3] != groupLetter) {
                groupLetter = address[3];
                group = t.add(handNode, std::string(1, groupLetter), groupDescription(groupLetter));
            }
            const std::size_t m = t.add(group, std::string(1, address[5]), methodDescription(hand, r));
            // Taken only after add(), which may have moved the nodes.
            Node& n = t.nodes_[m];
            n.type = static_cast<char>(trackosc::streamRows[r].tag);
            n.value = static_cast<int>(trackosc::valueIndex(hand, r));
            if (r < row::joystick) n.unit = "distance.mm";
            range(n, r);
            t.methods_.push_back(m);
        }
    }
    return t;
}

// Walks down from the root, creating the containers that are missing, and makes the last part the
// method. For "/left/x" the first round finds or creates "left" and the second adds "x" below it.
bool Tree::addMethod(std::string_view path, char type, std::string description, int mapValue) {
    // An OSC address: "/", then parts of printable characters other than
    // the ones OSC reserves for patterns, none empty.
    if (path.size() < 2 || path.size() > 128 || path[0] != '/' || path.back() == '/') return false;
    // The slash passes, as it separates the parts. A '?' in an address would also make it
    // unreachable by HTTP, since answer() cuts the target at the first one.
    for (const char c : path)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f ||
            std::strchr("#*,?[]{}\\\"", c) != nullptr)
            return false;
    std::size_t at = 0;
    std::string_view rest = path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || nodes_[at].type != 0) return false;  // "//", or below a method
        // The size of `nodes_` is no node's index, so it stands for "no such child".
        std::size_t next = nodes_.size();
        for (const std::size_t c : nodes_[at].children)
            if (nodes_[c].name == part) next = c;
        if (slash == std::string_view::npos) {
            // A container of that name counts as taken too, so a method never replaces a branch.
            if (next != nodes_.size()) return false;  // taken
            const std::size_t m = add(at, std::string(part), std::move(description));
            nodes_[m].type = type;
            nodes_[m].mapValue = mapValue;
            methods_.push_back(m);
            return true;
        }
        if (next == nodes_.size()) next = add(at, std::string(part), "");
        at = next;
        rest = rest.substr(slash + 1);
    }
}

// Starts from the stream's tree and adds the maps in order, so where addresses collide the stream
// wins over a map and an earlier map over a later one.
Tree Tree::withMaps(const std::vector<std::shared_ptr<const map::MapDescription>>& maps) {
    Tree t = ofStream();
    for (std::size_t m = 0; m < maps.size(); ++m) {
        // A null map is skipped but still uses up its number: with map 1 null, output 3 of map 2
        // stays at 2 * kReportedOutputs + 3.
        if (!maps[m]) continue;
        const map::MapDescription& d = *maps[m];
        // The cap on `k` keeps a map with many outputs from running into the next map's slots.
        for (std::size_t k = 0; k < d.outputs.size() && k < map::kReportedOutputs; ++k) {
            const map::MapDescription::OscMessage& o = d.outputs[k];
            std::string words = "map \"" + d.name + "\": " + o.source;
            for (const char* step : o.steps) words += std::string(", ") + step;
            if (!t.addMethod(o.address, o.isInt ? 'i' : 'f', std::move(words),
                             static_cast<int>(m * map::kReportedOutputs + k)))
                continue;
            // addMethod() returned true, so the last entry of `methods_` is the one it just added.
            Node& n = t.nodes_[t.methods_.back()];
            n.hasRange = o.hasRange, n.min = o.min, n.max = o.max;
        }
    }
    return t;
}

// The pointer returned points into `nodes_` and lasts only as long as this tree stays unchanged.
// "/" leaves nothing to walk and gives the root.
const Node* Tree::find(std::string_view path) const {
    if (path.empty() || path[0] != '/') return nullptr;
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() > 1 && path.back() == '/') return nullptr;  // "/l//"
    std::size_t at = 0;
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // Left empty after the last part, which ends the loop: "/l/p" takes "l" with "p"
        // remaining, then "p" with nothing remaining.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty()) return nullptr;  // "//"
        bool found = false;
        for (const std::size_t c : nodes_[at].children)
            if (nodes_[c].name == part) {
                at = c;
                found = true;
                break;
            }
        if (!found) return nullptr;
    }
    return &nodes_[at];
}

// Gives a position in `methods_`, as method() takes it, not an index into nodes(). Comparing
// pointers is enough, since find() returns an element of this same vector. A container gives -1.
int Tree::methodAt(std::string_view path) const {
    const Node* n = find(path);
    if (n == nullptr || n->type == 0) return -1;
    for (std::size_t i = 0; i < methods_.size(); ++i)
        if (&nodes_[methods_[i]] == n) return static_cast<int>(i);
    return -1;
}

Answer answer(const Tree& tree, const tap::Sample* latest, const HostInfo& host, std::string_view target,
              const std::vector<float>* mapValues) {
    const Values values{latest, mapValues};
    // Maps fit under this limit as well: a path of 128 bytes, the '?' and an attribute of 11 come
    // to 140.
    if (target.size() > kMaxTarget) return text(404, "no such node\n");
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const Node* n = tree.find(path);
    if (n == nullptr) return text(404, "no such node\n");
    Answer a;
    // A bare '?' asks for no attribute, so "/l/p?" is answered like "/l/p".
    if (mark == std::string_view::npos || mark + 1 == target.size()) {
        appendNode(a.body, tree, *n, values);
        return a;
    }
    const Attribute which = attributeNamed(target.substr(mark + 1));
    if (which == Attribute::unknown) return text(400, "no such attribute\n");
    if (which == Attribute::hostInfo) {
        if (n->fullPath != "/") return text(400, "HOST_INFO is asked of the root: /?HOST_INFO\n");
        a.body = hostInfoJson(host);
        return a;
    }
    a.body = "{";
    // A known attribute that this node lacks is a 204, not an error: "/l/p?VALUE" on a container,
    // or "/l/p/x?VALUE" before the first bundle. Otherwise the body is an object of one member,
    // such as {"TYPE":"f"}.
    if (!appendAttribute(a.body, tree, *n, which, values)) return text(204, "");
    a.body += '}';
    return a;
}

namespace {

// A tiny reader for the one object a client sends: whitespace, strings
// without escapes other than \" \\ and \/, and nothing nested.
struct Reader {
    std::string_view s;
    std::size_t at = 0;
    void space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }
    // Moves past the character only when it matches, so a caller can try '}' and then ',' at the
    // same place.
    bool take(char c) {
        space();
        if (at >= s.size() || s[at] != c) return false;
        ++at;
        return true;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (at < s.size()) {
            const char c = s[at++];
            if (c == '"') return true;
            // The cast matters where char is signed: without it, the bytes of a UTF-8 character
            // would be negative and refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (at >= s.size()) return false;
                const char e = s[at++];
                if (e != '"' && e != '\\' && e != '/') return false;
                out += e;
            } else {
                out += c;
            }
        }
        return false;
    }
};

}  // namespace

// The two keys may come in either order, but each exactly once and with no others. An empty object
// or a trailing comma fails, because a key must follow '{' and ','. Whether the path names a node
// is not checked here.
std::optional<Command> parseCommand(std::string_view text) {
    if (text.size() > 1024) return std::nullopt;
    Reader r{text};
    std::string command, data, key, value;
    bool haveCommand = false, haveData = false;
    if (!r.take('{')) return std::nullopt;
    for (;;) {
        if (!r.string(key) || !r.take(':') || !r.string(value)) return std::nullopt;
        if (key == "COMMAND" && !haveCommand) {
            command = value;
            haveCommand = true;
        } else if (key == "DATA" && !haveData) {
            data = value;
            haveData = true;
        } else {
            return std::nullopt;
        }
        if (r.take('}')) break;
        if (!r.take(',')) return std::nullopt;
    }
    // Whitespace after the object is allowed; anything else leaves `at` short of the end and
    // refuses the frame.
    r.space();
    if (r.at != text.size() || !haveCommand || !haveData) return std::nullopt;
    Command c;
    if (command == "LISTEN")
        c.kind = Command::listen;
    else if (command == "IGNORE")
        c.kind = Command::ignore;
    else
        return std::nullopt;
    c.path = std::move(data);
    return c;
}

namespace {

// Strings in OSC end in at least one NUL and fill a multiple of four bytes: "/l/p/x" takes 8, the
// type tag ",f" takes 4 and the argument 4, so 16 in all.
void writeBits(const Node& n, std::uint32_t v, std::string& out) {
    out += n.fullPath;
    out.append(trackosc::paddedString(n.fullPath.size()) - n.fullPath.size(), '\0');
    out += ',';
    out += n.type;
    out.append(2, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

// Appends to `out` without clearing it. Two messages of 16 bytes make a bundle of 56: a header of
// 16, then a 4-byte size before each message.
void writePacket(const std::vector<const std::string*>& messages, std::string& out) {
    if (messages.size() == 1) {
        out += *messages[0];
        return;
    }
    // The length is given because the literal contains a NUL, at which a plain append would stop.
    out.append("#bundle\0", 8);
    out.append(7, '\0');
    out += '\1';
    for (const std::string* m : messages) {
        const auto size = static_cast<std::uint32_t>(m->size());
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
        out += *m;
    }
}

// NaN returns false and leaves `out` untouched. As a float, 2147483647 rounds up to 2147483648, so
// the >= catches every value too large for int32; the next float below, 2147483520, fits. Halves
// round away from zero: 2.5 gives 3 and -2.5 gives -3.
bool mapInt(float value, std::int32_t& out) {
    if (std::isnan(value)) return false;
    if (value >= 2147483647.0f) out = 2147483647;
    else if (value <= -2147483648.0f) out = -2147483647 - 1;
    else out = static_cast<std::int32_t>(std::lround(value));
    return true;
}

void writeMapMessage(const Tree& tree, std::size_t i, float value, std::string& out) {
    const Node& n = tree.method(i);
    std::uint32_t bits = 0;
    std::int32_t asInt = 0;
    if (n.type == 'i') {
        mapInt(value, asInt);
        bits = static_cast<std::uint32_t>(asInt);
    } else {
        std::memcpy(&bits, &value, sizeof bits);
    }
    writeBits(n, bits, out);
}

// For the stream's methods only: a map's output has `value` -1, which is no index into the sample.
// The bits go out as they are, so int and float need no separate branch.
void writeMessage(const Tree& tree, std::size_t i, const tap::Sample& sample, std::string& out) {
    const Node& n = tree.method(i);
    writeBits(n, sample.bits[static_cast<std::size_t>(n.value)], out);
}

// Removals come first, then additions and changes in the order of `now`. From methods /a and /b to
// a changed /b and a new /c, the notices are PATH_REMOVED /a, PATH_CHANGED /b, PATH_ADDED /c.
// Containers are not reported, nor is an output that merely moved to another slot of the maps'
// values.
std::vector<std::string> changes(const Tree& before, const Tree& now) {
    std::vector<std::string> notices;
    const auto notice = [&notices](const char* command, const std::string& path) {
        std::string n = "{\"COMMAND\":\"";
        n += command;
        n += "\",\"DATA\":";
        appendString(n, path);
        notices.push_back(n + "}");
    };
    for (std::size_t i = 0; i < before.methods(); ++i)
        if (now.methodAt(before.method(i).fullPath) < 0) notice("PATH_REMOVED", before.method(i).fullPath);
    for (std::size_t i = 0; i < now.methods(); ++i) {
        const Node& n = now.method(i);
        const int j = before.methodAt(n.fullPath);
        if (j < 0) {
            notice("PATH_ADDED", n.fullPath);
            continue;
        }
        // What a client read of the node: a rule that now sends int32, or
        // takes another range, is the same address with other attributes.
        const Node& o = before.method(static_cast<std::size_t>(j));
        if (o.type != n.type || o.hasRange != n.hasRange || o.min != n.min || o.max != n.max || o.unit != n.unit ||
            o.description != n.description)
            notice("PATH_CHANGED", n.fullPath);
    }
    return notices;
}

}  // namespace oscquery
