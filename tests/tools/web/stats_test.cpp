// The stream's figures from arrival times written out here, as /stats, the
// terminal view and its summary line give them: each figure under its own
// name, and the warning of a second sender.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tap/watch.hpp"
#include "web/json.hpp"

namespace {

constexpr std::int64_t kStart = 10'000'000'000;
constexpr std::uint32_t kHere = 0x7f000001;

// The number after "NAME": in `json`; NaN when it is not there.
double field(const std::string& json, const std::string& name) {
    const std::size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return std::nan("");
    return std::strtod(json.c_str() + at + name.size() + 3, nullptr);
}

TEST(StreamFigures, EachDeviationQuantileUnderItsOwnName) {
    // 101 bundles whose 100 periods are 4 ms and 1, 2, ... 100 us more,
    // in an order of their own: p50 is the 50th deviation, p99 the 99th.
    tap::StreamStats stats;
    const tap::Sample sample{};
    std::int64_t t = kStart;
    stats.add(t, kHere, 40000, true, &sample);
    for (int i = 0; i < 100; ++i) {
        const int us = (i * 37) % 100 + 1;  // 1 … 100, each once
        t += 4'000'000 + us * 1000;
        stats.add(t, kHere, 40000, true, &sample);
    }
    const std::string json = web::statsJson(stats, t, web::WebCounts{}, tap::HoldFigures{});
    EXPECT_EQ(field(json, "deviation_p50_us"), 50.0) << json;
    EXPECT_EQ(field(json, "deviation_p99_us"), 99.0) << json;
    EXPECT_EQ(field(json, "bundles_per_second"), 101.0) << json;
    EXPECT_EQ(field(json, "senders"), 1.0) << json;
    const std::string line = tap::summaryLine(stats, t);
    EXPECT_EQ(line.rfind("101 bundles/s, p50 50.0 us, p99 99.0 us, ", 0), 0u) << line;
    const std::string view = tap::renderView(stats, t, "127.0.0.1:7022", {});
    EXPECT_NE(view.find("period deviation p50   50.0 us  p99    99.0 us"), std::string::npos) << view;
}

TEST(StreamFigures, ASecondSenderIsWarnedOf) {
    // Two programs on the one port: the bridge's bundles from two source
    // ports, interleaved, as two bridges (or a replay beside one) send them.
    const tap::Sample sample{};
    for (const bool second : {false, true}) {
        tap::StreamStats stats;
        std::int64_t t = kStart;
        for (int i = 0; i < 250; ++i, t += 4'000'000)
            stats.add(t, kHere, second && i % 2 == 1 ? 40001 : 40000, true, &sample);
        const std::string view = tap::renderView(stats, t, "127.0.0.1:7022", {});
        const std::string line = tap::summaryLine(stats, t);
        const bool warned = view.find("WARNING: 2 senders within the last second") != std::string::npos;
        EXPECT_EQ(warned, second) << view;
        EXPECT_EQ(line.find(", WARNING 2 senders") != std::string::npos, second) << line;
        EXPECT_EQ(field(web::statsJson(stats, t, web::WebCounts{}, tap::HoldFigures{}), "senders"), second ? 2 : 1);
    }
}

}  // namespace
