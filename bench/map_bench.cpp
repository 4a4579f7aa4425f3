// What a map costs the forwarding thread for each bundle: a map of all 52
// values smoothed with the One Euro filter, plus yaw, pitch, roll, the
// hands' distance and relative positions (65 rules, one bundle out), beside
// the float shape of the same bundle; and 8 rules more on the hands' yaw
// and position beside 8 on their recentred heading and offset, which cost
// a turn more each. Heap allocations are counted per
// bundle (allocations.hpp); --check only makes sure there are none
// once the map runs, with MIDI out and the page's report beside it, and
// exits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "allocations.hpp"
#include "feature/report.hpp"
#include "feature/shapes.hpp"
#include "map/map_file.hpp"
#include "map/mapping.hpp"
#include "map/recenter.hpp"
#include "midi/output.hpp"

namespace {

constexpr std::int64_t kPeriodNs = 4000000;

// Takes the datagram and forgets it: the cost measured is the map's, not a
// socket's.
class Discard : public common::DatagramLink {
public:
    oscpkt::SendOutcome send(const unsigned char* data, std::size_t size) override {
        benchmark::DoNotOptimize(data);
        bytes_ += size;
        return oscpkt::SendOutcome::sent;
    }
    oscpkt::Endpoint local() const override { return {0x7F000001, 40000}; }

private:
    std::size_t bytes_ = 0;
};

std::string smoothed(const std::string& address, const std::string& source) {
    return "[[output.message]]\naddress = \"" + address + "\"\nfrom = \"" + source +
           "\"\nsmooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }\n";
}

// Every stream value and the derived ones before the recentred: 65 rules.
std::string fullMap() {
    std::string text = "[[output]]\nto = \"9000\"\n";
    for (map::SourceId id = 0; id < map::derived::heading; ++id)
        text += smoothed("/m/" + std::to_string(id), map::sourceName(id));
    return text;
}

// 8 rules more: the hands' yaw and position, or their recentred heading and offset.
std::string eightMore(bool recentred) {
    std::string text;
    for (const char* hand : {"left", "right"}) {
        const std::string h(hand);
        text += smoothed("/r/" + h + "/turn", h + (recentred ? ".heading" : ".yaw"));
        for (const char* axis : {"x", "y", "z"})
            text += smoothed("/r/" + h + "/" + axis, h + (recentred ? ".offset." : ".position.") + axis);
    }
    return text;
}

// A MIDI port that takes every message and forgets it.
class DiscardPort : public midi::Port {
public:
    std::string open(const midi::PortSettings&) override { return {}; }
    midi::Sent send(const midi::Message&) override { return midi::Sent::ok; }
    void close() override {}
};

// Controllers, pitch bend, pressure and a note, all moving.
const char* const kMidi = R"([[midi]]
  [[midi.message]]
  cc = 1
  from = "left.trigger"
  scale = [0, 255, 0, 127]
  [[midi.message]]
  cc14 = 2
  from = "right.trigger"
  scale = [0, 255, 0, 16383]
  [[midi.message]]
  pitch_bend = true
  from = "left.joystick.x"
  scale = [0, 255, 0, 16383]
  [[midi.message]]
  pressure = true
  from = "right.joystick.y"
  scale = [0, 255, 0, 127]
  [[midi.message]]
  note = 36
  channel = 10
  from = "left.joystick.y"
  threshold = 128
)";

std::unique_ptr<map::Mapping> runningMap(const std::string& more = {}) {
    std::string error;
    std::unique_ptr<map::Mapping> m = map::readMap(fullMap() + more, "full.toml", error);
    if (!m) {
        std::fprintf(stderr, "map_bench: %s\n", error.c_str());
        std::exit(1);
    }
    for (map::OscOutput& o : m->outputs())
        for (auto& d : o.to) {
            d->link = std::make_unique<Discard>();
            d->ready = true;
        }
    return m;
}

// A moving sample: every value changes from one bundle to the next.
void move(tap::Sample& s, std::int64_t n) {
    for (std::size_t k = 0; k < trackosc::kValues; ++k) {
        s.isInt[k] = trackosc::tagOf(k) == trackosc::Tag::int32;
        const double x = std::sin(static_cast<double>(n) * 0.01 + static_cast<double>(k));
        if (s.isInt[k]) {
            s.bits[k] = static_cast<std::uint32_t>(static_cast<std::int32_t>(128 + 127 * x));
        } else {
            const float f = static_cast<float>(k < 3 || (k >= 26 && k < 29) ? 300 * x : x);
            std::memcpy(&s.bits[k], &f, 4);
        }
    }
}

void mapAllSmoothed(benchmark::State& state) {
    std::unique_ptr<map::Mapping> m = runningMap();
    tap::Sample s{};
    std::int64_t n = 0;
    move(s, n);
    m->onBundle(s, 0);
    const long before = g_allocations.load();
    for (auto _ : state) {
        ++n;
        move(s, n);
        m->onBundle(s, n * kPeriodNs);
    }
    state.counters["allocations"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void mapEightMore(benchmark::State& state, bool recentred) {
    std::unique_ptr<map::Mapping> m = runningMap(eightMore(recentred));
    tap::Sample s{};
    std::int64_t n = 0;
    move(s, n);
    // Both hands recentred somewhere off the base's axes.
    map::RecenterState centre;
    map::recenter(centre, map::kBothHands, s);
    m->onBundle(s, 0, &centre);
    const long before = g_allocations.load();
    for (auto _ : state) {
        ++n;
        move(s, n);
        m->onBundle(s, n * kPeriodNs, &centre);
    }
    state.counters["allocations"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void floatShape(benchmark::State& state) {
    tap::Sample s{};
    std::int64_t n = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        move(s, ++n);
        oscpkt::PacketWriter w;
        tap::writeShape(tap::Shape::floats, s, w);
        benchmark::DoNotOptimize(w.packetData());
    }
    state.counters["allocations"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

// The moving of the sample alone, to take off both.
void moveOnly(benchmark::State& state) {
    tap::Sample s{};
    std::int64_t n = 0;
    for (auto _ : state) {
        move(s, ++n);
        benchmark::DoNotOptimize(s.bits[0]);
    }
}

BENCHMARK(mapAllSmoothed)->Name("map/65 rules smoothed");
BENCHMARK_CAPTURE(mapEightMore, plain, false)->Name("map/65 rules + 8 on yaw and position");
BENCHMARK_CAPTURE(mapEightMore, recentred, true)->Name("map/65 rules + 8 on heading and offset");
BENCHMARK(floatShape)->Name("shape/float");
BENCHMARK(moveOnly)->Name("sample/moved");

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") != 0) continue;
        std::unique_ptr<map::Mapping> m = runningMap(kMidi);
        // Its port open, the MIDI output's thread counts too.
        for (map::MidiOutput& o : m->midi()) {
            o.output = std::make_shared<midi::PortWriter>(
                o.port, [](std::string&) { return std::make_unique<DiscardPort>(); },
                [](const std::string& line) { std::fprintf(stderr, "map_bench: %s\n", line.c_str()); });
            o.output->start();
            o.sink = std::make_unique<midi::PortWriterSink>(*o.output);
            while (!o.output->open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto report = std::make_unique<map::MapReport>();
        tap::Sample s{};
        move(s, 0);
        m->onBundle(s, 0);
        m->report(*report);
        const long before = g_allocations.load();
        for (std::int64_t n = 1; n <= 1000; ++n) {
            move(s, n);
            m->onBundle(s, n * kPeriodNs);
            m->report(*report);
        }
        const long made = g_allocations.load() - before;
        report->description.reset();
        // The port's thread takes the queue when the machine lets it run,
        // maybe not once during the 1000 bundles; stopping it has it take
        // what waits first, so what the port took is counted after.
        for (map::MidiOutput& o : m->midi()) o.output->stop();
        const midi::PortCounts sent = m->midi().front().output->counts();
        if (made != 0) {
            std::fprintf(stderr, "map_bench: %ld allocations in 1000 bundles through a running map\n", made);
            return 1;
        }
        if (sent.sent < 100 || report->midiMessages != 5) {
            std::fprintf(stderr, "map_bench: the MIDI port took %llu messages, the report holds %u\n",
                         static_cast<unsigned long long>(sent.sent), report->midiMessages);
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
