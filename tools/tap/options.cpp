/*
 * Declares the tap's own options on the parser and turns what was typed into Settings. The add
 * calls bind options to fields of s_ and of this object, so both must outlive the parse. The
 * checks come after it, returning -1 to go on or the status from usage() to end with.
 * Destinations, hop count and interface stay as typed until a check reads them.
 */
#include "tap/options.hpp"

#include <cstdio>
#include <optional>

#include "common/command_line.hpp"
#include "common/endpoint.hpp"
#include "feature/options.hpp"
#include "osc/udp_sender.hpp"
#include "stream/contract.hpp"

namespace tap {
namespace {

constexpr std::size_t kMaxDestinations = 64;

// One text for the default address and the example in the help, so the two agree.
const std::string kStreamPort = std::to_string(trackosc::kStreamPort);

void describe(CLI::App& app) {
    app.footer(
        "Examples:\n"
        "  trackosc-tap                                 watch the stream (in a terminal)\n"
        "  trackosc-tap --to 9000/float --to 6448/wekinator@60  a float-only listener; Wekinator, 60 a second\n"
        "  trackosc-tap --to 192.168.1.20:7023 --record show.pcap  another computer; a recording to replay\n"
        "  trackosc-tap --web                           both hands in a browser: http://127.0.0.1:" +
        kStreamPort + "/\n"
        "  trackosc-tap --map hands.toml --control 9100 the hands as FILE says; recentre, solo by OSC to 9100\n"
        "Also --force, --web-origin, --multicast-ttl, --multicast-interface, --name, --no-realtime (man trackosc-tap). "
        "Ctrl-C ends it.");
}

}  // namespace

// What the tap's own options must be, beyond what the parser checks.
int TapOptions::checkFirst() {
    std::string error;
    if (s_.watch && s_.noView) return usage("--watch and --no-view ask for opposite things: give one");
    if (!common::parseEndpoint(s_.listen, "", s_.listenHost, s_.listenPort, error)) return usage("--listen " + error);
    // Counted before any is parsed, so 65 destinations give this message even when one of them is
    // also malformed.
    if (to_.size() > kMaxDestinations) return usage("at most " + std::to_string(kMaxDestinations) + " destinations");
    for (const std::string& text : to_) {
        std::optional<Destination> d = parseDestination(text, error);
        if (!d) return usage("--to " + error);
        // Appended in the order given; a second call would add them all again.
        s_.destinations.push_back(*d);
    }
    return -1;
}

int TapOptions::checkOthers() {
    std::string error;
    if (!common::readMulticastSettings(ttl_, interface_, s_.multicast, error)) return usage(error);
    return -1;
}

std::vector<std::string> Settings::groups() const {
    std::vector<std::string> out;
    std::uint32_t address = 0;
    for (const Destination& d : destinations)
        if (common::parseDottedQuad(d.host, address) && common::isMulticast(address))
            out.push_back(d.host + ":" + std::to_string(d.port));
    return out;
}

const char* const TapOptions::kTitle = "trackosc-tap: watch, forward, reshape and record the trackosc stream";

void TapOptions::addFirst(CLI::App& app) {
    describe(app);
    common::commandLineConventions(app, "trackosc-tap");
    // Must be set before the option is added: the help text quotes it, and the parser leaves it in
    // place when --listen is absent.
    s_.listen = "127.0.0.1:" + kStreamPort;
    app.add_option("--listen", s_.listen, "where to receive (" + s_.listen + ")")->type_name("HOST:PORT");
    app.add_option("--to", to_, "forward to [HOST:]PORT[/SHAPE][@HZ]; shapes raw (default), float, hands, wekinator; @0.1 to 10000; repeatable")
        ->type_name("DEST");
    app.add_option("--record", s_.recordPath, "write every datagram received to a pcap file")->type_name("FILE.pcap");
    // An empty group hides the option from --help; it still works.
    app.add_flag("--force", s_.force, "let --record overwrite an existing file")->group("");
}

void TapOptions::addOthers(CLI::App& app) {
    app.add_flag("--check", s_.check, "read the --map files, say what is wrong, and end (0: good, 2: not)");
    app.add_flag("--watch", s_.watch,
                 "show the stream live (the default in a terminal with nothing else to do, or with --map)");
    app.add_flag("--no-view", s_.noView, "show no view, not even in a terminal: lines on stderr only");
    app.add_flag("--no-realtime", s_.noRealtime, "keep the forwarding and MIDI threads at normal priority, not real-time")
        ->group("");  // in the manual: --help stays one screen
    // The range is merely told here: a number such as 300 parses and is left to checkOthers().
    app.add_option("--multicast-ttl", ttl_, "hops a group's datagrams may take, 0 to 255 (1: this network)")
        ->type_name("N")
        ->group("");
    app.add_option("--multicast-interface", interface_, "send to groups through the interface with this IPv4 address")
        ->type_name("IP")
        ->group("");
}

}  // namespace tap
