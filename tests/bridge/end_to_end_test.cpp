// The real trackosc on the simulated base, heard on 127.0.0.1:7022 for 2 s:
// every datagram checked, and the count held against the 4 ms grid.
//
//     end_to_end_tests [gtest flags] [-- COMMAND ARGS...]
//
// COMMAND starts the bridge instead of the trackosc of this build, for
// example `wine trackosc.exe`.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bridge_process.hpp"
#include "osc_decode.hpp"
#include "rotation.hpp"
#include "udp_receiver.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> g_command = {TRACKOSC_EXE};

// The receiver is bound before the bridge starts, so the first datagram already has a listener.
// The test then runs in two stages: it collects for two seconds without decoding, stops the
// bridge, and checks the stored datagrams afterwards, so slow checks cannot stretch the receive
// times that the rate is computed from.
TEST(EndToEndTest, SimulatedBaseStreamsFullBundlesOnTheGrid) {
    UdpReceiver receiver(7022);
    BridgeProcess bridge(g_command);
    ASSERT_GT(bridge.pid(), 0);

    std::vector<Bytes> datagrams;
    Clock::time_point first{}, last{};
    const auto listenFor = std::chrono::seconds(2);
    Bytes d;
    // The first datagram may take a while under an emulator; after it they
    // come every 4 ms.
    while (datagrams.empty() || Clock::now() - first < listenFor) {
        // A silence longer than the limit ends the collecting without failing by itself; the
        // checks below judge what has arrived by then.
        if (!receiver.receive(d, datagrams.empty() ? 30000 : 2000)) break;
        last = Clock::now();
        // Taking `first` from the same reading as `last` makes the span start at exactly zero, and
        // the two seconds count from the first datagram, not from the start of the process.
        if (datagrams.empty()) first = last;
        datagrams.push_back(d);
    }
    EXPECT_TRUE(bridge.stop()) << "trackosc ended by itself";
    EXPECT_EQ(bridge.outputBytes(), 0) << "trackosc printed something";
    ASSERT_GT(datagrams.size(), 1u) << "no datagrams from trackosc";

    // The count against the grid, generously: receive times jitter on a busy machine.
    const double span = std::chrono::duration<double>(last - first).count();
    // N datagrams enclose N - 1 periods, hence the + 1: a span of 2.0 s expects 501 and tolerates
    // about 50 either way.
    const double expected = span / 0.004 + 1;
    EXPECT_NEAR(static_cast<double>(datagrams.size()), expected, expected * 0.1)
        << datagrams.size() << " datagrams in " << span << " s";

    // One set per message position, holding the raw argument bits, so a value that stays the same
    // through the whole run leaves a set of size one.
    std::vector<std::set<std::uint32_t>> seen(52);
    std::size_t handsDiffer = 0;
    for (std::size_t n = 0; n < datagrams.size(); ++n) {
        const Bytes& dg = datagrams[n];
        ASSERT_EQ(dg.size(), 1056u) << "datagram " << n;
        DecodedBundle b;
        std::string why;
        ASSERT_TRUE(decodeBundle(dg, b, why)) << "datagram " << n << ": " << why;
        ASSERT_EQ(b.timeTag, 1u);
        ASSERT_EQ(b.messages.size(), 52u);
        for (std::size_t k = 0; k < 52; ++k) {
            const DecodedMessage& m = b.messages[k];
            ASSERT_EQ(m.address, expectedAddresses()[k]) << "datagram " << n;
            ASSERT_EQ(m.tags, std::string(1, expectedTagsPerController()[k % 26])) << m.address;
            seen[k].insert(m.args[0]);
        }
        for (int hand = 0; hand < 2; ++hand) {
            // Each hand owns 26 consecutive messages, so rows count from 0 within a hand: 0-2
            // position, 3-5 byte values, 6-12 buttons, 13-16 quaternion, 17-25 matrix.
            const auto* m = &b.messages[hand * 26];
            auto f = [&](int row) { return static_cast<double>(floatFromBits(m[row].args[0])); };
            for (int row = 3; row < 6; ++row) ASSERT_LE(m[row].args[0], 255u) << m[row].address;
            for (int row = 6; row < 13; ++row) ASSERT_LE(m[row].args[0], 1u) << m[row].address;
            Rotation r{{f(13), f(14), f(15), f(16)}, {}};
            // The matrix rows arrive row by row: element [1][2] is row 17 + 3 + 2 = 22.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) r.m[i][j] = f(17 + 3 * i + j);
            ASSERT_EQ(rotationFault(r, 1e-4), "") << "hand " << hand << ", datagram " << n;
            for (int row = 0; row < 3; ++row) ASSERT_TRUE(std::isfinite(f(row)));
        }
        if (b.messages[0].args[0] != b.messages[26].args[0]) ++handsDiffer;
    }
    EXPECT_EQ(handsDiffer, datagrams.size()) << "left and right positions must differ";
    for (std::size_t k = 0; k < 52; ++k)
        EXPECT_GT(seen[k].size(), 1u) << expectedAddresses()[k] << " never moved";
}

}  // namespace

// InitGoogleTest runs first because it takes the flags it recognises out of argv and lowers argc,
// so the search for "--" sees only what is left.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            // With "--" as the last argument the range is empty, which leaves no program to start;
            // the check after the loop turns that into exit code 2.
            g_command.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    if (g_command.empty()) {
        std::fprintf(stderr, "end_to_end_tests: nothing after --\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
