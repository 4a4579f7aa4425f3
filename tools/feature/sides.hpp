// The tap's optional features as the wiring (tap_program/wiring.cpp) makes
// and joins them: the --map files, the --web page, --oscquery and the
// performer's controls (the control port and the view's keys), each a
// Feature (feature/feature.hpp) with what the others ask of it. Each is
// built by its own folder (map/side.cpp, web/side.cpp, oscquery/side.cpp,
// control/side.cpp), or by an empty twin there (side_none.cpp) when the
// build lacks its library, so the wiring never asks which.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/connect.hpp"
#include "feature/feature.hpp"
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
    // recenter, 1 left, 2 right, 3 both. False with `why` when the words
    // name none, or the queue is full.
    virtual bool act(const std::string& action, const std::string& map, const std::string& rule, unsigned hands,
                     std::string& why) = 0;
};

// As a feature: started, the loader thread watches the files and says
// what it finds (each reload's result too, unless the view shows it);
// each bundle goes through every map; the view begins with each map's
// last reload and has, as the closing lines do, one line for each map and
// destination; with no destinations of the tap's, the closing summary says
// what the maps sent.
class MapSide : public Feature {
public:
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

// As a feature: every datagram, and how long the tap held it, for the
// feeds; its line in the view; in the closing summary, the datagrams it
// did not keep up with.
class WebSide : public Feature {
public:
    virtual void offerMap(const map::MapReport& report) = 0;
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
// by DNS-SD. As a feature: every datagram; in the closing summary, what its
// clients did not keep up with.
class OscQuerySide : public Feature {
public:
    virtual void offerMap(const map::MapReport& report) = 0;
};

// Why this build has no --oscquery; null when it has.
const char* oscqueryMissing();
// Starts the server, says where it is, and announces it and each multicast
// group among `groups` ("239.255.0.1:9000"); null with `error` when it cannot serve.
std::unique_ptr<OscQuerySide> makeOscQuerySide(const OscQuerySettings& settings, const std::vector<std::string>& groups,
                                               std::string& error);
struct ControlSettings {
    std::string host;
    int port = 0;  // 0: no control port
};

// As a feature: started, the control port's thread, and where the view is
// drawn in the terminal its keys, drive the maps' actions; each pass of the
// loop acts on the keys pressed since the last; its lines in the view, and
// the control port's closing line; stopped, it ends its threads and gives
// the terminal its line input back.
class ControlSide : public Feature {
public:
    // A destination at `to` would send into the control port.
    virtual bool receives(const oscpkt::Endpoint& to) const = 0;
    // Before the start: the maps it acts on.
    virtual void actOn(MapSide& maps) = 0;
};

// Why this build has no --control; null when it has.
const char* controlMissing();
// Opens the control port, if one is asked for; null with `error` when it
// cannot, or when this build has no maps to control.
std::unique_ptr<ControlSide> makeControlSide(const ControlSettings& settings, std::string& error);

}  // namespace tap
