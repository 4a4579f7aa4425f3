#include "replay/player.hpp"

#include <cstdio>
#include <string>

#include "common/exit_codes.hpp"
#include "common/pcap.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/stop.hpp"
#include "replay/schedule.hpp"

namespace replay {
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

int play(const Playback& s, oscpkt::UdpSocket& link, bool showProgress, PlayCounts& c) {
    Progress progress;
    progress.enabled = showProgress;
    std::string error;
    Schedule schedule(s.speed);
    schedule.beginPass(platform::monotonicNs());
    for (;;) {
        common::pcap::Reader reader;
        if (!reader.open(s.path, error)) {
            std::fprintf(stderr, "%strackosc-replay: %s\n", progress.enabled ? "\n" : "", error.c_str());
            c.unreadable = true;
            return common::kExitFailure;
        }
        std::uint64_t passMatched = 0;
        std::int64_t firstCapture = 0;
        common::pcap::UdpPacket p;
        common::pcap::Reader::Next next = common::pcap::Reader::Next::end;
        while (!platform::stopRequested() && (next = reader.next(p, error)) == common::pcap::Reader::Next::packet) {
            if (p.destinationPort != s.capturedPort) continue;
            if (passMatched == 0) firstCapture = p.timeNs;
            if (!waitUntil(schedule.due(p.timeNs))) break;
            if (link.sendPacket(p.payload, static_cast<std::uint32_t>(p.size)))
                ++c.sent;
            else
                ++c.failed;
            ++passMatched;
            ++c.matched;
            progress.show(c.sent, c.loops,
                          static_cast<double>(scaledInterval(firstCapture, p.timeNs, 1)) / 1e9);
        }
        if (platform::stopRequested()) break;
        if (next == common::pcap::Reader::Next::error) {
            std::fprintf(stderr, "%strackosc-replay: %s: %s\n", progress.enabled ? "\n" : "", s.path.c_str(),
                         error.c_str());
            return common::kExitFailure;
        }
        if (passMatched == 0) {
            std::fprintf(stderr, "%strackosc-replay: %s: no UDP packets to port %d\n", progress.enabled ? "\n" : "",
                         s.path.c_str(), s.capturedPort);
            return common::kExitFailure;
        }
        if (!s.loop) break;
        ++c.loops;
        schedule.beginPass(schedule.nextPassStart());
    }
    return common::kExitOk;
}

}  // namespace replay
