#include "tap_program/wiring.hpp"

#include <cstdio>
#include <initializer_list>

#include "common/command_line.hpp"
#include "common/exit_codes.hpp"
#include "feature/report.hpp"
#include "osc/udp_sender.hpp"
#include "tap/connector.hpp"

namespace tap {
namespace {

int fail(const std::string& text, int status) {
    std::fprintf(stderr, "trackosc-tap: %s\n", text.c_str());
    return status;
}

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

// Whether `host` is this computer: a datagram to it and `port` would reach
// a socket of the tap's own bound to that port.
bool isHere(const std::string& host, int port) {
    const oscpkt::Resolved r = oscpkt::resolveIPv4(host, port);
    for (const oscpkt::Endpoint& e : r.endpoints)
        if ((e.address >> 24) == 127 || oscpkt::isLocalAddress(e.address)) return true;
    return false;
}

// What the features' checks ask of the tap and of each other.
class Answers : public Neighbours {
public:
    Answers(const Settings& s, const Features& f) : s_(s), f_(f) {}
    std::string udpTaken(const std::string& option, const std::string& host, int port) const override {
        (void)host;
        if (port == s_.listenPort) return option + ": that is the port the tap listens on";
        for (const Destination& d : s_.destinations)
            if (d.port == port && isHere(d.host, d.port)) return option + ": that is where --to " + d.text + " sends";
        return {};
    }
    // --web and --oscquery each on a TCP port of its own.
    std::string tcpTaken(const std::string& option, const std::string& host, int port) const override {
        const WebOptions& web = f_.webOptions;
        if (web.asked && web.settings.port == port && sameTcpSocket(web.settings.host, host, web.settings.port))
            return option + " and --web" + (web.text.empty() ? "" : " " + web.text) + " name the same TCP port " +
                   std::to_string(web.settings.port) + ": give each a port of its own";
        return {};
    }
    // --control needs --map.
    std::string needs(const std::string& option) const override {
        if (option == "--control" && f_.mapOptions.files.empty())
            return "--control needs --map: its actions act on the maps";
        return {};
    }

private:
    const Settings& s_;
    const Features& f_;
};

}  // namespace

int Features::readCommandLine(int argc, char** argv, Settings& s) {
    CLI::App app{TapOptions::kTitle};
    TapOptions own(s);
    // In the order --help shows them.
    own.addFirst(app);
    webOptions.add(app);
    mapOptions.add(app);
    controlOptions.add(app);
    own.addOthers(app);
    oscqueryOptions.add(app);
    if (const int done = common::parseCommandLine(app, argc, argv, "trackosc-tap"); done >= 0) return done;
    // In the order the faults are told: of two, always the same one.
    const Answers answers(s, *this);
    if (const int done = own.checkFirst(); done >= 0) return done;
    if (const int done = webOptions.check(answers); done >= 0) return done;
    if (const int done = mapOptions.check(answers); done >= 0) return done;
    if (const int done = own.checkOthers(); done >= 0) return done;
    if (const int done = oscqueryOptions.check(answers); done >= 0) return done;
    if (const int done = controlOptions.check(answers); done >= 0) return done;
    // The page's origins are OSCQuery's too.
    oscqueryOptions.settings.origins = webOptions.settings.origins;
    s.featureWork = webOptions.asked || !mapOptions.files.empty();
    s.featureInView = !mapOptions.files.empty();
    return -1;
}

int Features::make(const Settings& s, const Intake& listener) {
    std::string error;
    const std::vector<std::string>& mapFiles = mapOptions.files;
    if (!mapFiles.empty() && !(control = makeControlSide(controlOptions.settings, error)))
        return fail("--control " + error, common::kExitFailure);
    loopsBack = [&listener, c = control.get()](const oscpkt::Endpoint& to) {
        return pointsAtListener(to, listener.boundAddress(), listener.boundPort()) || (c && c->receives(to));
    };
    maps = makeMapSide(mapFiles, loopsBack, error);
    if (!maps && !mapFiles.empty()) return fail(error, common::kExitUsage);
    if (webOptions.asked && !(web = makeWebSide(webOptions.settings, maps ? &maps->desk() : nullptr, error)))
        return fail(error, common::kExitFailure);
    if (web && maps) maps->reportTo([w = web.get()](const map::MapReport& r) { w->offerMap(r); });
    if (oscqueryOptions.asked && !(oscquery = makeOscQuerySide(oscqueryOptions.settings, s.groups(), error)))
        return fail(error, common::kExitFailure);
    if (oscquery && maps) maps->reportTo([q = oscquery.get()](const map::MapReport& r) { q->offerMap(r); });
    if (control) control->actOn(*maps);
    return -1;
}

std::vector<Feature*> Features::list() const {
    std::vector<Feature*> all;
    for (Feature* f : std::initializer_list<Feature*>{web.get(), oscquery.get(), maps.get(), control.get()})
        if (f != nullptr) all.push_back(f);
    return all;
}

void Features::start(const Say& say, bool view) {
    for (Feature* f : list()) f->start(say, view);
}

void Features::stop() {
    const std::vector<Feature*> all = list();
    for (auto f = all.rbegin(); f != all.rend(); ++f) (*f)->stop();
}

}  // namespace tap
