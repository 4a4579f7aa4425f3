// trackosc-tap: receives the bridge's stream (127.0.0.1:7022 unless told
// otherwise) and, in one process, forwards it to any number of listeners in
// the shape each needs, records it to a pcap file, and shows it.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "oscpkt.hpp"
#include "command_line.hpp"
#include "clock.hpp"
#include "stop.hpp"
#include "terminal.hpp"
#include "pcap.hpp"
#include "shapes.hpp"
#include "sample.hpp"
#include "udp_listener.hpp"
#include "udp_socket.hpp"
#include "watch.hpp"

namespace {

using trackosc::kPeriodNs;

constexpr std::size_t kMaxDestinations = 64;
constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kRedrawNs = 100000000;
// The stream comes every 4 ms. Sleeping in the kernel until a datagram
// wakes us costs a wake-up of an idle core per datagram (tens of
// microseconds, more on a virtual machine), so around the moment the next
// bundle is due we poll instead: from kSpinLeadNs before it until it comes,
// or until kSpinTailNs after, when the stream has stopped or drifted and
// we go back to sleeping until something arrives.
constexpr std::int64_t kSpinLeadNs = 150000;
constexpr std::int64_t kSpinTailNs = 1000000;

struct Output {
    tap::Destination where;
    oscpkt::UdpSocket link;
    bool connected = false;
    std::int64_t nextSlotNs = 0;   // for a capped rate: when the next may go
    std::int64_t retryNs = 0;      // when to try connecting again
    std::uint64_t sent = 0, failed = 0;
};

struct Counts {
    std::uint64_t forwarded = 0, skipped = 0;
};

bool connectOutput(Output& out, bool firstTime) {
    out.connected = out.link.connectTo(out.where.host, out.where.port, oscpkt::kIPv4Only);
    if (!out.connected && firstTime)
        std::fprintf(stderr, "trackosc-tap: %s: cannot send there yet (%s); trying again every second\n",
                     out.where.text.c_str(), out.link.errorMessage().c_str());
    return out.connected;
}

class Tap {
public:
    Tap(std::vector<std::unique_ptr<Output>> outputs, pcap::Writer* recorder, bool view, bool summary,
        std::string listening, std::uint16_t listenPort)
        : outputs_(std::move(outputs)), recorder_(recorder), view_(view), summary_(summary),
          listening_(std::move(listening)), listenPort_(listenPort) {
        for (int s = 0; s < tap::kShapes; ++s) needed_[s] = false;
        for (const auto& o : outputs_) needed_[static_cast<int>(o->where.shape)] = true;
        for (const auto& o : outputs_) {
            if (!actions_.empty()) actions_ += ", ";
            actions_ += "-> " + o->where.text;
        }
        if (recorder_ != nullptr) actions_ += std::string(actions_.empty() ? "" : ", ") + "recording";
    }

    int run(oscpkt::UdpListener& listener) {
        std::vector<unsigned char> buffer(65536);
        std::int64_t expectedNs = 0;  // wall-clock time the next bundle is due, 0: unknown
        std::int64_t nextRedraw = platform::monotonicNs(), nextSecond = nextRedraw + kSecondNs;
        if (view_) std::fputs("\x1b[?25l\x1b[2J", stdout);
        while (!platform::stopRequested()) {
            const std::int64_t nowMono = platform::monotonicNs();
            std::int64_t timerNs = nextSecond;
            if (view_ && nextRedraw < timerNs) timerNs = nextRedraw;
            std::int64_t waitNs = timerNs - nowMono;
            if (waitNs < 0) waitNs = 0;

            oscpkt::Datagram d;
            oscpkt::ReceiveResult r;
#ifdef _WIN32
            // Winsock's waits are too coarse to aim at the next bundle.
            (void)expectedNs;
            r = listener.receive(buffer.data(), buffer.size(), std::min<std::int64_t>(waitNs, kRedrawNs), d);
#else
            r = receiveAround(listener, buffer, expectedNs, waitNs, d);
#endif
            if (r == oscpkt::ReceiveResult::datagram) {
                handle(buffer.data(), d);
                expectedNs = d.receivedNs + kPeriodNs;
                // Catch-up bursts come back to back: take what is queued.
                while (!platform::stopRequested() &&
                       listener.receive(buffer.data(), buffer.size(), 0, d) == oscpkt::ReceiveResult::datagram) {
                    handle(buffer.data(), d);
                    expectedNs = d.receivedNs + kPeriodNs;
                }
            } else if (r == oscpkt::ReceiveResult::failed) {
                std::fprintf(stderr, "trackosc-tap: receiving failed\n");
                return tap::kExitFailure;
            }
            const std::int64_t now = platform::monotonicNs();
            if (view_ && now >= nextRedraw) {
                const std::string frame = tap::renderView(stats_, platform::wallClockNs(), listening_, actions_);
                std::fwrite(frame.data(), 1, frame.size(), stdout);
                std::fflush(stdout);
                nextRedraw = now + kRedrawNs;
            }
            if (now >= nextSecond) {
                everySecond(now);
                nextSecond += kSecondNs;
                if (nextSecond < now) nextSecond = now + kSecondNs;
            }
        }
        if (view_) std::fputs("\x1b[?25h\n", stdout);
        std::fflush(stdout);
        return tap::kExitOk;
    }

    const tap::StreamStats& stats() const { return stats_; }
    const Counts& counts() const { return counts_; }
    bool recordingFailed() const { return recordingFailed_; }

private:
#ifndef _WIN32
    oscpkt::ReceiveResult receiveAround(oscpkt::UdpListener& listener, std::vector<unsigned char>& buffer,
                                        std::int64_t expectedNs, std::int64_t waitNs, oscpkt::Datagram& d) {
        const std::int64_t now = platform::wallClockNs();
        if (expectedNs == 0 || now > expectedNs + kSpinTailNs) {
            return listener.receive(buffer.data(), buffer.size(), waitNs > 0 ? waitNs : 0, d);
        }
        const std::int64_t spinFrom = expectedNs - kSpinLeadNs;
        if (now < spinFrom) {
            const std::int64_t sleep = std::min(spinFrom - now, waitNs);
            const oscpkt::ReceiveResult r = listener.receive(buffer.data(), buffer.size(), sleep > 0 ? sleep : 0, d);
            if (r != oscpkt::ReceiveResult::timeout || sleep == waitNs) return r;
        }
        const std::int64_t spinUntil = expectedNs + kSpinTailNs;
        for (;;) {
            const oscpkt::ReceiveResult r = listener.receive(buffer.data(), buffer.size(), 0, d);
            if (r != oscpkt::ReceiveResult::timeout || platform::stopRequested()) return r;
            if (platform::wallClockNs() >= spinUntil) return oscpkt::ReceiveResult::timeout;
        }
    }
#endif

    void handle(const unsigned char* data, const oscpkt::Datagram& d) {
        tap::Sample sample;
        const bool isBundle = !d.truncated && tap::decodeSample(data, d.size, sample);
        stats_.add(d.receivedNs, d.sourceAddress, d.sourcePort, isBundle, isBundle ? &sample : nullptr);
        forward(data, d, isBundle ? &sample : nullptr);
        if (recorder_ != nullptr && recorder_->isOpen()) record(data, d);
    }

    void forward(const unsigned char* data, const oscpkt::Datagram& d, const tap::Sample* sample) {
        // Each shape that some destination wants is built once per datagram.
        oscpkt::PacketWriter shaped[tap::kShapes];
        if (sample != nullptr) {
            for (int s = 1; s < tap::kShapes; ++s)
                if (needed_[s]) tap::writeShape(static_cast<tap::Shape>(s), *sample, shaped[s]);
        }
        const std::int64_t now = platform::monotonicNs();
        for (auto& o : outputs_) {
            if (!o->connected) continue;
            const bool raw = o->where.shape == tap::Shape::raw;
            if (!raw && sample == nullptr) {
                ++counts_.skipped;
                continue;
            }
            if (o->where.maxRate > 0) {
                // The newest bundle once its slot has come; slots follow
                // each other by the period, so the rate does not drift.
                if (now < o->nextSlotNs) continue;
                const auto period = static_cast<std::int64_t>(1e9 / o->where.maxRate);
                o->nextSlotNs = o->nextSlotNs + period > now ? o->nextSlotNs + period : now + period;
            }
            const oscpkt::PacketWriter& w = shaped[static_cast<int>(o->where.shape)];
            const bool ok = raw ? o->link.sendPacket(data, static_cast<std::uint32_t>(d.size))
                                : o->link.sendPacket(w.packetData(), w.packetSize());
            // A listener that is not there (yet) shows as a refused send on
            // a later datagram; it costs that datagram only.
            if (ok) {
                ++o->sent;
                ++counts_.forwarded;
            } else {
                ++o->failed;
            }
        }
    }

    void record(const unsigned char* data, const oscpkt::Datagram& d) {
        pcap::UdpPacket p;
        p.timeNs = d.receivedNs;
        p.sourceAddress = d.sourceAddress;
        p.sourcePort = d.sourcePort;
        p.destinationAddress = d.destinationAddress;
        p.destinationPort = listenPort_;
        p.payload = data;
        p.size = d.size;
        std::string error;
        if (!recorder_->write(p, error)) stopRecording(error);
    }

    void stopRecording(const std::string& error) {
        std::fprintf(stderr, "trackosc-tap: recording stopped: %s\n", error.c_str());
        std::string ignored;
        recorder_->close(ignored);
        recordingFailed_ = true;
    }

    void everySecond(std::int64_t now) {
        if (recorder_ != nullptr && recorder_->isOpen()) {
            std::string error;
            if (!recorder_->flush(error)) stopRecording(error);
        }
        for (auto& o : outputs_)
            if (!o->connected && now >= o->retryNs) {
                connectOutput(*o, false);
                o->retryNs = now + kSecondNs;
            }
        if (summary_) {
            const std::string line = tap::summaryLine(stats_, platform::wallClockNs());
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }

    std::vector<std::unique_ptr<Output>> outputs_;
    pcap::Writer* recorder_;
    bool view_, summary_;
    std::string listening_, actions_;
    std::uint16_t listenPort_;
    bool needed_[tap::kShapes];
    tap::StreamStats stats_;
    Counts counts_;
    bool recordingFailed_ = false;
};

}  // namespace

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
        "Shapes: raw (default, byte for byte), float, hands, wekinator. Ctrl-C ends it.");
    tap::commandLineConventions(app, "trackosc-tap");
    std::string listen = "127.0.0.1:" + std::to_string(trackosc::kStreamPort);
    std::vector<std::string> to;
    std::string recordPath;
    bool force = false, watch = false;
    app.add_option("--listen", listen, "where to receive, HOST:PORT")->capture_default_str();
    app.add_option("--to", to, "forward to [HOST:]PORT[/SHAPE][@HZ]; repeatable (host: 127.0.0.1)")
        ->type_name("DEST");
    app.add_option("--record", recordPath, "write every datagram received to a pcap file")->type_name("FILE.pcap");
    app.add_flag("--force", force, "let --record overwrite an existing file");
    app.add_flag("--watch", watch, "show the stream live (the default in a terminal with nothing else to do)");
    if (const int done = tap::parseCommandLine(app, argc, argv, "trackosc-tap"); done >= 0) return done;

    std::string error, host;
    int port = 0;
    if (!tap::parseEndpoint(listen, "", host, port, error)) {
        std::fprintf(stderr, "trackosc-tap: --listen %s\n", error.c_str());
        return tap::kExitUsage;
    }
    if (to.size() > kMaxDestinations) {
        std::fprintf(stderr, "trackosc-tap: at most %zu destinations\n", kMaxDestinations);
        return tap::kExitUsage;
    }
    std::vector<std::unique_ptr<Output>> outputs;
    for (const std::string& text : to) {
        std::optional<tap::Destination> d = tap::parseDestination(text, error);
        if (!d) {
            std::fprintf(stderr, "trackosc-tap: --to %s\n", error.c_str());
            return tap::kExitUsage;
        }
        auto out = std::make_unique<Output>();
        out->where = *d;
        if (!connectOutput(*out, false) && out->link.errorMessage() != "connect failed") {
            // The resolver's verdict: this host name will not work later either.
            std::fprintf(stderr, "trackosc-tap: --to %s: %s\n", text.c_str(), out->link.errorMessage().c_str());
            return tap::kExitUsage;
        }
        if (!out->connected) connectOutput(*out, true);
        outputs.push_back(std::move(out));
    }

    oscpkt::UdpListener listener;
    if (!listener.open(host, port, error)) {
        std::fprintf(stderr, "trackosc-tap: %s\n", error.c_str());
        return tap::kExitFailure;
    }
    pcap::Writer recorder;
    if (!recordPath.empty() && !recorder.open(recordPath, force, error)) {
        std::fprintf(stderr, "trackosc-tap: --record %s\n", error.c_str());
        return tap::kExitFailure;
    }

    const bool terminal = platform::isTerminal(stdout);
    const bool nothingElse = outputs.empty() && recordPath.empty();
    const bool showing = watch || nothingElse;
    const bool view = showing && terminal;
    if (view) platform::enableTerminalSequences(stdout);
    platform::catchStopSignals();
    platform::preciseWakeUps();

    Tap t(std::move(outputs), recordPath.empty() ? nullptr : &recorder, view, showing && !terminal, listen,
          listener.boundPort());
    const int rc = t.run(listener);
    if (recorder.isOpen() && !recorder.close(error)) {
        std::fprintf(stderr, "trackosc-tap: recording: %s\n", error.c_str());
    }
    std::fprintf(stderr, "trackosc-tap: %llu received, %llu forwarded, %llu recorded, %llu skipped, %llu malformed\n",
                 static_cast<unsigned long long>(t.stats().received()),
                 static_cast<unsigned long long>(t.counts().forwarded),
                 static_cast<unsigned long long>(recorder.packets()),
                 static_cast<unsigned long long>(t.counts().skipped),
                 static_cast<unsigned long long>(t.stats().malformed()));
    if (rc != tap::kExitOk) return rc;
    return t.recordingFailed() ? tap::kExitFailure : tap::kExitOk;
}
