// The tap's own part of its command line: its options, their checks, and
// the settings they make; the features add theirs (feature/options.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/multicast.hpp"
#include "tap/destination.hpp"

namespace tap {

struct Settings {
    std::string listen;  // as given, for messages
    std::string listenHost;
    int listenPort = 0;
    std::vector<Destination> destinations;
    std::string recordPath;
    bool force = false;
    bool check = false;
    bool watch = false;
    common::MulticastSettings multicast;
    bool noView = false;
    bool noRealtime = false;  // the forwarding thread stays at normal priority
    // Set by the wiring from the features' options: a feature gives the tap
    // something to do (--web, --map); a feature's lines want the view (--map).
    bool featureWork = false, featureInView = false;
    // The multicast groups among the destinations, as "239.255.0.1:9000".
    std::vector<std::string> groups() const;
    // With nothing else asked of it, the tap shows the stream.
    bool nothingElse() const { return destinations.empty() && recordPath.empty() && !featureWork; }
    // The view, where stdout is a terminal: asked for, or the default with
    // nothing else to do or with maps, whose reloads it shows.
    bool viewInTerminal() const { return !noView && (watch || nothingElse() || featureInView); }
    // Elsewhere (a pipe, a file), one line a second instead, when asked.
    bool summaryElsewhere() const { return !noView && (watch || nothingElse()); }
};

// The tap's own options, before and after the features' (feature/options.hpp),
// as --help shows them.
class TapOptions {
public:
    static const char* const kTitle;
    explicit TapOptions(Settings& s) : s_(s) {}
    // The examples, the conventions, then --listen, --to, --record, --force.
    void addFirst(CLI::App& app);
    // --check, --watch, --no-view, --no-realtime, --multicast-ttl, --multicast-interface.
    void addOthers(CLI::App& app);
    // What the values must be, beyond what the parser checks: -1 to go on,
    // or the exit status after one line on stderr. The first before the
    // features' checks; the others after the maps'.
    int checkFirst();
    int checkOthers();

private:
    Settings& s_;
    std::vector<std::string> to_;
    int ttl_ = 1;
    std::string interface_;
};

}  // namespace tap
