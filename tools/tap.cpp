// trackosc-tap: receives the bridge's stream (127.0.0.1 on the stream's port
// unless told otherwise) and, in one process, forwards it to any number of
// listeners in the shape each needs, records it to a pcap file, shows it,
// and serves it to browsers and WebSocket clients (--web). The forwarding
// thread only receives and sends; the terminal, the file, the resolver and
// the web side each have a thread of their own, so none of them can hold
// up a destination.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.hpp"
#include "common/command_line.hpp"
#include "tap/connector.hpp"
#include "tap/console.hpp"
#include "contract.hpp"
#include "tap/forwarder.hpp"
#include "map/report.hpp"
#include "common/multicast.hpp"
#include "common/pcap.hpp"
#include "tap/receive_wait.hpp"
#include "tap/recorder.hpp"
#include "tap/sample.hpp"
#include "stop.hpp"
#include "terminal.hpp"
#include "udp_listener.hpp"
#include "udp_sender.hpp"
#include "tap/watch.hpp"
#ifdef TRACKOSC_WEB
#include "web/server.hpp"
#endif
#ifdef TRACKOSC_MAP
#include "map/maps.hpp"
#endif
#ifdef TRACKOSC_OSCQUERY
#include "oscquery/dnssd.hpp"
#include "oscquery/server.hpp"
#endif

namespace {

constexpr std::size_t kMaxDestinations = 64;
constexpr std::int64_t kSecondNs = 1000000000;
// Between two redraws of the view; on Windows also the longest single wait for a datagram.
constexpr std::int64_t kRedrawNs = 100000000;
// Seconds of the stream that may wait for the disk.
constexpr std::size_t kRecordSlots = 512;
// How long the start waits for names to resolve before it goes on and
// leaves the rest to the resolver thread.
constexpr std::int64_t kResolveAtStartNs = 3 * kSecondNs;
// How long the end waits for the file and the terminal to take what is
// left: Ctrl-C must end the tap at once even when neither moves.
constexpr std::int64_t kFinishRecordingNs = 60000000;
constexpr std::int64_t kFinishConsoleNs = 30000000;
// Datagrams taken back to back before the rest of the loop gets its turn,
// so a sender faster than the tap cannot starve the caps, the view and the
// reconnections.
constexpr int kMostAtOnce = 64;

// A destination's connected socket as the forwarder sees it.
class SenderLink : public common::DatagramLink {
public:
    explicit SenderLink(std::unique_ptr<common::DestinationSender> sender) : sender_(std::move(sender)) {}
    oscpkt::SendOutcome send(const unsigned char* data, std::size_t size) override { return sender_->send(data, size); }
    oscpkt::Endpoint local() const override { return sender_->local(); }

private:
    std::unique_ptr<common::DestinationSender> sender_;
};

std::string line(const std::string& text) { return "trackosc-tap: " + text + "\n"; }

// A destination and what became of what it was sent: the view's line for
// it, and the summary's, are this one.
std::string destinationText(const tap::Target& o) {
    const tap::TargetCounts& c = o.counts();
    return tap::destinationLine(o.where().text, o.connected(), c.sent, c.refused, c.dropped);
}

std::string countsLine(const tap::Target& o) { return line(destinationText(o)); }

// What the web side takes of each datagram (web/server.hpp), and what it
// says of itself in the view; empty without --web.
struct WebSide {
    // The bytes are the forwarding thread's receive buffer, which the next receive overwrites:
    // whoever needs them after the call has to copy them.
    std::function<void(const unsigned char*, const oscpkt::Datagram&)> offer;
    std::function<std::string()> status;
};

// What the --map files make of each bundle (map/maps.hpp); empty without.
// `reportTo` gives the web side each map's values after each bundle.
struct MapSide {
    // The number is the arrival on the monotonic clock, not the datagram's own receivedNs.
    std::function<void(const tap::Sample&, std::int64_t)> onBundle;
    std::function<std::vector<std::string>()> status;
    std::function<void(std::function<void(const map::MapReport&)>)> reportTo;
};

// The forwarding thread's loop and what it does with a datagram. It owns the statistics and the
// clock that foretells the next bundle; the forwarder, connector, console and recorder belong to
// main, which has to keep them alive as long as this object. A null recorder means that nothing is
// recorded, and an empty function in `web` or `maps` that this side is off.
class Tap {
public:
    Tap(tap::Forwarder& forwarder, tap::Connector& connector, tap::Console& console, tap::Recorder* recorder,
        bool view, bool summary, std::string listening, std::uint16_t listenPort, WebSide web, MapSide maps)
        : forwarder_(forwarder), connector_(connector), console_(console), recorder_(recorder), view_(view),
          summary_(summary), listening_(std::move(listening)), listenPort_(listenPort), web_(std::move(web)),
          maps_(std::move(maps)) {}

    // One pass waits for a datagram or the nearest timer, handles what is queued, lets held
    // datagrams go, takes finished connections, and then redraws or does the once-a-second work if
    // that is due. It returns kExitOk after a stop request and kExitFailure when the wait for a
    // datagram reports a failure.
    int run(oscpkt::UdpListener& listener) {
        // Larger than the biggest payload UDP over IPv4 can carry (65507 bytes), so a datagram is
        // not cut for lack of room.
        std::vector<unsigned char> buffer(65536);
        // Redrawing is due at once, so the view appears in the first pass; the once-a-second work
        // waits out its first second.
        std::int64_t nextRedraw = platform::monotonicNs(), nextSecond = nextRedraw + kSecondNs;
        if (view_) console_.show("\x1b[?25l\x1b[2J");
        while (!platform::stopRequested()) {
            const std::int64_t now = platform::monotonicNs();
            // nextRedraw counts only with a view. Without one it is not moved on and stays in the
            // past, so it would make the wait zero in pass after pass and keep a processor busy.
            std::int64_t timerDue = view_ && nextRedraw < nextSecond ? nextRedraw : nextSecond;
            // Zero stands for no held datagram; taken as a time it would lie in the past and end
            // the wait at once.
            const std::int64_t held = forwarder_.nextHeldSlotNs();
            if (held != 0 && held < timerDue) timerDue = held;
#ifdef _WIN32
            // Winsock's waits are too coarse to aim at the next bundle.
            const std::int64_t wait = timerDue - now;
            // The wait is kept between 0 and 100 ms: a timer 30 ms overdue gives 0, one 700 ms
            // away gives 100 ms, and the loop comes round again. The second field is 0, so the
            // polling loop below does not run here.
            const tap::WaitPlan plan{wait < 0 ? 0 : (wait > kRedrawNs ? kRedrawNs : wait), 0};
#else
            // The plan takes the time at which the next bundle is expected, so that the sleep can
            // end short of it and the polling below meets the bundle without the delay of a
            // wake-up.
            const tap::WaitPlan plan = tap::planWait(now, clock_.expectedNs(), timerDue);
#endif
            oscpkt::Datagram d;
            oscpkt::ReceiveResult r = listener.receive(buffer.data(), buffer.size(), plan.sleepNs, d);
            // Polls with a zero timeout until the planned moment. A datagram, a failure or a stop
            // request ends it early.
            while (r == oscpkt::ReceiveResult::timeout && plan.spinUntilNs != 0 && !platform::stopRequested() &&
                   platform::monotonicNs() < plan.spinUntilNs)
                r = listener.receive(buffer.data(), buffer.size(), 0, d);
            if (r == oscpkt::ReceiveResult::datagram) {
                // This one counts towards the limit: n starts at 1, so a pass handles at most 64.
                // The buffer and `d` are reused by the receives that follow, so handle has to be
                // done with both when it returns.
                handle(buffer.data(), d);
                // Catch-up bursts and a backlog come back to back: take
                // what is queued, then let capped destinations send the
                // newest of it.
                for (int n = 1; n < kMostAtOnce && !platform::stopRequested() &&
                                listener.receive(buffer.data(), buffer.size(), 0, d) == oscpkt::ReceiveResult::datagram;
                     ++n)
                    handle(buffer.data(), d);
            } else if (r == oscpkt::ReceiveResult::failed) {
                console_.say(line("receiving failed"));
                return common::kExitFailure;
            }
            // Runs after a timeout too. The wait took the held slot's time into account, so a
            // capped destination gets its datagram when the slot comes due even if no new one
            // arrives.
            forwarder_.onQueueEmpty(platform::monotonicNs());
            takeConnections();
            // Read again, since handling up to 64 datagrams takes time and the `now` of the start
            // of the pass would be stale.
            const std::int64_t after = platform::monotonicNs();
            if (view_ && after >= nextRedraw) {
                console_.show(tap::renderView(stats_, platform::wallClockNs(), listening_, actions()));
                // Counted from now and not from the last due time, so redraws missed during a long
                // pass are not made up for.
                nextRedraw = after + kRedrawNs;
            }
            if (after >= nextSecond) {
                everySecond(after);
                // Adding to the due time keeps an even beat; a loop more than a second behind
                // starts a new one, so missed seconds are not run in a row. Due at 5.0 s and
                // reached at 5.2 s, the next is 6.0 s; reached at 7.5 s, 6.0 is already past and
                // the next is 8.5 s.
                nextSecond += kSecondNs;
                if (nextSecond < after) nextSecond = after + kSecondNs;
            }
        }
        // Makes the cursor visible again and leaves the view's last line, so that the closing
        // lines start on a line of their own.
        if (view_) console_.show("\x1b[?25h\n");
        return common::kExitOk;
    }

    // Read without a lock: run changes the statistics on its caller's thread, and main asks for
    // them once run has returned.
    const tap::StreamStats& stats() const { return stats_; }
    bool recordingReported() const { return recordingReported_; }

private:
    // The destinations come first, since their delay matters; the web side, the maps, the
    // statistics and the recorder follow in the same call. A datagram that the forwarder refuses
    // as the tap's own output reaches none of these.
    void handle(const unsigned char* data, const oscpkt::Datagram& d) {
        const std::int64_t nowMono = platform::monotonicNs();
        // Wall-clock time can be set back or forward, so the maps and the bundle clock get the
        // arrival on the monotonic clock, the one that run plans its waits with. The statistics
        // and the recording keep receivedNs as it came.
        const std::int64_t arrival = tap::arrivalOnMonotonic(d.receivedNs, platform::wallClockNs(), nowMono);
        tap::Sample sample;
        // `sample` starts out uninitialised and may be half filled after a failed decode. Hence
        // the null pointer for anything that is not a bundle, and the isBundle test before the
        // maps.
        const bool isBundle = !d.truncated && tap::decodeSample(data, d.size, sample);
        const tap::Sample* s = isBundle ? &sample : nullptr;
        // The check of --to against the listening address is made at the start alone; a
        // destination that connects later and leads back here is noticed by this refusal.
        if (!forwarder_.onDatagram(data, d.size, s, d.sourceAddress, d.sourcePort, nowMono)) {
            // Said once per run: a loop brings datagrams back as fast as they are sent, and a line
            // for each would flood the console.
            if (!loopReported_) {
                console_.say(line("datagrams from this tap's own output to " + ownOutputNamed(d) +
                                  " come back to it; they are not forwarded or recorded"));
                loopReported_ = true;
            }
            return;
        }
        // After the destinations: the web side never delays them.
        if (web_.offer) web_.offer(data, d);
        if (maps_.onBundle && isBundle) maps_.onBundle(sample, arrival);
        clock_.onArrival(arrival);
        stats_.add(d.receivedNs, d.sourceAddress, d.sourcePort, isBundle, s);
        if (recorder_ != nullptr) {
            // The address comes from the datagram, because a listener on all interfaces can be
            // reached at several; the port is the same for them all and is the listener's bound
            // one.
            common::pcap::UdpPacket p;
            p.timeNs = d.receivedNs;
            p.sourceAddress = d.sourceAddress;
            p.sourcePort = d.sourcePort;
            p.destinationAddress = d.destinationAddress;
            p.destinationPort = listenPort_;
            p.payload = data;
            p.size = d.size;
            recorder_->push(p);
        }
    }

    // The lines below the stream's own figures in the view: destinations, then recording, web and
    // maps, leaving out whichever is not in use.
    std::vector<std::string> actions() const {
        std::vector<std::string> lines;
        for (const tap::Target& o : forwarder_.outputs()) lines.push_back(destinationText(o));
        if (recorder_ != nullptr)
            lines.push_back(std::string(recorder_->failed() ? "recording stopped: " : "recording: ") +
                            std::to_string(recorder_->recorded()) + " recorded, " +
                            std::to_string(recorder_->lost()) + " not recorded");
        if (web_.status) lines.push_back(web_.status());
        // The returned vector is a temporary that lives until the loop ends, so its strings can be
        // moved out instead of copied.
        if (maps_.status)
            for (std::string& l : maps_.status()) lines.push_back(std::move(l));
        return lines;
    }

    // Finds the destination whose socket has the datagram's source address and port as its local
    // end. An unconnected destination has no link and is passed over; with no match the name is
    // "?".
    std::string ownOutputNamed(const oscpkt::Datagram& d) const {
        for (const tap::Target& o : forwarder_.outputs()) {
            const common::DatagramLink* link = o.link();
            if (link != nullptr && link->local().address == d.sourceAddress && link->local().port == d.sourcePort)
                return o.where().text;
        }
        return "?";
    }

    // The resolver thread makes the sockets and this hands them over, on the forwarding thread, so
    // a Target is not switched to a new link in the middle of a send.
    void takeConnections() {
        // r.index is the position given with the request, the same in the outputs, the
        // destinations and notFoundSaid_. Failures other than a missing name pass without a word
        // here, as everySecond asks again.
        for (tap::Connector::Result& r : connector_.collect()) {
            tap::Target& o = forwarder_.outputs()[r.index];
            if (r.sender) {
                o.connect(std::make_unique<SenderLink>(std::move(r.sender)));
                console_.say(line(o.where().text + ": sending there now"));
            } else if (r.error == oscpkt::ResolveError::notFound && !notFoundSaid_[r.index]) {
                // Too late to end the start; the name may yet come to exist.
                console_.say(line(o.where().text + ": " + r.text + "; trying again every second"));
                notFoundSaid_[r.index] = true;
            }
        }
    }

    // Asks anew for each destination without a connection; the answer is picked up by
    // takeConnections in a later pass. A failed recording is reported here, once, and does not
    // stop the forwarding.
    void everySecond(std::int64_t now) {
        std::vector<tap::Target>& outputs = forwarder_.outputs();
        for (std::size_t i = 0; i < outputs.size(); ++i)
            if (!outputs[i].connected()) connector_.request(i, outputs[i].where().host, outputs[i].where().port);
        if (recorder_ != nullptr && recorder_->failed() && !recordingReported_) {
            console_.say(line("recording stopped: " + recorder_->error() + "; forwarding goes on"));
            recordingReported_ = true;
        }
        // Set when the stream is to be shown but the live view cannot be: a line a second takes
        // its place.
        if (summary_) console_.show(tap::summaryLine(stats_, platform::wallClockNs()));
        (void)now;
    }

    tap::Forwarder& forwarder_;
    tap::Connector& connector_;
    tap::Console& console_;
    tap::Recorder* recorder_;
    bool view_, summary_;
    std::string listening_;
    std::uint16_t listenPort_;
    tap::StreamStats stats_;
    tap::BundleClock clock_;
    WebSide web_;
    MapSide maps_;
    bool loopReported_ = false, recordingReported_ = false;
    // One flag per destination. The initialiser reads forwarder_, which works because members are
    // initialised in the order of their declaration: forwarder_ has to stay above this one.
    std::vector<bool> notFoundSaid_ = std::vector<bool>(forwarder_.outputs().size(), false);
};

// A destination that leads straight back to where the tap listens would
// forward the tap's own output to itself, ever faster.
bool pointsAtListener(const oscpkt::Endpoint& to, std::uint32_t listenAddress, std::uint16_t listenPort) {
    if (to.port != listenPort) return false;
    if (listenAddress == 0) return oscpkt::isLocalAddress(to.address);
    return to.address == listenAddress;
}

// Names are resolved by the resolver thread from the start, so a Ctrl-C
// while one takes its time ends the tap at once. A name that does not exist
// and a destination that leads back here end the tap.
void connectAtStart(tap::Forwarder& forwarder, tap::Connector& connector,
                    const std::vector<tap::Destination>& destinations, const oscpkt::UdpListener& listener,
                    const std::string& listen) {
    // The index travels with the request, as a quick name can be answered before a slow one asked
    // for earlier; `answered` then tells which are still open after the wait.
    for (std::size_t i = 0; i < destinations.size(); ++i)
        connector.request(i, destinations[i].host, destinations[i].port);
    std::vector<bool> answered(destinations.size(), false);
    for (tap::Connector::Result& r : connector.collectAll(destinations.size(), kResolveAtStartNs)) {
        const tap::Destination& d = destinations[r.index];
        answered[r.index] = true;
        if (r.error == oscpkt::ResolveError::notFound) {
            std::fprintf(stderr, "trackosc-tap: --to %s: %s\n", d.text.c_str(), r.text.c_str());
            // _Exit need not flush the streams, so the message is pushed out first.
            std::fflush(stderr);
            std::_Exit(common::kExitUsage);  // the resolver thread may still be busy
        }
        // Not fatal: the output stays unconnected, and that is what makes everySecond ask again.
        if (!r.sender) {
            std::fprintf(stderr, "trackosc-tap: %s: cannot send there yet (%s); trying again every second\n",
                         d.text.c_str(), r.text.c_str());
            continue;
        }
        // Compares the resolved address, so a name that stands for this machine is caught as well
        // as a number.
        if (pointsAtListener(r.sender->remote(), listener.boundAddress(), listener.boundPort())) {
            std::fprintf(stderr,
                         "trackosc-tap: --to %s: that is where this tap listens (%s), so it would receive "
                         "its own output\n",
                         d.text.c_str(), listen.c_str());
            std::fflush(stderr);
            std::_Exit(common::kExitUsage);
        }
        forwarder.outputs()[r.index].connect(std::make_unique<SenderLink>(std::move(r.sender)));
    }
    // A stop during the wait ends here. main opens the recording after this function, so neither
    // this exit nor the two above create or overwrite a file.
    if (platform::stopRequested()) {
        std::fflush(stderr);
        std::_Exit(common::kExitOk);
    }
    // No answer within the three seconds: the name is left to the resolver thread, and
    // takeConnections connects it when it comes through.
    for (std::size_t i = 0; i < destinations.size(); ++i)
        if (!answered[i])
            std::fprintf(stderr, "trackosc-tap: %s: the name does not resolve yet; trying again every second\n",
                         destinations[i].text.c_str());
}

#ifdef TRACKOSC_WEB
// Starts the web side, says where to look, and hands it the stream and the
// maps' values.
bool serveWeb(web::Server& server, const web::Settings& settings, WebSide& web, MapSide& maps,
              std::string& error) {
    if (!server.start(settings, error)) return false;
    const std::string address = server.pageAddress();
    std::fprintf(stderr, "trackosc-tap: open %s in a browser (WebSockets: /json, /raw, /float, /hands, "
                 "/wekinator, /stats%s)\n", address.c_str(), maps.reportTo ? ", /maps" : "");
    web.offer = [&server](const unsigned char* data, const oscpkt::Datagram& d) { server.offer(data, d); };
    // `address` is captured by value because it is a local that ends with this call.
    web.status = [&server, address] {
        return "web: " + address + ", " + std::to_string(server.handoffDropped()) + " dropped for the web";
    };
    if (maps.reportTo) maps.reportTo([&server](const map::MapReport& r) { server.offerMap(r); });
    return true;
}
#endif

}  // namespace

// Checks the command line, then opens things in an order that matters: the listener first, as the
// loop checks need its bound address; then maps, web, destinations and the recording file; last
// the recorder, the console and the loop. At the end the helpers are stopped before the summary is
// put together, so that their last counts are in it.
int main(int argc, char** argv) {
    CLI::App app{"trackosc-tap: watch, forward, reshape and record the trackosc stream"};
    app.footer(
        "Examples:\n"
        "  trackosc-tap                                 watch the stream (in a terminal)\n"
        "  trackosc-tap --to 7023 --to 9000/float       a second listener, and a float-only one\n"
        "  trackosc-tap --to 6448/wekinator@60          Wekinator, 60 inputs a second\n"
        "  trackosc-tap --to 192.168.1.20:" + std::to_string(trackosc::kStreamPort) +
        "          a program on another computer\n"
        "  trackosc-tap --record show.pcap              record; trackosc-replay plays it back\n"
        "  trackosc-tap --web                           both hands in a browser: http://127.0.0.1:" +
        std::to_string(trackosc::kStreamPort) + "/\n"
        "  trackosc-tap --map hands.toml                the hands scaled, smoothed, as events, as FILE says\n"
        "Shapes: raw (default, byte for byte), float, hands, wekinator. @HZ: 0.1 to 10000. Ctrl-C ends it.");
    common::commandLineConventions(app, "trackosc-tap");
    std::string listen = "127.0.0.1:" + std::to_string(trackosc::kStreamPort);
    std::vector<std::string> to;
    std::string recordPath;
    bool force = false, watch = false;
    std::string webText;
    std::vector<std::string> webOrigins;
    // The text is built before parsing, while `listen` still holds the default, so the help shows
    // the default and not what the user gave.
    app.add_option("--listen", listen, "where to receive (" + listen + ")")->type_name("HOST:PORT");
    app.add_option("--to", to, "forward to [HOST:]PORT[/SHAPE][@HZ]; repeatable (host: 127.0.0.1)")
        ->type_name("DEST");
    app.add_option("--record", recordPath, "write every datagram received to a pcap file")->type_name("FILE.pcap");
    app.add_flag("--force", force, "let --record overwrite an existing file");
    // The value may be left out, so a bare --web leaves webText empty; whether the option was
    // given is told by its count.
    CLI::Option* web = app.add_option("--web", webText, "serve the page and WebSocket feeds on TCP [HOST:]PORT")
                           ->expected(0, 1)
                           ->type_name("[[HOST:]PORT]");
    app.add_option("--web-origin", webOrigins, "let pages from ORIGIN connect too (exact); repeatable")
        ->type_name("ORIGIN");
    std::vector<std::string> mapFiles;
    bool check = false;
    app.add_option("--map", mapFiles, "map the hands to messages as FILE (TOML) says, reloaded when saved; repeatable")->type_name("FILE");
    app.add_flag("--check", check, "read the --map files, say what is wrong, and end (0: good, 2: not)");
    app.add_flag("--watch", watch, "show the stream live (the default in a terminal with nothing else to do)");
    common::MulticastOptions multicast;
    common::addMulticastOptions(app, multicast);
#ifdef TRACKOSC_OSCQUERY
    oscquery::Options oscqueryOptions;
    oscquery::addOptions(app, oscqueryOptions);
    oscquery::Settings oscquerySettings;
    bool describing = false;
#endif
    // A negative result means go on; zero or more is the exit code to end with, zero included.
    if (const int done = common::parseCommandLine(app, argc, argv, "trackosc-tap"); done >= 0) return done;

    std::string error, host;
    int port = 0;
    if (!common::applyMulticastOptions(multicast, error)) {
        std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str());
        return common::kExitUsage;
    }
#ifdef TRACKOSC_OSCQUERY
    // The comma drops what fprintf returns, and the exit code is what main gives back.
    if (!oscquery::checkOptions(oscqueryOptions, oscquerySettings, describing, error))
        return std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str()), common::kExitUsage;
    oscquerySettings.origins = webOrigins;
#endif
    if (!common::parseEndpoint(listen, "", host, port, error)) {
        std::fprintf(stderr, "trackosc-tap: --listen %s\n", error.c_str());
        return common::kExitUsage;
    }
    if (to.size() > kMaxDestinations) {
        std::fprintf(stderr, "trackosc-tap: at most %zu destinations\n", kMaxDestinations);
        return common::kExitUsage;
    }
    std::vector<tap::Destination> destinations;
    for (const std::string& text : to) {
        std::optional<tap::Destination> d = tap::parseDestination(text, error);
        if (!d) {
            std::fprintf(stderr, "trackosc-tap: --to %s\n", error.c_str());
            return common::kExitUsage;
        }
        destinations.push_back(*d);
    }
    const bool serving = web->count() > 0;
    std::string webHost;
    int webPort = 0;
    if (!serving && !webOrigins.empty()) {
        std::fprintf(stderr, "trackosc-tap: --web-origin needs --web\n");
        return common::kExitUsage;
    }
    // A bare --web takes the stream's own port number. That does not clash with the listener, as
    // TCP and UDP ports are separate.
    if (serving && !common::parseEndpoint(webText.empty() ? std::to_string(trackosc::kStreamPort) : webText,
                                       "127.0.0.1", webHost, webPort, error)) {
        std::fprintf(stderr, "trackosc-tap: --web %s\n", error.c_str());
        return common::kExitUsage;
    }
#ifndef TRACKOSC_WEB
    // --web is known to the parser in a build without the web side too, so the user reads the
    // reason instead of an unknown-option error.
    if (serving) {
        std::fprintf(stderr, "trackosc-tap: this build has no --web (it was built without Boost.Beast)\n");
        return common::kExitUsage;
    }
#endif
#ifndef TRACKOSC_MAP
    if (!mapFiles.empty()) {
        std::fprintf(stderr, "trackosc-tap: this build has no --map (it was built without toml++)\n");
        return common::kExitUsage;
    }
#endif
#ifdef TRACKOSC_MAP
    // Ends before the listener is opened, so map files can be checked while another tap is using
    // the port.
    if (check) return map::Maps::checkFiles(mapFiles) ? common::kExitOk : common::kExitUsage;
#endif
    // Before the names are resolved, as connectAtStart looks for a stop request after its wait.
    platform::catchStopSignals();
    platform::preciseWakeUps();

    oscpkt::UdpListener listener;
    if (!listener.open(host, port, error)) {
        std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str());
        return common::kExitFailure;
    }
    MapSide mapSide;
#ifdef TRACKOSC_MAP
    // The listener's address is set once it is open; the loader thread only reads it.
    map::Maps maps({mapFiles, [&listener](const oscpkt::Endpoint& to) {
                             return pointsAtListener(to, listener.boundAddress(), listener.boundPort());
                         }});
    if (!maps.load(error)) return std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str()), common::kExitUsage;
    if (!maps.empty()) {
        // Set only when there are maps, as an empty function is what tells Tap and serveWeb that
        // there are none. The references hold because `maps` is declared before `t` and so is
        // destroyed after it.
        mapSide.onBundle = [&maps](const tap::Sample& s, std::int64_t ns) { maps.onBundle(s, ns); };
        mapSide.status = [&maps] { return maps.statusLines(); };
        mapSide.reportTo = [&maps](std::function<void(const map::MapReport&)> to) { maps.reportTo(std::move(to)); };
    }
#endif
    WebSide webSide;
#ifdef TRACKOSC_WEB
    web::Server webServer;
    if (serving && !serveWeb(webServer, {webHost, webPort, webOrigins}, webSide, mapSide, error)) {
        std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str());
        return common::kExitFailure;
    }
#endif

#ifdef TRACKOSC_OSCQUERY
    oscquery::Server oscqueryServer;
    oscquery::Announcer announcer;
    // Has to follow serveWeb, which assigns webSide.offer outright and would overwrite whatever
    // was put there before.
    if (describing && !oscquery::serve(oscqueryServer, oscquerySettings, webSide.offer, error))
        return std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str()), common::kExitFailure;
    if (describing) {
        std::vector<std::string> groups;
        std::uint32_t address = 0;
        for (const tap::Destination& d : destinations)
            if (common::parseDottedQuad(d.host, address) && common::isMulticast(address))
                groups.push_back(d.host + ":" + std::to_string(d.port));
        oscquery::announce(announcer, oscqueryServer, groups);
        if (mapSide.reportTo) mapSide.reportTo([&oscqueryServer](const map::MapReport& r) { oscqueryServer.offerMap(r); });
    }
#endif

    tap::Forwarder forwarder(destinations);
    tap::Connector connector;
    connectAtStart(forwarder, connector, destinations, listener, listen);

    common::pcap::Writer writer;
    if (!recordPath.empty() && !writer.open(recordPath, force, error)) {
        std::fprintf(stderr, "trackosc-tap: --record %s\n", error.c_str());
        return common::kExitFailure;
    }
    std::unique_ptr<tap::Recorder> recorder;
    if (!recordPath.empty()) {
        recorder = std::make_unique<tap::Recorder>(writer, kRecordSlots);
        recorder->start();
    }

    const bool terminal = platform::isTerminal(stdout);
    // With no options in a terminal the view comes up by itself. When output goes to a pipe,
    // `showing` holds but `view` does not, and Tap prints a summary line each second; with
    // --record and no --watch it shows neither.
    const bool nothingElse = destinations.empty() && recordPath.empty() && !serving && mapFiles.empty();
    const bool showing = watch || nothingElse;
    const bool view = showing && terminal && platform::enableTerminalSequences(stdout);
    tap::Console console;
    console.start();
#ifdef TRACKOSC_MAP
    // After console.start, since messages from the maps go through the console.
    maps.start([&console](const std::string& l) { console.say(l); });
#endif

    Tap t(forwarder, connector, console, recorder.get(), view, showing && !view, listen, listener.boundPort(),
          webSide, mapSide);
    std::string summaryExtra;
    int rc = t.run(listener);
    // From here no datagram is taken, and the helpers are stopped one by one. The maps go before
    // the servers because the functions given to reportTo call into them.
    connector.stop();
#ifdef TRACKOSC_MAP
    maps.stop();
#endif
#ifdef TRACKOSC_OSCQUERY
    announcer.stop();
    oscqueryServer.stop();
#endif
#ifdef TRACKOSC_WEB
    webServer.stop();
    if (webServer.handoffDropped() > 0)
        summaryExtra = ", " + std::to_string(webServer.handoffDropped()) + " not handed to the web (it did not keep up)";
#endif
#ifdef TRACKOSC_OSCQUERY
    summaryExtra += oscqueryServer.summary();
#endif

    bool whole = true;
    std::string closing;
    if (recorder) {
        // False when the recorder could not finish in time. Its thread may then still be at work
        // on the writer, which is why writer.packets() is read below only when `whole` is true.
        whole = recorder->finish(kFinishRecordingNs);
        if (recorder->failed()) {
            // A failed recording turns a good exit into a failure but leaves a failure from run as
            // it is. The reason is added here only if everySecond has not already given it.
            if (rc == common::kExitOk) rc = common::kExitFailure;
            if (!t.recordingReported()) closing += line("recording stopped: " + recorder->error());
        } else if (!whole) {
            rc = common::kExitFailure;
            closing += line("recording: the file or pipe did not take the last datagrams in time");
        }
    }
    const tap::ForwardCounts& counts = forwarder.counts();
    // After a failed write the file holds what the writer kept of it.
    const std::uint64_t recorded = !recorder ? 0 : whole && recorder->failed() ? writer.packets() : recorder->recorded();
    std::string summary = std::to_string(t.stats().received()) + " received, " + std::to_string(counts.forwarded) +
                          " forwarded, " + std::to_string(recorded) + " recorded, " +
                          std::to_string(t.stats().malformed()) + " malformed";
    // Not recorded and looped appear only when they are not zero, so an untroubled run ends with
    // the four basic counts.
    if (recorder && recorder->lost() > 0) summary += ", " + std::to_string(recorder->lost()) + " not recorded";
    if (counts.looped > 0) summary += ", " + std::to_string(counts.looped) + " looped";
    summary += summaryExtra;
    closing += line(summary);
    for (const tap::Target& o : forwarder.outputs()) closing += countsLine(o);
    if (mapSide.status)
        for (const std::string& l : mapSide.status()) closing += line(l);
    console.say(closing);
    const bool said = console.finish(kFinishConsoleNs);
    platform::stopCompleted();
    // _Exit runs no destructors, so the end does not hang on a thread that is stuck in a write.
    if (!said || !whole) {
        // A stopped terminal or pipe holds the rest: end without it.
        std::_Exit(rc);
    }
    return rc;
}
