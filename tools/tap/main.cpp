// trackosc-tap: receives the bridge's stream (127.0.0.1 on the stream's port
// unless told otherwise) and, in one process, forwards it to any number of
// listeners in the shape each needs, records it to a pcap file, shows it,
// maps it (--map) and serves it to browsers and WebSocket clients (--web).
// This file wires the parts; tap/loop.hpp is the forwarding thread.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "clock.hpp"
#include "common/exit_codes.hpp"
#include "map/report.hpp"
#include "stop.hpp"
#include "tap/loop.hpp"
#include "tap/options.hpp"
#include "tap/recording.hpp"
#include "terminal.hpp"

namespace {

// How long the end waits for the terminal to take what is left.
constexpr std::int64_t kFinishConsoleNs = 30000000;

int fail(const std::string& text, int status) {
    std::fprintf(stderr, "trackosc-tap: %s\n", text.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    tap::Settings s;
    if (const int done = tap::readCommandLine(argc, argv, s); done >= 0) return done;
    if (s.check) return tap::checkMapFiles(s.mapFiles);
    platform::catchStopSignals();
    platform::preciseWakeUps();

    std::string error;
    oscpkt::UdpListener listener;
    if (!listener.open(s.listenHost, s.listenPort, error)) return fail(error, common::kExitFailure);
    // The listener's address is set once it is open; the other threads only read it.
    const common::LoopsBack loopsBack = [&listener](const oscpkt::Endpoint& to) {
        return tap::pointsAtListener(to, listener.boundAddress(), listener.boundPort());
    };
    std::unique_ptr<tap::MapSide> maps = tap::makeMapSide(s.mapFiles, loopsBack, error);
    if (!maps && !s.mapFiles.empty()) return fail(error, common::kExitUsage);
    std::unique_ptr<tap::WebSide> web;
    if (s.serving && !(web = tap::makeWebSide(s.web, maps ? &maps->desk() : nullptr, error))) return fail(error, common::kExitFailure);
    if (web && maps) maps->reportTo([w = web.get()](const map::MapReport& r) { w->offerMap(r); });

    tap::Forwarder forwarder(s.destinations);
    tap::Connector connector(loopsBack);
    tap::connectAtStart(forwarder, connector, s.destinations, s.listen);
    tap::Recording recording;
    if (!recording.open(s.recordPath, s.force, error)) return fail("--record " + error, common::kExitFailure);

    const bool showing = s.watch || s.nothingElse();
    const bool view = showing && platform::isTerminal(stdout) && platform::enableTerminalSequences(stdout);
    tap::Console console;
    console.start();
    if (maps) maps->start([&console](const std::string& l) { console.say(l); });

    tap::LoopParts parts{forwarder, connector, console, recording.recorder(), web.get(), maps.get(),
                         view, showing && !view, s.listen, listener.boundPort()};
    tap::Tap loop(parts);
    int rc = loop.run(listener);
    connector.stop();
    if (maps) maps->stop();
    std::string extra;
    if (web) {
        web->stop();
        if (web->dropped() > 0)
            extra = ", " + std::to_string(web->dropped()) + " not handed to the web (it did not keep up)";
    }
    const tap::Recording::End end = recording.finish(loop.recordingReported());
    if ((end.failed || !end.whole) && rc == common::kExitOk) rc = common::kExitFailure;
    console.say(end.lines + tap::closingLines(loop, parts, end.recorded, extra));
    const bool said = console.finish(kFinishConsoleNs);
    platform::stopCompleted();
    // A stopped terminal or pipe holds the rest: end without it.
    if (!said || !end.whole) std::_Exit(rc);
    return rc;
}
