// The tap's optional features as the forwarding loop sees them: the --map
// files and the --web page. Each is built by its own folder (map/side.cpp,
// web/side.cpp), or by an empty twin there (side_none.cpp) when the build
// lacks its library, so the tap's main and loop never ask which.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/connect.hpp"
#include "tap/sample.hpp"
#include "udp_listener.hpp"

namespace map {
struct MapReport;
}

namespace tap {

using Say = std::function<void(const std::string& line)>;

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
    enum class Outcome { written, unusable, unknown, stale, busy, failed };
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
    // Then the loader thread watches the files and says what it finds.
    virtual void start(Say say) = 0;
    virtual void stop() = 0;
    // Forwarding thread: one bundle, received at `nowNs`, through every map.
    virtual void onBundle(const Sample& sample, std::int64_t nowNs) = 0;
    // Forwarding thread: one line for each map and destination.
    virtual std::vector<std::string> status() const = 0;
    // Before the run: each map's values after each bundle go to `to`.
    virtual void reportTo(std::function<void(const map::MapReport&)> to) = 0;
    // What the page may change.
    virtual MapDesk& desk() = 0;
};

// Why this build has no --map; null when it has.
const char* mapsMissing();
// --check: says of each file what is wrong or what it holds; the exit status.
int checkMapFiles(const std::vector<std::string>& files);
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
    virtual void offer(const unsigned char* data, const oscpkt::Datagram& d) = 0;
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

}  // namespace tap
