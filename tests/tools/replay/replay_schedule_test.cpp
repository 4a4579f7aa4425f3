// When trackosc-replay sends each packet: the capture's timing scaled by
// the speed, passes of --loop one period apart, and no overflow for any
// capture times (the sanitizer build runs these with UBSan).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "replay/schedule.hpp"

namespace {

using replay::kFarNs;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMs = 1000000;

TEST(ReplaySpeed, RangeIsAThousandthToAThousand) {
    for (double ok : {0.001, 0.5, 1.0, 1000.0}) EXPECT_TRUE(replay::speedInRange(ok)) << ok;
    for (double bad : {0.0, 0.00099, -1.0, 1000.5, std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(replay::speedInRange(bad)) << bad;
}

TEST(ReplaySchedule, IntervalsScaledAndHeldToTheFarLimit) {
    const struct {
        std::int64_t from, to;
        double speed;
        std::int64_t expected;
    } cases[] = {
        {0, 4 * kMs, 1, 4 * kMs},
        {0, 4 * kMs, 2, 2 * kMs},
        {0, 4 * kMs, 0.001, 4000 * kMs},
        {0, 4 * kMs, 1000, 4000},
        {4 * kMs, 0, 0.5, -8 * kMs},                      // backwards
        {-5, 4000000000000000000, 1, 4000000000000000005},  // exact at speed 1
        {kMin, kMax, 1, kFarNs},
        {kMax, kMin, 1, -kFarNs},
        {kMin, kMax, 1000, 18446744073709552},  // 2^64 - 1 apart, in double precision
        {0, kMax, 1000, static_cast<std::int64_t>(static_cast<double>(kMax) / 1000)},
        {0, kMax, 0.001, kFarNs},
        {kMax, kMax, 0.001, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + " at " + std::to_string(c.speed));
        EXPECT_EQ(replay::scaledInterval(c.from, c.to, c.speed), c.expected);
    }
    EXPECT_EQ(replay::saturatingAdd(kMax - 1, 5), kMax);
    EXPECT_EQ(replay::saturatingAdd(kMin + 1, -5), kMin);
    EXPECT_EQ(replay::saturatingAdd(-3, 5), 2);
}

// Every packet's moment from the pass's start: the capture's offsets over
// the speed, not a sum of intervals that could drift.
TEST(ReplaySchedule, PacketsFollowTheCaptureAtTheSpeed) {
    const std::int64_t start = 1000 * kMs;
    const std::int64_t t0 = 1700000000 * 1000000000LL;
    replay::Schedule s(0.5);
    s.beginPass(start);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(s.due(t0 + i * 4 * kMs), start + i * 8 * kMs) << i;
}

// --loop: the next pass begins one of the capture's periods (its median,
// as played) after the last packet was due.
TEST(ReplaySchedule, PassesAreOnePeriodApart) {
    const std::int64_t start = 5 * kMs;
    const struct {
        const char* name;
        std::vector<std::int64_t> times;
        double speed;
        std::int64_t nextStart;
    } cases[] = {
        {"the stream", {0, 4 * kMs, 8 * kMs, 12 * kMs}, 1, start + 16 * kMs},
        {"the stream at twice the speed", {0, 4 * kMs, 8 * kMs, 12 * kMs}, 2, start + 8 * kMs},
        // A pause and a catch-up burst do not make the period.
        {"a pause and a burst", {0, 4 * kMs, 8 * kMs, 500 * kMs, 500 * kMs, 504 * kMs, 508 * kMs}, 1,
         start + 512 * kMs},
        {"one packet", {7}, 1, start + 4 * kMs},
        {"one packet, slowest", {7}, 0.001, start + 4000 * kMs},
        {"identical times", {9, 9, 9, 9}, 1, start + 4 * kMs},
        // Times that go backwards are sent at once; the next pass starts
        // after the latest moment, never before the pass's own start.
        {"backwards", {100 * kMs, 96 * kMs, 92 * kMs}, 1, start + 4 * kMs},
        {"every 10 ms", {0, 10 * kMs, 20 * kMs}, 1, start + 30 * kMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replay::Schedule s(c.speed);
        s.beginPass(start);
        for (std::int64_t t : c.times) s.due(t);
        const std::int64_t next = s.nextPassStart();
        EXPECT_EQ(next, c.nextStart);
        // The second pass keeps the first one's timing from its own start.
        s.beginPass(next);
        EXPECT_EQ(s.due(c.times[0]), next);
        for (std::size_t i = 1; i < c.times.size(); ++i) s.due(c.times[i]);
        EXPECT_EQ(s.nextPassStart() - next, c.nextStart - start);
    }
}

// Capture times at the ends of 64 bits, at the slowest and fastest speed:
// every moment is at most kFarNs ahead, and pass after pass stays in range.
TEST(ReplaySchedule, AnyCaptureTimesStayInRange) {
    const std::vector<std::int64_t> times = {kMin, kMax, 0, kMin + 1, kMax - 1, -1};
    for (double speed : {0.001, 1.0, 1000.0}) {
        SCOPED_TRACE(speed);
        replay::Schedule s(speed);
        std::int64_t start = 123456789;
        for (int pass = 0; pass < 3; ++pass) {
            s.beginPass(start);
            for (std::int64_t t : times) {
                const std::int64_t at = s.due(t);
                EXPECT_LE(at, start + kFarNs);
                EXPECT_GE(at, start - kFarNs);
            }
            const std::int64_t next = s.nextPassStart();
            EXPECT_GT(next, start);
            // A replay waits for each moment, so passes start near the
            // clock: as a real run would, the next starts from a moment
            // that has come.
            start += 4 * kMs;
        }
    }
}

}  // namespace
