// The tap's measure of its own hold: the buckets' bounds written out
// (1 us times 2^(b/4)), quantiles read from them, a hold past the range,
// and which run-queue reading a datagram's share is counted from.
#include <gtest/gtest.h>

#include "feature/hold.hpp"

namespace {

// Times in these tests are nanoseconds.
constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000000;

TEST(HoldHistogram, QuantilesAreTheBucketsUpperBounds) {
    const struct {
        const char* what;
        std::int64_t value;
        std::int64_t p50;  // its bucket's upper end
    } cases[] = {
        {"below 1 us: the first bucket, up to 1 us", 400, 1 * kUs},
        {"1 us exactly: still the first", 1 * kUs, 1 * kUs},
        {"just past 1 us: the next, up to 2^(1/4) us = 1.189 us", 1001, 1189},
        {"10 us: up to 2^(14/4) us = 11.314 us", 10 * kUs, 11314},
        {"a second: up to 2^(80/4) us, the last bucket before the range's end", 1000 * kMs, 1048576 * kUs},
    };
    // Three of the four holds are the case's value, so the median falls in its bucket. The 1040 ms
    // one lifts the maximum, which would otherwise cap the answer below the bucket's bound. In the
    // last case the bound, 1048.576 ms, is above even that, so 1040 ms is expected.
    for (const auto& c : cases) {
        tap::HoldHistogram h;
        for (int i = 0; i < 3; ++i) h.add(c.value);
        h.add(1040 * kMs);
        EXPECT_EQ(h.quantileNs(0.5), c.p50 < 1040 * kMs ? c.p50 : 1040 * kMs) << c.what;
    }
    // Never above what was seen.
    tap::HoldHistogram one;
    // The bucket ends at 1189 ns, but the largest hold seen was 1001.
    one.add(1001);
    EXPECT_EQ(one.quantileNs(0.5), 1001);
    tap::HoldHistogram h;
    // With 99 short holds and one long, p99 is the 99th of 100 and still a short one; only the
    // quantile 1.0 reaches the 500 ms.
    for (int i = 0; i < 99; ++i) h.add(10 * kUs);
    h.add(500 * kMs);
    EXPECT_EQ(h.count(), 100u);
    EXPECT_EQ(h.quantileNs(0.5), 11314);
    EXPECT_EQ(h.quantileNs(0.99), 11314);
    // 500 ms lies in the bucket up to 2^(76/4) us = 524.288 ms; the seen maximum is lower.
    EXPECT_EQ(h.quantileNs(1.0), 500 * kMs);
    EXPECT_EQ(tap::holdQuantilesText(h), "p50 0.011 ms, p99 0.011 ms, max 500 ms");
}

TEST(HoldHistogram, PastTheRangeIsSaidAsSuch) {
    EXPECT_EQ(tap::HoldHistogram::rangeNs(), 1048576 * kUs);
    tap::HoldHistogram h;
    // In order the holds are 3, 2000 and 2000 ms, so the median is already past the range. Such a
    // quantile is -1 and the text gives the range's end, 1048.576 ms rounded, as a lower bound;
    // the maximum is still exact. An empty histogram answers 0 instead.
    h.add(2000 * kMs);
    h.add(2000 * kMs);
    h.add(3 * kMs);
    EXPECT_EQ(h.quantileNs(0.99), -1);
    EXPECT_EQ(tap::holdQuantilesText(h), "p50 > 1049 ms, p99 > 1049 ms, max 2000 ms");
    EXPECT_EQ(tap::HoldHistogram().quantileNs(0.5), 0);
}

TEST(RunQueueTrail, CountsFromTheLastReadingBeforeTheReceipt) {
    tap::RunQueueTrail t;
    EXPECT_EQ(t.before(5 * kMs), 0);
    t.note(10 * kMs, 100);
    t.note(20 * kMs, 200);
    t.note(30 * kMs, 300);
    EXPECT_EQ(t.before(25 * kMs), 200) << "received between two readings: from the earlier";
    EXPECT_EQ(t.before(30 * kMs), 300) << "a reading at the receipt itself";
    EXPECT_EQ(t.before(5 * kMs), 100) << "older than every reading: from the oldest";
    tap::RunQueueTrail full;
    // More notes than the trail holds: the newest kNotes stay, with values from 300 - kNotes to
    // 299, and a receipt at 0 gets the oldest of those.
    for (std::int64_t i = 0; i < 300; ++i) full.note(i * kMs, i);
    EXPECT_EQ(full.before(0), 300 - static_cast<std::int64_t>(tap::RunQueueTrail::kNotes));
}

TEST(HoldText, SaysTheMachinesShareOrThatItIsNotMeasured) {
    tap::HoldFigures f;
    EXPECT_EQ(tap::holdText(f, "not measured on Windows"), "held nothing (no datagram sent at once)");
    tap::DatagramHold d;
    d.holdNs = 30 * kMs;
    d.ownHoldNs = 10 * kUs;
    tap::addHold(f, d);
    EXPECT_EQ(tap::holdText(f, "not measured on Windows"),
              "held p50 30.0 ms, p99 30.0 ms, max 30.0 ms from receipt to sent (1 datagrams); the machine's share "
              "not measured on Windows");
    // The same record again, now with the thread's waits: 29.99 ms on the run queue and 0.01 ms of
    // its own make up the 30 ms hold. The own share is printed only once waits have been measured,
    // and then the reason passed in is not needed.
    d.waitsMeasured = true;
    d.runQueueNs = 29990 * kUs;
    d.involuntarySwitches = 3;
    d.sleptOutsideWait = 0;
    d.holdNs = -1;  // not sent at once: only the thread's figures count
    tap::addHold(f, d);
    EXPECT_EQ(f.hold.count(), 1u);
    EXPECT_EQ(tap::holdText(f, ""),
              "held p50 30.0 ms, p99 30.0 ms, max 30.0 ms from receipt to sent (1 datagrams); less the run queue's "
              "share p50 0.010 ms, p99 0.010 ms, max 0.010 ms; the machine kept it waiting 30.0 ms on the run queue, "
              "3 times put aside; it slept 0 times outside its receive wait");
}

}  // namespace
