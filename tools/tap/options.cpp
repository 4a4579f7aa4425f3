#include "tap/options.hpp"

#include <cstdio>
#include <optional>

#include "common/command_line.hpp"
#include "common/endpoint.hpp"
#include "osc/udp_sender.hpp"
#include "stream/contract.hpp"

namespace tap {
namespace {

constexpr std::size_t kMaxDestinations = 64;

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

int usage(const std::string& text) {
    std::fprintf(stderr, "trackosc-tap: %s\n", text.c_str());
    return common::kExitUsage;
}

// The options that are given as text and read into settings here.
struct Given {
    std::vector<std::string> to;
    bool web = false, oscquery = false;
    std::string webText, oscqueryText, controlText;
    int ttl = 1;
    std::string interface;
};

// Whether two of the tap's TCP servers would want one socket: the same
// port on the same address, or under a wildcard. (The stream and the
// control port are UDP, whose ports are others even with the same
// number: --web's default is the stream's 7022.)
bool sameTcpSocket(const std::string& a, const std::string& b, int port) {
    if (a == b || a == "0.0.0.0" || b == "0.0.0.0") return true;
    const oscpkt::Resolved x = oscpkt::resolveIPv4(a, port), y = oscpkt::resolveIPv4(b, port);
    for (const oscpkt::Endpoint& e : x.endpoints)
        for (const oscpkt::Endpoint& f : y.endpoints)
            if (e.address == f.address) return true;
    return false;
}

int checkOscQuery(Settings& s, const Given& g) {
    std::string error;
    if (!common::readMulticastSettings(g.ttl, g.interface, s.multicast, error)) return usage(error);
    s.oscqueryServing = g.oscquery;
    if (!s.oscqueryServing) return s.oscquery.name.empty() ? -1 : usage("--name needs --oscquery");
    if (oscqueryMissing() != nullptr) return usage(oscqueryMissing());
    if (!common::parseEndpoint(g.oscqueryText, "127.0.0.1", s.oscquery.host, s.oscquery.port, error))
        return usage("--oscquery " + error);
    if (s.serving && s.web.port == s.oscquery.port && sameTcpSocket(s.web.host, s.oscquery.host, s.web.port))
        return usage("--oscquery " + g.oscqueryText + " and --web" + (g.webText.empty() ? "" : " " + g.webText) +
                     " name the same TCP port " + std::to_string(s.web.port) + ": give each a port of its own");
    // Other programs show it in lists, and DNS-SD takes 63 bytes.
    if (s.oscquery.name.size() > 63) return usage("--name: at most 63 bytes");
    s.oscquery.origins = s.web.origins;
    return -1;
}

// What the options' values must be, beyond what the parser checks.
int check(Settings& s, const Given& g) {
    const std::vector<std::string>& to = g.to;
    const bool webGiven = g.web;
    const std::string& webText = g.webText;
    std::string error;
    if (s.watch && s.noView) return usage("--watch and --no-view ask for opposite things: give one");
    if (!common::parseEndpoint(s.listen, "", s.listenHost, s.listenPort, error)) return usage("--listen " + error);
    if (to.size() > kMaxDestinations) return usage("at most " + std::to_string(kMaxDestinations) + " destinations");
    for (const std::string& text : to) {
        std::optional<Destination> d = parseDestination(text, error);
        if (!d) return usage("--to " + error);
        s.destinations.push_back(*d);
    }
    s.serving = webGiven;
    if (!s.serving && !s.web.origins.empty()) return usage("--web-origin needs --web");
    if (s.serving && !common::parseEndpoint(webText.empty() ? kStreamPort : webText, "127.0.0.1", s.web.host,
                                            s.web.port, error))
        return usage("--web " + error);
    if (s.serving && webMissing() != nullptr) return usage(webMissing());
    if (!s.mapFiles.empty() && mapsMissing() != nullptr) return usage(mapsMissing());
    return checkOscQuery(s, g);
}

// Whether `host` is this computer: a datagram to it and `port` would reach
// a socket of the tap's own bound to that port.
bool isHere(const std::string& host, int port) {
    const oscpkt::Resolved r = oscpkt::resolveIPv4(host, port);
    for (const oscpkt::Endpoint& e : r.endpoints)
        if ((e.address >> 24) == 127 || oscpkt::isLocalAddress(e.address)) return true;
    return false;
}

// The control port is a socket of its own, never the stream's or a
// destination's: a datagram there is only ever a control message.
int checkControl(Settings& s, const std::string& text) {
    if (text.empty()) return -1;
    std::string error;
    if (!common::parseEndpoint(text, "127.0.0.1", s.control.host, s.control.port, error))
        return usage("--control " + error);
    if (controlMissing() != nullptr) return usage(controlMissing());
    if (s.mapFiles.empty()) return usage("--control needs --map: its actions act on the maps");
    if (s.control.port == s.listenPort) return usage("--control " + text + ": that is the port the tap listens on");
    for (const Destination& d : s.destinations)
        if (d.port == s.control.port && isHere(d.host, d.port))
            return usage("--control " + text + ": that is where --to " + d.text + " sends");
    return -1;
}

}  // namespace

std::vector<std::string> Settings::groups() const {
    std::vector<std::string> out;
    std::uint32_t address = 0;
    for (const Destination& d : destinations)
        if (common::parseDottedQuad(d.host, address) && common::isMulticast(address))
            out.push_back(d.host + ":" + std::to_string(d.port));
    return out;
}

int readCommandLine(int argc, char** argv, Settings& s) {
    CLI::App app{"trackosc-tap: watch, forward, reshape and record the trackosc stream"};
    describe(app);
    common::commandLineConventions(app, "trackosc-tap");
    s.listen = "127.0.0.1:" + kStreamPort;
    Given g;
    app.add_option("--listen", s.listen, "where to receive (" + s.listen + ")")->type_name("HOST:PORT");
    app.add_option("--to", g.to, "forward to [HOST:]PORT[/SHAPE][@HZ]; shapes raw (default), float, hands, wekinator; @0.1 to 10000; repeatable")
        ->type_name("DEST");
    app.add_option("--record", s.recordPath, "write every datagram received to a pcap file")->type_name("FILE.pcap");
    app.add_flag("--force", s.force, "let --record overwrite an existing file")->group("");
    CLI::Option* web = app.add_option("--web", g.webText, "serve the page and WebSocket feeds on TCP [HOST:]PORT")
                           ->expected(0, 1)
                           ->type_name("[[HOST:]PORT]");
    app.add_option("--web-origin", s.web.origins, "let pages from ORIGIN connect too (exact); repeatable")
        ->type_name("ORIGIN")
        ->group("");
    app.add_option("--map", s.mapFiles, "map the hands to messages as FILE (TOML) says, reloaded when saved; repeatable")->type_name("FILE");
    app.add_option("--control", g.controlText,
                   "take /recenter, /solo, /mute and /resend as OSC on UDP [HOST:]PORT (host: 127.0.0.1)")
        ->type_name("[HOST:]PORT");
    app.add_flag("--check", s.check, "read the --map files, say what is wrong, and end (0: good, 2: not)");
    app.add_flag("--watch", s.watch,
                 "show the stream live (the default in a terminal with nothing else to do, or with --map)");
    app.add_flag("--no-view", s.noView, "show no view, not even in a terminal: lines on stderr only");
    app.add_flag("--no-realtime", s.noRealtime, "keep the forwarding thread at normal priority, not real-time")
        ->group("");  // in the manual: --help stays one screen
    app.add_option("--multicast-ttl", g.ttl, "hops a group's datagrams may take, 0 to 255 (1: this network)")
        ->type_name("N")
        ->group("");
    app.add_option("--multicast-interface", g.interface, "send to groups through the interface with this IPv4 address")
        ->type_name("IP")
        ->group("");
    CLI::Option* oscquery = app.add_option("--oscquery", g.oscqueryText,
                                           "describe the stream by OSCQuery (HTTP and WebSocket) on TCP [HOST:]PORT")
                                ->type_name("[HOST:]PORT");
    app.add_option("--name", s.oscquery.name, "the name --oscquery and DNS-SD give this tap (trackosc on HOST)")
        ->type_name("NAME")
        ->group("");
    if (const int done = common::parseCommandLine(app, argc, argv, "trackosc-tap"); done >= 0) return done;
    g.web = web->count() > 0;
    g.oscquery = oscquery->count() > 0;
    if (const int done = check(s, g); done >= 0) return done;
    return checkControl(s, g.controlText);
}

}  // namespace tap
