// trackosc-replay: sends the UDP payloads of a pcap capture to a listener
// (127.0.0.1:7022 unless told otherwise) on the recorded timing, so a patch
// can be built on a machine without the tracker with real, recorded motion.
#include <cstdio>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/endpoint.hpp"
#include "contract.hpp"
#include "clock.hpp"
#include "stop.hpp"
#include "terminal.hpp"
#include "common/pcap.hpp"
#include "replay/schedule.hpp"
#include "udp_socket.hpp"

namespace {

constexpr std::int64_t kSecondNs = 1000000000;
// The wait for each packet sleeps until shortly before its moment, then
// reads the clock for the last stretch, as the tap does before each
// bundle: a wake-up from a sleep comes late (tens of microseconds on Linux,
// more on a busy or virtual machine; up to a timer tick on Windows), a
// clock read within one. The stretch costs about lead / period of a core;
// platform::wakeUpLeadNs says what each system needs.
// False when a stop was requested before the moment came.
bool waitUntil(std::int64_t deadlineNs) {
    static const std::int64_t lead = platform::wakeUpLeadNs();
    if (deadlineNs - platform::monotonicNs() > lead && !platform::sleepUntil(deadlineNs - lead)) return false;
    while (platform::monotonicNs() < deadlineNs)
        if (platform::stopRequested()) return false;
    return !platform::stopRequested();
}

struct Progress {
    bool enabled = false;
    std::int64_t nextNs = 0;
    void show(std::uint64_t sent, std::uint64_t loop, double seconds) {
        if (!enabled) return;
        const std::int64_t now = platform::monotonicNs();
        if (now < nextNs) return;
        nextNs = now + kSecondNs / 4;
        std::fprintf(stderr, "\rtrackosc-replay: %llu sent, %.1f s into the capture, loop %llu\x1b[K",
                     static_cast<unsigned long long>(sent), seconds, static_cast<unsigned long long>(loop + 1));
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"trackosc-replay: send a recorded capture to a listener on its recorded timing"};
    app.footer(
        "Examples:\n"
        "  trackosc-replay show.pcap                     once, to the default --to\n"
        "  trackosc-replay show.pcap --loop              over and over, until Ctrl-C\n"
        "  trackosc-replay show.pcap --speed 0.5 --to 9000\n"
        "Reads trackosc-tap --record files and tcpdump -w captures (-i lo, -i any).");
    common::commandLineConventions(app, "trackosc-replay");
    std::string path, to = "127.0.0.1:" + std::to_string(trackosc::kStreamPort);
    bool loop = false;
    double speed = 1.0;
    int capturedPort = trackosc::kStreamPort;
    app.add_option("FILE.pcap", path, "the capture")->required();
    app.add_option("--to", to, "where to send, [HOST:]PORT")->capture_default_str();
    app.add_flag("--loop", loop, "start again at the end, until ended");
    app.add_option("--speed", speed, "play X times as fast, 0.001 to 1000")->capture_default_str()->type_name("X");
    app.add_option("--port", capturedPort, "take the packets captured to this destination port")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    if (const int done = common::parseCommandLine(app, argc, argv, "trackosc-replay"); done >= 0) return done;

    if (!replay::speedInRange(speed)) {
        std::fprintf(stderr, "trackosc-replay: --speed %g: must be from 0.001 to 1000 (see --help)\n", speed);
        return common::kExitUsage;
    }
    std::string error, host;
    int port = 0;
    if (!common::parseEndpoint(to, "127.0.0.1", host, port, error)) {
        std::fprintf(stderr, "trackosc-replay: --to %s\n", error.c_str());
        return common::kExitUsage;
    }
    oscpkt::UdpSocket link;
    if (!link.connectTo(host, port, oscpkt::kIPv4Only)) {
        std::fprintf(stderr, "trackosc-replay: --to %s: %s\n", to.c_str(), link.errorMessage().c_str());
        return common::kExitUsage;
    }
    platform::catchStopSignals();
    platform::preciseWakeUps();
    Progress progress;
    // Only a console that takes VT sequences gets the progress line (on
    // Windows each console stream is switched to them on its own).
    progress.enabled = platform::enableTerminalSequences(stderr);

    std::uint64_t sent = 0, failed = 0, loops = 0, matched = 0;
    replay::Schedule schedule(speed);
    schedule.beginPass(platform::monotonicNs());
    int rc = common::kExitOk;
    for (;;) {
        common::pcap::Reader reader;
        if (!reader.open(path, error)) {
            std::fprintf(stderr, "%strackosc-replay: %s\n", progress.enabled ? "\n" : "", error.c_str());
            return common::kExitFailure;
        }
        std::uint64_t passMatched = 0;
        std::int64_t firstCapture = 0;
        common::pcap::UdpPacket p;
        common::pcap::Reader::Next next = common::pcap::Reader::Next::end;
        while (!platform::stopRequested() && (next = reader.next(p, error)) == common::pcap::Reader::Next::packet) {
            if (p.destinationPort != capturedPort) continue;
            if (passMatched == 0) firstCapture = p.timeNs;
            if (!waitUntil(schedule.due(p.timeNs))) break;
            if (link.sendPacket(p.payload, static_cast<std::uint32_t>(p.size)))
                ++sent;
            else
                ++failed;
            ++passMatched;
            ++matched;
            progress.show(sent, loops,
                          static_cast<double>(replay::scaledInterval(firstCapture, p.timeNs, 1)) / 1e9);
        }
        if (platform::stopRequested()) break;
        if (next == common::pcap::Reader::Next::error) {
            std::fprintf(stderr, "%strackosc-replay: %s: %s\n", progress.enabled ? "\n" : "", path.c_str(),
                         error.c_str());
            rc = common::kExitFailure;
            break;
        }
        if (passMatched == 0) {
            std::fprintf(stderr, "%strackosc-replay: %s: no UDP packets to port %d\n", progress.enabled ? "\n" : "",
                         path.c_str(), capturedPort);
            rc = common::kExitFailure;
            break;
        }
        if (!loop) break;
        ++loops;
        schedule.beginPass(schedule.nextPassStart());
    }
    if (progress.enabled) std::fputs("\n", stderr);
    std::fprintf(stderr, "trackosc-replay: %llu sent, %llu failed, %llu passes\n",
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(failed),
                 static_cast<unsigned long long>(loops + (matched > 0 ? 1 : 0)));
    return rc;
}
