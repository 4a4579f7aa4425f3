// The simulated base: the SDK's failure rules, and motion that a listener
// can tell is real (unit quaternion, a rotation matrix that agrees with it,
// values in range, every field moving, the hands apart).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "rotation.hpp"
#include "simulation.hpp"
#include "sixense.h"

namespace {

// Fills the whole object, padding included, so that same() can compare two samples byte by byte.
sixenseSample filled(unsigned char byte) {
    sixenseSample s;
    std::memset(&s, byte, sizeof s);
    return s;
}

// Stricter than comparing fields: padding counts, and 0.0 differs from -0.0.
bool same(const sixenseSample& a, const sixenseSample& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One process, one SDK: the calls are checked in the order a program makes them.
TEST(SimulatedBaseTest, FailuresLeaveTheRecordUntouched) {
    const sixenseSample pattern = filled(0xAB);
    sixenseSample s = pattern;
    // Has to run before sixenseInit, since the SDK's state belongs to the process and later steps
    // build on it.
    EXPECT_EQ(sixenseGetNewestData(0, &s), SIXENSE_FAILURE) << "before sixenseInit";
    EXPECT_TRUE(same(s, pattern));

    ASSERT_EQ(sixenseInit(), SIXENSE_SUCCESS);
    EXPECT_EQ(sixenseSetActiveBase(0), SIXENSE_SUCCESS);
    // One index below the range, the first one past it, and one further out.
    for (int which : {-1, 2, 4}) {
        EXPECT_EQ(sixenseGetNewestData(which, &s), SIXENSE_FAILURE) << which;
        EXPECT_TRUE(same(s, pattern)) << which;
    }
    EXPECT_EQ(sixenseGetNewestData(0, nullptr), SIXENSE_FAILURE);

    // The call reports failure yet base 1 becomes the active one, as the next fetch shows:
    // controller 0 worked on base 0 but now fails. Base 0 has to be selected again before the
    // successful fetches.
    EXPECT_EQ(sixenseSetActiveBase(1), SIXENSE_FAILURE);
    EXPECT_EQ(sixenseGetNewestData(0, &s), SIXENSE_FAILURE) << "no controllers on base 1";
    EXPECT_TRUE(same(s, pattern));

    EXPECT_EQ(sixenseSetActiveBase(0), SIXENSE_SUCCESS);
    for (int which : {0, 1}) {
        // Filled again for each controller, so a change left by the first fetch cannot pass for
        // the second.
        s = pattern;
        EXPECT_EQ(sixenseGetNewestData(which, &s), SIXENSE_SUCCESS);
        EXPECT_FALSE(same(s, pattern));
        // The hand is numbered from 1: controller 0 gives 1 and controller 1 gives 2.
        EXPECT_EQ(s.which_hand, which + 1);
    }
}

TEST(SimulationTest, SameTimeGivesTheSameSample) {
    // The two records start with different bytes, so any byte left unwritten would stay 0 in one
    // and 0xFF in the other.
    sixenseSample a = filled(0), b = filled(0xFF);
    simulateController(1, 12.345, &a);
    simulateController(1, 12.345, &b);
    EXPECT_TRUE(same(a, b)) << "every byte is written, the same way each time";
}

// Sampled every 4 ms over 8 s.
class SimulationMotionTest : public ::testing::TestWithParam<int> {};

TEST_P(SimulationMotionTest, RotationIsConsistentAndEveryFieldMoves) {
    const int which = GetParam();
    std::set<unsigned> buttonsSeen;
    std::set<int> joystickX, joystickY, trigger;
    sixenseSample previous{};
    // Start values lie outside anything expected, so the first sample replaces them. Components of
    // a unit quaternion stay within -1 and 1, which makes 2 and -2 enough below.
    float minPos[3] = {1e9f, 1e9f, 1e9f}, maxPos[3] = {-1e9f, -1e9f, -1e9f};
    float minQ[4] = {2, 2, 2, 2}, maxQ[4] = {-2, -2, -2, -2};
    unsigned lastPressed = 0;
    std::vector<unsigned> pressOrder;
    // 2000 steps of 0.004 s make 8 s, and both ends are sampled.
    for (int step = 0; step <= 2000; ++step) {
        const double t = step * 0.004;
        sixenseSample s{};
        simulateController(which, t, &s);
        ASSERT_EQ(rotationFault(rotationOf(s.rot_quat, s.rot_mat), 1e-5), "") << "t=" << t;

        // At most one button at a time, pressed in turn.
        ASSERT_TRUE(s.buttons == 0 || (s.buttons & (s.buttons - 1)) == 0) << std::hex << s.buttons;
        if (s.buttons != 0) buttonsSeen.insert(s.buttons);
        // Notes a press only when the button differs from the last one pressed, so a button held
        // over many samples counts once. The list stops at seven, one full round.
        if (s.buttons != 0 && s.buttons != lastPressed && pressOrder.size() < 7) pressOrder.push_back(s.buttons);
        // Not reset between presses: the same button pressed twice in a row, with a gap, would
        // still be noted once.
        if (s.buttons != 0) lastPressed = s.buttons;

        joystickX.insert(s.joystick_x);
        joystickY.insert(s.joystick_y);
        trigger.insert(s.trigger);
        for (int a = 0; a < 3; ++a) {
            minPos[a] = std::min(minPos[a], s.pos[a]);
            maxPos[a] = std::max(maxPos[a], s.pos[a]);
            // At step 0 previous is all zeros, and the jump from there to the first position is
            // not motion.
            if (step > 0) {
                ASSERT_LT(std::fabs(s.pos[a] - previous.pos[a]), 5.0f) << "smooth: under 5 mm per 4 ms";
            }
        }
        for (int c = 0; c < 4; ++c) {
            minQ[c] = std::min(minQ[c], s.rot_quat[c]);
            maxQ[c] = std::max(maxQ[c], s.rot_quat[c]);
        }
        previous = s;
    }
    EXPECT_EQ(buttonsSeen.size(), 7u) << "all seven buttons are pressed within 8 s";
    // One after another: button 1, 2, 3, 4, start, bumper, joystick, again.
    const unsigned order[7] = {0x20, 0x40, 0x08, 0x10, 0x01, 0x80, 0x100};
    ASSERT_EQ(pressOrder.size(), 7u);
    // The round may begin at any button, so the expected order is rotated to the first press. If
    // that is 0x08, first is 2, and the sixth press (i = 5) must be order[7 % 7], which is 0x20.
    const std::size_t first = static_cast<std::size_t>(std::find(order, order + 7, pressOrder[0]) - order);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(pressOrder[i], order[(first + i) % 7]) << i;
    // The sets are sorted, so begin() is the smallest value seen and rbegin() the largest.
    EXPECT_EQ(*joystickX.begin(), 0);
    EXPECT_EQ(*joystickX.rbegin(), 255);
    EXPECT_EQ(*trigger.begin(), 0);
    EXPECT_EQ(*trigger.rbegin(), 255);
    EXPECT_GT(joystickY.size(), 200u);
    for (int a = 0; a < 3; ++a) EXPECT_GT(maxPos[a] - minPos[a], 100.0f) << "axis " << a;
    for (int c = 0; c < 4; ++c) EXPECT_GT(maxQ[c] - minQ[c], 0.1f) << "component " << c;
}

// The parameter is the controller index.
INSTANTIATE_TEST_SUITE_P(Hands, SimulationMotionTest, ::testing::Values(0, 1));

TEST(SimulationTest, PositionsRepeatAfterTheirPeriod) {
    sixenseSample a{}, b{};
    simulateController(0, 1.0, &a);
    // The two times are 4 s apart, which is one full turn at 0.25 Hz and two at 0.5 Hz, so each
    // axis is back where it was.
    simulateController(0, 5.0, &b);  // left hand: 0.25 Hz and 0.5 Hz
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(a.pos[axis], b.pos[axis], 1e-3);
}

TEST(SimulationTest, HandsDiffer) {
    // Several moments are tried, so hands that merely start apart and then move alike would not be
    // enough.
    for (double t : {0.0, 0.5, 3.0}) {
        sixenseSample l{}, r{};
        simulateController(0, t, &l);
        simulateController(1, t, &r);
        EXPECT_NE(l.pos[0], r.pos[0]) << t;
        EXPECT_FALSE(same(l, r)) << t;
    }
}

}  // namespace
