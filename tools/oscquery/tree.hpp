// What the tap's OSCQuery server says, decided without a network: the tree
// of the stream's addresses with what each carries, the answer to each
// request target, the WebSocket commands a client sends, and the binary
// OSC frames of what it listens to. No Boost here, so the tests and the
// fuzzer reach all of it directly; server.cpp only moves the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/report.hpp"
#include "feature/sample.hpp"

namespace oscquery {

// One node of the address space: a container (no type) or a method.
struct Node {
    std::string name;      // the last part of the path; "" for the root
    std::string fullPath;  // "/", "/l", "/l/p/x"
    std::string description;
    char type = 0;  // 'f' or 'i' for a method, 0 for a container
    bool hasRange = false;
    double min = 0, max = 0;
    std::string unit;      // "distance.mm", or none
    int value = -1;        // the stream's value this method carries (0 … 51); -1: none
    int mapValue = -1;     // or a map output's: an index into the maps' values (see Tree::withMaps)
    std::vector<std::size_t> children;  // into Tree::nodes, in the stream's order
};

class Tree {
public:
    // The stream's 52 addresses, /l/p/x … /r/2/2, under their containers.
    static Tree ofStream();
    // And every OSC output of each map (null: a map not loaded) under its
    // own address, with the range its rule bounds it to (none where it
    // does not): map `m`'s output `k` carries the maps' value
    // m * kReportedOutputs + k. An address already in the tree, or one
    // that is not an OSC address, is left out.
    static Tree withMaps(const std::vector<std::shared_ptr<const map::MapDescription>>& maps);

    const std::vector<Node>& nodes() const { return nodes_; }
    // The node at `path` ("/l/p/x", "/l/p", "/l/p/", "/"); null when none.
    const Node* find(std::string_view path) const;
    // The methods, in the stream's order: what a client may listen to.
    std::size_t methods() const { return methods_.size(); }
    const Node& method(std::size_t i) const { return nodes_[methods_[i]]; }
    // Which method `path` names; -1 when it names none.
    int methodAt(std::string_view path) const;

private:
    std::size_t add(std::size_t parent, std::string name, std::string description);
    bool addMethod(std::string_view path, char type, std::string description, int mapValue);
    std::vector<Node> nodes_;
    std::vector<std::size_t> methods_;
};

// What a client that listens is told when the tree changes, as the
// proposal's commands: {"COMMAND":"PATH_REMOVED","DATA":"/left/x"} for each
// method gone, PATH_ADDED for each new one, PATH_CHANGED for each whose
// type, range, unit or description changed.
std::vector<std::string> changes(const Tree& before, const Tree& now);

// What HOST_INFO says of the server.
struct HostInfo {
    std::string name;  // "trackosc on HOST", or --name
    std::string wsAddress;
    int wsPort = 0;
};

struct Answer {
    int status = 200;  // 200, 204, 400, 404
    std::string body;  // JSON for 200, a line of text otherwise
    bool json = true;
};

// The answer to a GET of `target` (path and query as the request line has
// them): the node as JSON with its CONTENTS, one attribute of it
// ("?VALUE"), or HOST_INFO ("/?HOST_INFO"). `latest` is the stream's newest
// bundle, null before the first.
// `mapValues` are the maps' newest values (see Tree::withMaps), null when none.
Answer answer(const Tree& tree, const tap::Sample* latest, const HostInfo& host, std::string_view target,
              const std::vector<float>* mapValues = nullptr);

// A WebSocket text frame from a client: {"COMMAND":"LISTEN","DATA":"/l/p/x"}
// or IGNORE. Anything else, however close, is nullopt.
struct Command {
    enum Kind { listen, ignore } kind = listen;
    std::string path;
};
std::optional<Command> parseCommand(std::string_view text);

// The OSC message of method `i` with its value in `sample`, as a binary
// frame carries it: address, type tag, argument big-endian.
void writeMessage(const Tree& tree, std::size_t i, const tap::Sample& sample, std::string& out);
// What one client gets of one bundle, as one binary frame: the message
// itself when it listens to one address, else an OSC bundle (time tag 1,
// "immediately") of the messages in the tree's order, so that a client of
// all 52 gets 250 frames a second rather than 13,000.
void writePacket(const std::vector<const std::string*>& messages, std::string& out);
// The same for a map's output, whose value is `value`.
void writeMapMessage(const Tree& tree, std::size_t i, float value, std::string& out);
// A map's int32 output's value as the map sends it: rounded, saturated.
bool mapInt(float value, std::int32_t& out);

}  // namespace oscquery
