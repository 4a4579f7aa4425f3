// The pacing loop against a scripted timer: when a wait ends, what the
// set-back leaves, and how cycles catch up after an overrun or a stall.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <vector>

#include "cycle.hpp"
#include "scripted_timer.hpp"
#include "scripted_tracker.hpp"

namespace {

using trackosc::kCyclePeriod;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTolerance = 1e-12;

class PacingTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::resetTimer();
        scripted::resetTracker();
    }
    scripted::Timer& clock() { return scripted::timer(); }
};

struct WaitCase {
    const char* name;
    std::vector<double> readings;
    int polls;  // readings taken before the wait ends
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitTest : public PacingTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitTest, EndsAtTheFirstReadingNotBelowOnePeriod) {
    clock().readings.assign(GetParam().readings.begin(), GetParam().readings.end());
    clock().readings.push_back(kCyclePeriod);  // in case the wait overruns the script
    trackosc::waitForCycle();
    EXPECT_EQ(clock().polls, GetParam().polls);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, WaitTest,
    ::testing::Values(WaitCase{"ExactlyOnePeriod", {0.004}, 1},
                      WaitCase{"JustBelowThenExact", {0.0, 0.001, 0.0039999999, 0.004}, 4},
                      WaitCase{"NextDoubleBelowPeriod", {std::nextafter(0.004, 0.0), 0.0041}, 2},
                      WaitCase{"Late", {0.0123}, 1},
                      WaitCase{"NotANumber", {kNaN}, 1},
                      WaitCase{"NotANumberAfterLowReadings", {0.001, 0.002, kNaN}, 3},
                      WaitCase{"Infinity", {kInf}, 1},
                      WaitCase{"NegativeThenDue", {-1.0, -0.0, 0.005}, 3}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST_F(PacingTest, SetBackTakesExactlyOnePeriodOffOneReading) {
    clock().readings = {0.0150};
    trackosc::setBackTimer();
    EXPECT_EQ(clock().polls, 1);
    ASSERT_EQ(clock().sets.size(), 1u);
    EXPECT_DOUBLE_EQ(clock().sets[0], 0.0150 - kCyclePeriod);
    EXPECT_NEAR(clock().sets[0], 0.0110, kTolerance);
}

// Cycles of 1 ms after an overrun that ended at 0.0150: three cycles start at
// once, then one waits 2 ms, then every one waits 3 ms.
TEST_F(PacingTest, CatchesUpAfterAnOverrunThenSettlesOnTheGrid) {
    clock().reading = 0.0150;
    trackosc::setBackTimer();
    const std::vector<double> expectedAfterSetBack = {0.0110, 0.0080, 0.0050, 0.0020, 0.0010, 0.0010, 0.0010};
    const std::vector<double> expectedWaits = {0.0, 0.0, 0.0, 0.0020, 0.0030, 0.0030};
    EXPECT_NEAR(clock().reading, expectedAfterSetBack[0], kTolerance);
    for (std::size_t i = 0; i < expectedWaits.size(); ++i) {
        const double waitedBefore = clock().waited;
        trackosc::waitForCycle();
        EXPECT_NEAR(clock().waited - waitedBefore, expectedWaits[i], kTolerance) << "cycle " << i + 1;
        clock().advance(0.001);
        trackosc::setBackTimer();
        EXPECT_NEAR(clock().reading, expectedAfterSetBack[i + 1], kTolerance) << "cycle " << i + 1;
    }
}

// Whatever each cycle's length below one period, cycle k starts at 4k ms
// after the timer started: waits and work never add up.
TEST_F(PacingTest, CyclesFallDueOnAFixedGrid) {
    const double work[] = {0.0001, 0.0035, 0.0020, 0.0039, 0.0, 0.0012};
    for (int k = 1; k <= 600; ++k) {
        trackosc::waitForCycle();
        EXPECT_NEAR(clock().now, k * kCyclePeriod, 1e-9) << "cycle " << k;
        clock().advance(work[k % 6]);
        trackosc::setBackTimer();
    }
}

// After a one-second stall at least 250 cycles run back to back, every one of
// them a full cycle (two fetches, one set-back): none is skipped.
TEST_F(PacingTest, OneSecondStallIsMadeUpByBackToBackCycles) {
    oscpkt::UdpSocket link;  // not opened: the sends fail, the cadence does not change
    constexpr double kWork = 0.0001;
    scripted::tracker().onFetch = [&](int) { clock().advance(kWork / 2); };

    for (int k = 0; k < 10; ++k) {
        trackosc::waitForCycle();
        trackosc::runCycle(link);
        trackosc::setBackTimer();
    }
    clock().advance(1.0);  // the process was held up

    int backToBack = 0;
    for (;;) {
        const double waited = clock().waited;
        trackosc::waitForCycle();
        if (clock().waited > waited) break;
        trackosc::runCycle(link);
        trackosc::setBackTimer();
        ++backToBack;
    }
    EXPECT_GE(backToBack, 250);
    // The timer read 1.0001 s; each cycle takes 3.9 ms off it, and cycles start
    // without waiting while it reads 4 ms or more: 1 + floor(0.9961 / 0.0039).
    EXPECT_EQ(backToBack, 256);
    const int cycles = 10 + backToBack;
    EXPECT_EQ(scripted::tracker().fetched.size(), static_cast<std::size_t>(2 * cycles));
    EXPECT_EQ(clock().sets.size(), static_cast<std::size_t>(cycles));
    // Back on the grid: the next due mark is an exact multiple of the period.
    EXPECT_NEAR(std::fmod(clock().now + 1e-12, kCyclePeriod), 0.0, 1e-9);
}

}  // namespace
