// Side-by-side timings of what the bridge does every 4 ms:
//   bundle/*  one cycle's 1056-byte bundle, built by trackosc exactly as the
//             bridge builds it, and the same bytes built with oscpack and
//             with liblo;
//   cycle/*   one whole cycle (two fetches from the simulated base, the
//             bundle, the send to a receiver on loopback) against a bare
//             send() of the same 1056 bytes; and the cycle without its send.
// Before timing, the three bundles are compared byte for byte; any
// difference ends the run with an error. `--check` does only that.
// Heap allocations are counted per iteration (allocations.hpp).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <oscpack/osc/OscOutboundPacketStream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allocations.hpp"
#include "cycle.hpp"
#include "message_table.hpp"
#include "oscpkt.hpp"
#include "udp_socket.hpp"

// ---- the tracker: a fixed sample, or the real simulated base -------------

namespace {

sixenseSample g_fixed[2];
using Fetch = int (*)(int, sixenseSample*);
Fetch g_simulatedFetch = nullptr;  // set while timing whole cycles

sixenseSample makeSample(float seed) {
    sixenseSample s{};
    for (int i = 0; i < 3; ++i) s.pos[i] = seed * 100.0f + static_cast<float>(i) * 11.5f;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s.rot_mat[i][j] = i == j ? 0.75f : 0.125f * seed;
    for (int i = 0; i < 4; ++i) s.rot_quat[i] = 0.5f - 0.01f * seed * static_cast<float>(i);
    s.joystick_x = 17;
    s.joystick_y = 200;
    s.trigger = 255;
    s.buttons = 0x120;
    return s;
}

void loadSimulatedBase() {
    void* lib = ::dlopen(TRACKOSC_SIXENSE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "trackosc_bench: cannot load %s: %s\n", TRACKOSC_SIXENSE_LIBRARY, ::dlerror());
        std::exit(1);
    }
    auto init = reinterpret_cast<int (*)()>(::dlsym(lib, "sixenseInit"));
    auto setBase = reinterpret_cast<int (*)(int)>(::dlsym(lib, "sixenseSetActiveBase"));
    g_simulatedFetch = reinterpret_cast<Fetch>(::dlsym(lib, "sixenseGetNewestData"));
    init();
    setBase(0);
}

}  // namespace

extern "C" int sixenseGetNewestData(int which, sixenseSample* data) {
    if (g_simulatedFetch != nullptr) return g_simulatedFetch(which, data);
    *data = g_fixed[which];
    return 0;
}

namespace {

// ---- the three bundle builders --------------------------------------------

float floatAt(const sixenseSample& s, std::size_t offset) {
    float f;
    std::memcpy(&f, reinterpret_cast<const unsigned char*>(&s) + offset, sizeof f);
    return f;
}

std::int32_t intFor(const sixenseSample& s, const trackosc::MessageRow& row) {
    if (row.kind == trackosc::ValueKind::byte) return reinterpret_cast<const unsigned char*>(&s)[row.offset];
    return (s.buttons & row.mask) != 0 ? 1 : 0;
}

// Exactly the bridge's cycle, but for the send.
template <typename Use>
void trackoscBundle(Use use) {
    oscpkt::PacketWriter writer;
    writer.startBundle(oscpkt::TimeTag::immediate());
    trackosc::CycleMessages messages = trackosc::makeCycleMessages();
    trackosc::addControllerMessages(0, &messages[0], writer);
    trackosc::addControllerMessages(1, &messages[trackosc::kRowsPerController], writer);
    use(writer.packetData(), writer.packetSize());
}

std::size_t oscpackBundle(char* buffer, std::size_t capacity) {
    osc::OutboundPacketStream p(buffer, capacity);
    p << osc::BeginBundleImmediate;
    for (int c = 0; c < 2; ++c) {
        for (const trackosc::MessageRow& row : trackosc::messageTable) {
            p << osc::BeginMessage(row.address[c].data());
            if (row.kind == trackosc::ValueKind::float32)
                p << floatAt(g_fixed[c], row.offset);
            else
                p << static_cast<osc::int32>(intFor(g_fixed[c], row));
            p << osc::EndMessage;
        }
    }
    p << osc::EndBundle;
    return p.Size();
}

std::size_t libloBundle(char* buffer, std::size_t capacity) {
    lo_timetag immediately;  // LO_TT_IMMEDIATE is a C compound literal
    immediately.sec = 0;
    immediately.frac = 1;
    lo_bundle b = lo_bundle_new(immediately);
    for (int c = 0; c < 2; ++c) {
        for (const trackosc::MessageRow& row : trackosc::messageTable) {
            lo_message m = lo_message_new();
            if (row.kind == trackosc::ValueKind::float32)
                lo_message_add_float(m, floatAt(g_fixed[c], row.offset));
            else
                lo_message_add_int32(m, intFor(g_fixed[c], row));
            lo_bundle_add_message(b, row.address[c].data(), m);
        }
    }
    std::size_t size = capacity;
    lo_bundle_serialise(b, buffer, &size);
    lo_bundle_free_recursive(b);
    return size;
}

bool sameBytes() {
    std::vector<unsigned char> ours;
    trackoscBundle([&](const unsigned char* p, std::uint32_t n) { ours.assign(p, p + n); });
    char oscpack[2048], liblo[2048];
    const std::size_t oscpackSize = oscpackBundle(oscpack, sizeof oscpack);
    const std::size_t libloSize = libloBundle(liblo, sizeof liblo);
    bool same = true;
    auto compare = [&](const char* name, const char* bytes, std::size_t size) {
        if (size != ours.size() || std::memcmp(bytes, ours.data(), size) != 0) {
            std::size_t at = 0;
            while (at < size && at < ours.size() && static_cast<unsigned char>(bytes[at]) == ours[at]) ++at;
            std::fprintf(stderr, "trackosc_bench: %s gives %zu bytes, trackosc %zu; first difference at byte %zu\n", name,
                         size, ours.size(), at);
            same = false;
        }
    };
    compare("oscpack", oscpack, oscpackSize);
    compare("liblo", liblo, libloSize);
    if (ours.size() != 1056) {
        std::fprintf(stderr, "trackosc_bench: trackosc's bundle is %zu bytes, not 1056\n", ours.size());
        same = false;
    }
    return same;
}

template <typename Body>
void timed(benchmark::State& state, Body body) {
    const long before = g_allocations.load();
    for (auto _ : state) body();
    state.counters["allocs/iter"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void bundleTrackosc(benchmark::State& state) {
    timed(state, [] {
        trackoscBundle([](const unsigned char* p, std::uint32_t n) {
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(n);
        });
    });
}

void bundleOscpack(benchmark::State& state) {
    char buffer[2048];
    timed(state, [&] { benchmark::DoNotOptimize(oscpackBundle(buffer, sizeof buffer)); });
}

void bundleLiblo(benchmark::State& state) {
    char buffer[2048];
    timed(state, [&] { benchmark::DoNotOptimize(libloBundle(buffer, sizeof buffer)); });
}

// A receiver on loopback that drains its socket for as long as it lives.
class DrainingReceiver {
public:
    DrainingReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Drained in batches by polling without sleeping, so the receiver
        // keeps up with either sender and never needs waking: a wake-up
        // costs more than the send itself on a virtual machine, and how often
        // it happens would depend on the sender's pace, not its work.
        thread_ = std::thread([this] {
            constexpr int kBatch = 64;
            static char buffers[kBatch][2048];
            mmsghdr messages[kBatch];
            iovec iov[kBatch];
            while (!stop_.load()) {
                for (int i = 0; i < kBatch; ++i) {
                    iov[i] = {buffers[i], sizeof buffers[i]};
                    messages[i] = {};
                    messages[i].msg_hdr.msg_iov = &iov[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                const int n = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
                if (n > 0) received_.fetch_add(n, std::memory_order_relaxed);
            }
        });
    }
    ~DrainingReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    long received() const { return received_.load(); }

private:
    int fd_;
    int port_ = 0;
    std::atomic<long> received_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The share of sent datagrams the receiver took; below 1 the sender outran it
// and sends got cheaper than they are for a listener that keeps up.
void reportDelivery(benchmark::State& state, const DrainingReceiver& receiver) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.counters["delivered"] = static_cast<double>(receiver.received()) / static_cast<double>(state.iterations());
}

void cycleTrackosc(benchmark::State& state) {
    DrainingReceiver receiver;
    oscpkt::UdpSocket link;
    if (!link.connectTo("127.0.0.1", receiver.port(), oscpkt::kIPv4Only)) {
        state.SkipWithError("connect failed");
        return;
    }
    loadSimulatedBase();
    timed(state, [&] { trackosc::runCycle(link); });
    g_simulatedFetch = nullptr;
    reportDelivery(state, receiver);
}

// The cycle's own work, to tell it from the send: fetches and bundle only.
void cycleWithoutSend(benchmark::State& state) {
    loadSimulatedBase();
    timed(state, [&] {
        trackoscBundle([](const unsigned char* p, std::uint32_t n) {
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(n);
        });
    });
    g_simulatedFetch = nullptr;
}

void cycleBareSend(benchmark::State& state) {
    DrainingReceiver receiver;
    std::vector<unsigned char> packet;
    trackoscBundle([&](const unsigned char* p, std::uint32_t n) { packet.assign(p, p + n); });
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(receiver.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timed(state, [&] { benchmark::DoNotOptimize(::send(fd, packet.data(), packet.size(), 0)); });
    ::close(fd);
    reportDelivery(state, receiver);
}

// Keeps each benchmark's time for the ratios printed at the end: the median
// when runs are repeated (--benchmark_repetitions), else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so saved results stay plain text.
    RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> nsPerIteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                nsPerIteration[name] = r.GetAdjustedRealTime();
                medians_.insert(name);
            } else if (r.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
                nsPerIteration[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    g_fixed[0] = makeSample(1.0f);
    g_fixed[1] = makeSample(-2.0f);
    if (!sameBytes()) return 1;
    std::printf("bundle bytes: trackosc, oscpack and liblo give the same 1056 bytes\n");
    if (argc > 1 && std::string(argv[1]) == "--check") return 0;

    benchmark::RegisterBenchmark("bundle/trackosc", bundleTrackosc);
    benchmark::RegisterBenchmark("bundle/oscpack", bundleOscpack);
    benchmark::RegisterBenchmark("bundle/liblo", bundleLiblo);
    benchmark::RegisterBenchmark("cycle/trackosc", cycleTrackosc);
    benchmark::RegisterBenchmark("cycle/bare_send", cycleBareSend);
    benchmark::RegisterBenchmark("cycle/without_send", cycleWithoutSend);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& t = reporter.nsPerIteration;
    auto ratio = [&](const char* name, const char* a, const char* b, double target) {
        if (t.count(a) == 0 || t.count(b) == 0) return;
        const double r = t[a] / t[b];
        std::printf("ratio %-28s %6.3f  (target <= %.1f: %s)\n", name, r, target, r <= target ? "met" : "MISSED");
    };
    std::printf("\n");
    ratio("bundle trackosc / oscpack", "bundle/trackosc", "bundle/oscpack", 0.3);
    ratio("bundle trackosc / liblo", "bundle/trackosc", "bundle/liblo", 0.1);
    ratio("cycle trackosc / bare send", "cycle/trackosc", "cycle/bare_send", 1.2);
    benchmark::Shutdown();
    return 0;
}
