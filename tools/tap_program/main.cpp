// trackosc-tap: receives the bridge's stream and, in one process, forwards it
// to any number of listeners in the shape each needs, records, shows and maps
// it (--map), serves it to browsers (--web), describes it by OSCQuery
// (--oscquery) and takes a performer's controls (--control, keys). This file
// and wiring.cpp put the parts together; tap/loop.hpp is the forwarding loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/exit_codes.hpp"
#include "feature/report.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/realtime.hpp"
#include "platform/system/stop.hpp"
#include "platform/system/terminal.hpp"
#include "tap/loop.hpp"
#include "tap/options.hpp"
#include "tap/recording.hpp"
#include "tap_program/wiring.hpp"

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
    tap::Features features;
    if (const int done = features.readCommandLine(argc, argv, s); done >= 0) return done;
    if (s.check) return tap::checkMapFiles(features.mapOptions.files, tap::loopsBackTo(s.listenHost, s.listenPort));
    platform::catchStopSignals();
    platform::preciseWakeUps();
    // Before any thread starts that asks for it: MIDI ports open with the maps.
    platform::setRealtimeWanted(!s.noRealtime);
    common::setMulticastSettings(s.multicast);

    std::string error;
    tap::Intake listener;
    if (!listener.open(s.listenHost, s.listenPort, error)) return fail(error, common::kExitFailure);
    if (const int done = features.make(s, listener); done >= 0) return done;

    tap::Forwarder forwarder(s.destinations);
    tap::Connector connector(features.loopsBack);
    tap::connectAtStart(forwarder, connector, s.destinations, s.listen);
    tap::Recording recording;
    if (!recording.open(s.recordPath, s.force, error)) return fail("--record " + error, common::kExitFailure);
    const bool view = s.viewInTerminal() && platform::isTerminal(stdout) && platform::enableTerminalSequences(stdout);
    tap::Console console;
    console.start();
    features.start([&console](const std::string& l) { console.say(l); }, view);

    tap::LoopParts parts{forwarder, connector, console};
    parts.recorder = recording.recorder();
    parts.features = features.list();
    parts.view = view;
    parts.summary = s.summaryElsewhere() && !view;
    parts.listening = s.listen;
    parts.listenPort = listener.boundPort();
    parts.realtime = !s.noRealtime;
    platform::ServiceNotices notices;
    tap::ServiceReport service(notices);
    if (service.present()) parts.service = &service;
    tap::ForwardingLoop loop(parts);
    service.ready(platform::monotonicNs());
    int rc = loop.run(listener);
    service.stopping();
    connector.stop();
    features.stop();
    const tap::Recording::End end = recording.finish(loop.recordingReported());
    if ((end.failed || !end.whole) && rc == common::kExitOk) rc = common::kExitFailure;
    console.say(end.lines + tap::closingLines(loop, parts, end.recorded));
    const bool said = console.finish(kFinishConsoleNs);
    platform::stopCompleted();
    // A stopped terminal or pipe holds the rest: end without it.
    if (!said || !end.whole) std::_Exit(rc);
    return rc;
}
