// trackosc-replay: sends the UDP payloads of a pcap capture to a listener
// (127.0.0.1:7022 unless told otherwise) on the recorded timing, so a patch
// can be built on a machine without the tracker with real, recorded motion.
#include <cstdio>

#include "common/exit_codes.hpp"
#include "osc/udp_socket.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/stop.hpp"
#include "platform/system/terminal.hpp"
#include "replay/options.hpp"
#include "replay/player.hpp"

int main(int argc, char** argv) {
    replay::Playback s;
    if (const int done = replay::readCommandLine(argc, argv, s); done >= 0) return done;
    oscpkt::UdpSocket link;
    if (!link.connectTo(s.host, s.port, oscpkt::kIPv4Only)) {
        std::fprintf(stderr, "trackosc-replay: --to %s: %s\n", s.to.c_str(), link.errorMessage().c_str());
        return common::kExitUsage;
    }
    platform::catchStopSignals();
    platform::preciseWakeUps();
    // Only a console that takes VT sequences gets the progress line (on
    // Windows each console stream is switched to them on its own).
    const bool progress = platform::enableTerminalSequences(stderr);
    replay::PlayCounts c;
    const int rc = replay::play(s, link, progress, c);
    if (c.unreadable) return rc;
    if (progress) std::fputs("\n", stderr);
    std::fprintf(stderr, "trackosc-replay: %llu sent, %llu failed, %llu passes\n",
                 static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.failed),
                 static_cast<unsigned long long>(c.loops + (c.matched > 0 ? 1 : 0)));
    return rc;
}
