// What trackosc-tap does with each bundle it forwards in a shape: check it
// is the bridge's bundle, read its 52 values and build the float shape (the
// same 52 messages, every argument float32). Beside it the same work with
// liblo: each element decoded with lo_message_deserialise, the output built
// as an lo_bundle and serialised. Before timing, both outputs are compared
// byte for byte; a difference ends the run with an error.
#include <benchmark/benchmark.h>
#include <lo/lo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "feature/sample.hpp"
#include "feature/shapes.hpp"
#include "osc/osc_reader.hpp"
#include "osc/oscpkt.hpp"

namespace {

// A bundle of the bridge's layout with changing values.
std::vector<unsigned char> bridgeBundle() {
    oscpkt::PacketWriter w;
    w.startBundle(oscpkt::TimeTag::immediate());
    for (std::size_t k = 0; k < trackosc::kValues; ++k) {
        oscpkt::Message m(trackosc::addressOf(k), oscpkt::TimeTag::immediate());
        if (trackosc::tagOf(k) == trackosc::Tag::float32)
            m.pushFloat(static_cast<float>(k) * 0.25f - 3.0f);
        else
            m.pushInt32(static_cast<std::int32_t>(k % 2));
        w.addMessage(m);
    }
    return std::vector<unsigned char>(w.packetData(), w.packetData() + w.packetSize());
}

std::vector<unsigned char> reshapeTrackosc(const std::vector<unsigned char>& in) {
    tap::Sample sample;
    if (!tap::decodeSample(in.data(), in.size(), sample)) return {};
    oscpkt::PacketWriter w;
    tap::writeShape(tap::Shape::floats, sample, w);
    return std::vector<unsigned char>(w.packetData(), w.packetData() + w.packetSize());
}

std::vector<unsigned char> reshapeLiblo(std::vector<unsigned char>& in) {
    // LO_TT_IMMEDIATE is a compound literal, which C++ does not have.
    lo_timetag immediately;
    immediately.sec = 0;
    immediately.frac = 1;
    lo_bundle out = lo_bundle_new(immediately);
    std::vector<lo_message> made;
    std::size_t at = 16;
    while (at + 4 <= in.size()) {
        const std::size_t size = oscpkt::readBigEndian32(in.data() + at);
        at += 4;
        int result = 0;
        lo_message m = lo_message_deserialise(in.data() + at, size, &result);
        if (m == nullptr) break;
        const char* path = reinterpret_cast<const char*>(in.data() + at);
        lo_arg** argv = lo_message_get_argv(m);
        const char* types = lo_message_get_types(m);
        lo_message f = lo_message_new();
        lo_message_add_float(f, types[0] == 'i' ? static_cast<float>(argv[0]->i) : argv[0]->f);
        lo_bundle_add_message(out, path, f);
        made.push_back(f);
        lo_message_free(m);
        at += size;
    }
    std::size_t length = 0;
    void* bytes = lo_bundle_serialise(out, nullptr, &length);
    std::vector<unsigned char> result(static_cast<unsigned char*>(bytes), static_cast<unsigned char*>(bytes) + length);
    std::free(bytes);
    lo_bundle_free(out);
    for (lo_message f : made) lo_message_free(f);
    return result;
}

void reshapeWithTrackosc(benchmark::State& state) {
    const std::vector<unsigned char> in = bridgeBundle();
    for (auto _ : state) benchmark::DoNotOptimize(reshapeTrackosc(in));
}

void reshapeWithLiblo(benchmark::State& state) {
    std::vector<unsigned char> in = bridgeBundle();
    for (auto _ : state) benchmark::DoNotOptimize(reshapeLiblo(in));
}

BENCHMARK(reshapeWithTrackosc)->Name("reshape/trackosc");
BENCHMARK(reshapeWithLiblo)->Name("reshape/liblo");

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> in = bridgeBundle();
    if (reshapeTrackosc(in) != reshapeLiblo(in) || reshapeTrackosc(in).size() != trackosc::kBundleBytes) {
        std::fprintf(stderr, "reshape_bench: trackosc and liblo build different float bundles\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check") == 0) return 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
