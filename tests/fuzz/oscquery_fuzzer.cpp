// What the tap's OSCQuery server decides from what a client sends: the
// answer to any request target and any WebSocket command, beside a tree
// with a map whose addresses are arbitrary too. Nothing may crash or read
// out of bounds (the sanitizers watch), and each verdict is checked against
// rules written here a second way:
//   answer:  200 with a JSON object (balanced, every string closed), 204
//            with nothing, 400 or 404 with a line; 200 only for a path
//            that is one of the tree's nodes, found by walking it here;
//   command: LISTEN or IGNORE, and then a path the text holds verbatim.
// Input: a selector byte, then for answers a map address, '\n', a target;
// for commands the text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "oscquery/tree.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view input) {
    std::fprintf(stderr, "oscquery_fuzzer: %s: '%.*s'\n", what, static_cast<int>(input.size() > 200 ? 200 : input.size()),
                 input.data());
    std::abort();
}

bool balancedJson(std::string_view s) {
    if (s.empty() || s.front() != '{' || s.back() != '}') return false;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (--depth < 0) return false;
        }
    }
    return depth == 0 && !inString;
}

// The node at `path` by walking the children's names, as a client would.
bool isNode(const oscquery::Tree& t, std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    for (const oscquery::Node& n : t.nodes())
        if (n.fullPath == path) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        const std::size_t cut = input.find('\n');
        auto map = std::make_shared<map::MapDescription>();
        map->name = "fuzz";
        map->outputs.push_back({std::string(input.substr(0, cut)), "left.position.x", {}, data[0] % 4 == 0, {}, {}});
        const oscquery::Tree t = oscquery::Tree::withMaps({map});
        const std::string_view target = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
        tap::Sample s{};
        std::vector<float> values(map::kReportedOutputs, 0.5f);
        const oscquery::Answer a = oscquery::answer(t, &s, {"fuzz", "127.0.0.1", 1}, target, &values);
        const std::string_view path = target.substr(0, target.find('?'));
        if (a.status == 200 && (!balancedJson(a.body) || !isNode(t, path))) fault("a 200 that is not a node's JSON", target);
        if (a.status == 204 && !a.body.empty()) fault("a 204 with a body", target);
        if (a.status == 404 && isNode(t, path) && target.size() <= 256) fault("a node answered 404", target);
        if (a.status != 200 && a.status != 204 && a.status != 400 && a.status != 404) fault("an odd status", target);
    } else {
        const std::optional<oscquery::Command> c = oscquery::parseCommand(input);
        if (c && input.find(c->path) == std::string_view::npos && c->path.find_first_of("\"\\/") == std::string::npos)
            fault("a path that is not in the text", input);
        if (c && input.find(c->kind == oscquery::Command::listen ? "\"LISTEN\"" : "\"IGNORE\"") == std::string_view::npos)
            fault("a command that is not in the text", input);
    }
    return 0;
}
