// The tap's optional features as the forwarding loop sees them: the --map
// files, the --web page and the performer's controls (the control port and
// the view's keys). Each is built by its own folder (map/side.cpp,
// web/side.cpp, control/side.cpp), or by an empty twin there
// (side_none.cpp) when the build lacks its library, so the tap's main and
// loop never ask which.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/connect.hpp"
#include "feature/hold.hpp"
#include "feature/sample.hpp"
#include "feature/say.hpp"
#include "osc/udp_listener.hpp"

namespace map {
struct MapReport;
class Actions;
}

namespace tap {

// A rule as solo and mute name it: its map, and its `name` or OSC address.
struct RuleRef {
    std::string map, rule;
    bool muted = false, soloed = false;
};

// A number of a rule to change in its map file, as the page asks for it:
// the map by its file's name or its `name`, the rule by its `name` or OSC
// address, the key as toml_edit.hpp names it, and the file's version the
// page last saw.
struct MapChange {
    std::string map, rule, key;
    std::vector<double> values;
    std::string version;
};

struct MapChangeAnswer {
    enum class Outcome { written, unusable, unknown, stale, locked, busy, failed };
    Outcome outcome = Outcome::failed;
    std::string message;  // one line, for a person
    std::string version;  // the file's now: the new one, or the one on disk
};

// What the page may change in the running maps (map/side.cpp gives it).
class MapDesk {
public:
    virtual ~MapDesk() = default;
    // Any thread: the change is written by the map loader, which then
    // calls `done` once, from its own thread.
    virtual void change(MapChange c, std::function<void(const MapChangeAnswer&)> done) = 0;
    // Any thread: a performer's action by its words (recenter, solo,
    // end_solo, mute, unmute, resend, learn, end_learn); `hands` for a
    // recentre, 1 left, 2 right, 3 both. False with `why` when the words
    // name none, or the queue is full.
    virtual bool act(const std::string& action, const std::string& map, const std::string& rule, unsigned hands,
                     std::string& why) = 0;
};

class MapSide {
public:
    virtual ~MapSide() = default;
    // Then the loader thread watches the files and says what it finds;
    // each reload's result too unless `sayReloads` is false.
    virtual void start(Say say, bool sayReloads) = 0;
    virtual void stop() = 0;
    // Forwarding thread: one bundle, received at `nowNs`, through every map.
    virtual void onBundle(const Sample& sample, std::int64_t nowNs) = 0;
    // Forwarding thread: one line for each map and destination.
    virtual std::vector<std::string> status() const = 0;
    // Each map's last reload, kept until the next: "FILE: applied (N
    // rules)" or "FILE:LINE:COLUMN: what is wrong".
    virtual std::vector<std::string> reloads() const = 0;
    // What the maps sent, all destinations and ports together.
    struct Sent {
        std::uint64_t datagrams = 0, midiMessages = 0;
        bool midi = false;  // a map has MIDI ports
    };
    virtual Sent sent() const = 0;
    // Before the run: each map's values after each bundle go to `to`.
    virtual void reportTo(std::function<void(const map::MapReport&)> to) = 0;
    // Where the performer's controls post their actions; any thread.
    virtual map::Actions& actions() = 0;
    // Forwarding thread: every rule a name reaches, in the files' order.
    virtual std::vector<RuleRef> rules() const = 0;
    // Forwarding thread: the learn that runs and what it found so far, or
    // else what the last one came to; empty before the first.
    virtual std::string learnLine() const = 0;
    // What the page may change.
    virtual MapDesk& desk() = 0;
};

// Why this build has no --map; null when it has.
const char* mapsMissing();
// --check: says of each file what is wrong or what it holds, refusing
// what the run refuses at start; the exit status.
int checkMapFiles(const std::vector<std::string>& files, common::LoopsBack loopsBack);
// Reads and connects the files before the run; null with `error` on a file
// that does not read or whose destination does not exist.
std::unique_ptr<MapSide> makeMapSide(const std::vector<std::string>& files, common::LoopsBack loopsBack,
                                     std::string& error);

struct WebSettings {
    std::string host;  // a numeric IPv4 address or a name that resolves to one
    int port = 0;
    std::vector<std::string> origins;  // accepted Origin values besides the local ones
};

class WebSide {
public:
    virtual ~WebSide() = default;
    // Forwarding thread, after the destinations: never delays them.
    // `held`: how long the tap held it, for the /stats feed.
    virtual void offer(const unsigned char* data, const oscpkt::Datagram& d, const DatagramHold& held) = 0;
    virtual void offerMap(const map::MapReport& report) = 0;
    // Its line in the view.
    virtual std::string status() const = 0;
    virtual void stop() = 0;
    // Datagrams the web side did not keep up with.
    virtual std::uint64_t dropped() const = 0;
};

// Why this build has no --web; null when it has.
const char* webMissing();
// Starts the web side and says where to look, with the address that lets
// the page write; null with `error` when it cannot serve. `maps`: the
// /maps feed is offered and the page may change them (null: neither).
std::unique_ptr<WebSide> makeWebSide(const WebSettings& settings, MapDesk* maps, std::string& error);

struct OscQuerySettings {
    std::string host = "127.0.0.1";  // a numeric IPv4 address or a name that resolves to one
    int port = 0;
    std::string name;                  // the instance's name: "trackosc on HOST" when empty
    std::vector<std::string> origins;  // accepted Origin values besides the local ones
};

// --oscquery: the stream's addresses described by OSCQuery, and announced
// by DNS-SD.
class DescribeSide {
public:
    virtual ~DescribeSide() = default;
    // Forwarding thread, after the destinations.
    virtual void offer(const unsigned char* data, const oscpkt::Datagram& d) = 0;
    virtual void offerMap(const map::MapReport& report) = 0;
    virtual void stop() = 0;
    // For the closing line: what its clients did not keep up with; empty when nothing.
    virtual std::string summary() const = 0;
};

// Why this build has no --oscquery; null when it has.
const char* oscqueryMissing();
// Starts the server, says where it is, and announces it and each multicast
// group among `groups` ("239.255.0.1:9000"); null with `error` when it cannot serve.
std::unique_ptr<DescribeSide> makeDescribeSide(const OscQuerySettings& settings, const std::vector<std::string>& groups,
                                               std::string& error);
struct ControlSettings {
    std::string host;
    int port = 0;  // 0: no control port
};

class ControlSide {
public:
    virtual ~ControlSide() = default;
    // A destination at `to` would send into the control port.
    virtual bool receives(const oscpkt::Endpoint& to) const = 0;
    // Then the control port's thread, and with `keys` the view's keys,
    // drive the maps' actions.
    virtual void start(MapSide& maps, bool keys, Say say) = 0;
    // Forwarding thread, each pass: acts on the keys pressed since the last.
    virtual void onLoop() = 0;
    // Forwarding thread: its lines in the view.
    virtual std::vector<std::string> viewLines() const = 0;
    // Its closing line; empty without a control port.
    virtual std::string status() const = 0;
    // Ends its threads, and gives the terminal its line input back.
    virtual void stop() = 0;
};

// Why this build has no --control; null when it has.
const char* controlMissing();
// Opens the control port, if one is asked for; null with `error` when it
// cannot, or when this build has no maps to control.
std::unique_ptr<ControlSide> makeControlSide(const ControlSettings& settings, std::string& error);

}  // namespace tap
