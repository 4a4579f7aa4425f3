// The performer's controls with scripted times: a scale's bounds at and
// beyond both ends, a hand's recenter against poses worked out by hand, a
// hold of the recenter button, the recenter kept on disk, and the actions
// (solo, mute, resend) as the forwarding thread takes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "map/actions.hpp"
#include "map/map_file.hpp"
#include "map/mapping.hpp"
#include "map/recenter.hpp"
#include "map/recenter_store.hpp"
#include "map/transforms.hpp"
#include "platform/system/state.hpp"

namespace {

using map::Action;
using map::Actions;
using map::Mapping;
using map::RecenterState;
using map::Step;
namespace row = trackosc::row;

constexpr std::int64_t kMs = 1000000;
constexpr double kPi = 3.14159265358979323846;

// ---- bounds -----------------------------------------------------------------

TEST(Bounds, EachModeAtAndBeyondBothEnds) {
    struct Case {
        Step::Kind mode;
        double to[2];  // the scale's output range as written
        double in, out;  // in: the scale's output; NaN out: dropped
    };
    const double kDropped = std::nan("");
    const Case cases[] = {
        // [0, 1]
        {Step::Kind::clamp, {0, 1}, 0.5, 0.5},    {Step::Kind::clamp, {0, 1}, 1.0, 1.0},
        {Step::Kind::clamp, {0, 1}, 1.25, 1.0},   {Step::Kind::clamp, {0, 1}, -3, 0},
        {Step::Kind::fold, {0, 1}, 0, 0},         {Step::Kind::fold, {0, 1}, 1, 1},
        {Step::Kind::fold, {0, 1}, 1.25, 0.75},   {Step::Kind::fold, {0, 1}, 2, 0},
        {Step::Kind::fold, {0, 1}, 2.5, 0.5},     {Step::Kind::fold, {0, 1}, 3.25, 0.75},
        {Step::Kind::fold, {0, 1}, -0.25, 0.25},  {Step::Kind::fold, {0, 1}, -1.5, 0.5},
        {Step::Kind::wrap, {0, 1}, 0, 0},         {Step::Kind::wrap, {0, 1}, 1, 1},
        {Step::Kind::wrap, {0, 1}, 1.25, 0.25},   {Step::Kind::wrap, {0, 1}, 3.5, 0.5},
        {Step::Kind::wrap, {0, 1}, -0.25, 0.75},  {Step::Kind::wrap, {0, 1}, -2.25, 0.75},
        {Step::Kind::drop, {0, 1}, 0, 0},         {Step::Kind::drop, {0, 1}, 1, 1},
        {Step::Kind::drop, {0, 1}, 1.0001, kDropped}, {Step::Kind::drop, {0, 1}, -0.0001, kDropped},
        // Reversed: [127, 0] holds the same values as [0, 127].
        {Step::Kind::clamp, {127, 0}, 130, 127},  {Step::Kind::clamp, {127, 0}, -1, 0},
        {Step::Kind::fold, {127, 0}, 130, 124},   {Step::Kind::fold, {127, 0}, -10, 10},
        {Step::Kind::fold, {127, 0}, 254, 0},     {Step::Kind::fold, {127, 0}, 127, 127},
        {Step::Kind::wrap, {127, 0}, 130, 3},     {Step::Kind::wrap, {127, 0}, -10, 117},
        {Step::Kind::drop, {127, 0}, 128, kDropped}, {Step::Kind::drop, {127, 0}, 0, 0},
        // Away from 0: [-10, -4].
        {Step::Kind::fold, {-4, -10}, -3, -5},    {Step::Kind::wrap, {-10, -4}, -11, -5},
    };
    for (const Case& c : cases) {
        // The scale is the identity onto the range, so `in` is its output.
        std::vector<Step> steps(2);
        steps[0].kind = Step::Kind::scale;
        const double a[4] = {c.to[0], c.to[1], c.to[0], c.to[1]};
        std::memcpy(steps[0].a, a, sizeof a);
        steps[1].kind = c.mode;
        steps[1].a[0] = c.to[0];
        steps[1].a[1] = c.to[1];
        bool dropped = false;
        const double y = map::applySteps(steps, c.in, 0, dropped);
        const std::string what = "mode " + std::to_string(static_cast<int>(c.mode)) + " [" + std::to_string(c.to[0]) +
                                 ", " + std::to_string(c.to[1]) + "] at " + std::to_string(c.in);
        if (std::isnan(c.out)) {
            EXPECT_TRUE(dropped) << what;
        } else {
            EXPECT_FALSE(dropped) << what;
            EXPECT_NEAR(y, c.out, 1e-9) << what;
        }
    }
}

// The reader puts the bounds right after the scale, with the scale's
// output range, and says what is wrong.
TEST(Bounds, AsTheFileWritesThem) {
    const std::string head = "[[output]]\nto = \"9000\"\n[[output.message]]\naddress = \"/a\"\nfrom = \"left.trigger\"\n";
    std::string error;
    auto m = map::readMap(head + "scale = [0, 127, 0, 1]\nbounds = \"fold\"\n", "b.toml", error);
    ASSERT_TRUE(m) << error;
    const std::vector<Step>& steps = m->outputs()[0].rules[0].steps;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].kind, Step::Kind::fold);
    EXPECT_EQ(steps[1].a[0], 0);
    EXPECT_EQ(steps[1].a[1], 1);
    // 128 … 255 come back down from 1 towards 0.
    std::vector<Step> run = steps;
    EXPECT_NEAR(map::applySteps(run, 127, 0), 1.0, 1e-12);
    EXPECT_NEAR(map::applySteps(run, 128, 0), 126.0 / 127, 1e-12);
    EXPECT_NEAR(map::applySteps(run, 254, 0), 0.0, 1e-12);
    m = map::readMap(head + "scale = [0, 127, 0, 1]\nclamp = true\n", "b.toml", error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->outputs()[0].rules[0].steps[1].kind, Step::Kind::clamp);

    const struct {
        const char* body;
        const char* line;
    } bad[] = {
        {"bounds = \"fold\"\n", "b.toml:6:10: bounds = \"fold\" keeps the value in a scale's output range: put it after a scale"},
        {"scale = [0, 1, 0, 1]\nbounds = \"fodl\"\n",
         "b.toml:7:10: bounds must be \"clamp\" or \"fold\" or \"wrap\" or \"drop\", not \"fodl\"; did you mean \"fold\"?"},
        {"scale = [0, 1, 0, 1]\nbound = \"fold\"\n", "b.toml:7:1: unknown key \"bound\"; did you mean \"bounds\"?"},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(map::readMap(head + c.body, "b.toml", error), nullptr) << c.body;
        EXPECT_EQ(error, c.line);
    }
}

// ---- the recenter -----------------------------------------------------------

// R = Ry(yaw) · Rx(pitch) · Rz(roll), row by row, as the stream carries it.
void turn(double yaw, double pitch, double roll, double m[9]) {
    const double a = yaw * kPi / 180, b = pitch * kPi / 180, c = roll * kPi / 180;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
                 sc = std::sin(c);
    const double r[9] = {ca * cc + sa * sb * sc, -ca * sc + sa * sb * cc, sa * cb,
                         cb * sc,                cb * cc,                 -sb,
                         -sa * cc + ca * sb * sc, sa * sc + ca * sb * cc, ca * cb};
    std::memcpy(m, r, sizeof r);
}

struct Pose {
    double yaw, pitch, roll;
    double p[3];
};

// Both hands at `left` and `right`, the left start button as given.
tap::Sample sampleOf(const Pose& left, const Pose& right, bool leftStart = false, bool rightStart = false) {
    tap::Sample s{};
    for (std::size_t k = 0; k < trackosc::kValues; ++k) s.isInt[k] = trackosc::tagOf(k) == trackosc::Tag::int32;
    const Pose* poses[2] = {&left, &right};
    const bool start[2] = {leftStart, rightStart};
    for (int c = 0; c < 2; ++c) {
        double m[9];
        turn(poses[c]->yaw, poses[c]->pitch, poses[c]->roll, m);
        auto put = [&](std::size_t r, double v) {
            const float f = static_cast<float>(v);
            std::memcpy(&s.bits[trackosc::valueIndex(c, r)], &f, 4);
        };
        for (std::size_t i = 0; i < 9; ++i) put(row::matrix + i, m[i]);
        for (std::size_t i = 0; i < 3; ++i) put(row::position + i, poses[c]->p[i]);
        s.bits[trackosc::valueIndex(c, row::buttons + 4)] = start[c] ? 1u : 0u;  // button.start
    }
    return s;
}

map::SourceValues sourcesFor(const char* const* names, std::size_t n) {
    map::SourceValues v;
    for (std::size_t i = 0; i < n; ++i) v.need(*map::sourceNamed(names[i]));
    return v;
}

double valueOf(const map::SourceValues& v, const char* name) { return v.value(*map::sourceNamed(name)); }

// Worked out by hand: heading = yaw − yaw0 into (−180, 180], offset =
// Ry(yaw0)ᵀ · (p − p0), Ry(a) = [cos a, 0, sin a; 0, 1, 0; −sin a, 0, cos a].
TEST(Recenter, HeadingAndOffsetOfPosesWorkedOutByHand) {
    struct Case {
        Pose at, now;
        double heading, offset[3];
    };
    const Case cases[] = {
        // Facing +x at the recenter: a step of 200 mm along −z is to the
        // performer's right, +x of the turned frame (Ry(90)ᵀ·(0, 50, −200)).
        {{90, 0, 0, {100, 0, 0}}, {120, 0, 0, {100, 50, -200}}, 30, {200, 50, 0}},
        // Across ±180: 20° on, not −340; Ry(170)ᵀ·(0, 0, 100) = (−100 sin 170°, 0, 100 cos 170°).
        {{170, 0, 0, {0, 0, 0}}, {-170, 0, 0, {0, 0, 100}}, 20, {-17.364817766693, 0, -98.480775301221}},
        // Pitch and roll do not turn the frame; a half turn is +180.
        // Facing −x (yaw0 = −90): a step along +x is backwards.
        {{-90, 60, -30, {5, 5, 5}}, {90, 10, 0, {15, 5, 5}}, 180, {0, 0, -10}},
        // yaw0 = 0: the offset is p − p0.
        {{0, 20, 10, {10, 20, 30}}, {-45, -40, 5, {-90, 120, 330}}, -45, {-100, 100, 300}},
    };
    const char* names[] = {"left.heading", "left.offset.x", "left.offset.y", "left.offset.z", "right.heading"};
    for (const Case& c : cases) {
        const Pose still{0, 0, 0, {1, 2, 3}};
        RecenterState state;
        map::recenter(state, map::kLeftHand, sampleOf(c.at, still));
        ASSERT_TRUE(state.set[0]);
        EXPECT_FALSE(state.set[1]);
        map::SourceValues v = sourcesFor(names, 5);
        // At the pose held: 0.
        v.compute(sampleOf(c.at, still), &state);
        EXPECT_NEAR(valueOf(v, "left.heading"), 0, 0.01) << c.at.yaw;
        for (const char* axis : {"left.offset.x", "left.offset.y", "left.offset.z"}) EXPECT_NEAR(valueOf(v, axis), 0, 1e-3);
        // And following the hand after it.
        v.compute(sampleOf(c.now, still), &state);
        EXPECT_NEAR(valueOf(v, "left.heading"), c.heading, 0.01) << c.at.yaw << " to " << c.now.yaw;
        EXPECT_NEAR(valueOf(v, "left.offset.x"), c.offset[0], 1e-3) << c.at.yaw;
        EXPECT_NEAR(valueOf(v, "left.offset.y"), c.offset[1], 1e-3) << c.at.yaw;
        EXPECT_NEAR(valueOf(v, "left.offset.z"), c.offset[2], 1e-3) << c.at.yaw;
        // The right hand was not recentered: its heading is its yaw.
        EXPECT_NEAR(valueOf(v, "right.heading"), 0, 1e-9);
    }
}

TEST(Recenter, BeforeTheFirstTheyAreYawAndPosition) {
    const char* names[] = {"left.heading", "left.yaw", "right.offset.x", "right.offset.z", "right.position.z"};
    map::SourceValues v = sourcesFor(names, 5);
    const RecenterState none;
    for (const RecenterState* r : {static_cast<const RecenterState*>(nullptr), &none}) {
        v.compute(sampleOf({-120, 30, 0, {0, 0, 0}}, {10, 0, 0, {-7.5, 0, 42}}), r);
        EXPECT_NEAR(valueOf(v, "left.heading"), -120, 1e-3);
        EXPECT_EQ(valueOf(v, "left.heading"), valueOf(v, "left.yaw"));
        EXPECT_EQ(valueOf(v, "right.offset.x"), -7.5);
        EXPECT_EQ(valueOf(v, "right.offset.z"), valueOf(v, "right.position.z"));
    }
}

TEST(Recenter, HeadingWrapsIntoTheHalfOpenTurn) {
    const struct {
        double yaw, yaw0, heading;
    } cases[] = {{180, 0, 180}, {-180, 0, 180}, {-90, 90, 180}, {90, -90, 180}, {-179, 179, 2}, {179, -179, -2},
                 {10, 10, 0},   {0, 180, 180},  {-1, 180, 179}};
    for (const auto& c : cases) EXPECT_NEAR(map::headingFrom(c.yaw, c.yaw0), c.heading, 1e-12) << c.yaw << " " << c.yaw0;
}

// A hold of the start buttons, bundle by bundle at 250 a second.
TEST(Recenter, AHoldRecentersWhenItsTimeIsReachedAndNotBefore) {
    map::RecenterButtons buttons;
    buttons.present = true;
    buttons.left = *map::sourceNamed("left.button.start");
    buttons.right = *map::sourceNamed("right.button.start");
    buttons.holdSeconds = 1.0;
    const Pose p{0, 0, 0, {0, 0, 0}};
    {
        // Let go 4 ms short: nothing, and the next press starts again.
        map::RecenterHold hold;
        std::int64_t t = 0;
        for (; t < 1000 * kMs - 4 * kMs; t += 4 * kMs) EXPECT_EQ(hold.onBundle(buttons, sampleOf(p, p, true), t), 0u) << t;
        EXPECT_EQ(hold.onBundle(buttons, sampleOf(p, p, false), t), 0u);
        t += 4 * kMs;
        for (std::int64_t end = t + 1000 * kMs; t < end; t += 4 * kMs)
            EXPECT_EQ(hold.onBundle(buttons, sampleOf(p, p, true), t), 0u) << t;
        EXPECT_EQ(hold.onBundle(buttons, sampleOf(p, p, true), t), unsigned(map::kLeftHand));
        // Held on: once a press.
        EXPECT_EQ(hold.onBundle(buttons, sampleOf(p, p, true), t + 2000 * kMs), 0u);
    }
    {
        // Both held: both hands, with the same bundle.
        map::RecenterHold hold;
        EXPECT_EQ(hold.onBundle(buttons, sampleOf(p, p, true, true), 0), 0u);
        EXPECT_EQ(hold.onBundle(buttons, sampleOf(p, p, true, true), 1000 * kMs), unsigned(map::kBothHands));
    }
}

// The whole way, as the forwarding thread runs it: a map with [recenter]
// and heading and offset outputs, a hand that turns and moves.
class Log : public common::DatagramLink {
public:
    explicit Log(std::vector<std::string>& out) : out_(out) {}
    oscpkt::SendOutcome send(const unsigned char* data, std::size_t size) override {
        out_.emplace_back(reinterpret_cast<const char*>(data), size);
        return oscpkt::SendOutcome::sent;
    }
    oscpkt::Endpoint local() const override { return {0x7F000001, 40000}; }

private:
    std::vector<std::string>& out_;
};

std::unique_ptr<Mapping> mapOf(const std::string& text, std::vector<std::string>& out, const char* file = "hands.toml") {
    std::string error;
    std::unique_ptr<Mapping> m = map::readMap(text, file, error);
    EXPECT_TRUE(m) << error;
    if (!m) return m;
    for (map::OscOutput& o : m->outputs())
        for (auto& d : o.to) {
            d->link = std::make_unique<Log>(out);
            d->ready = true;
        }
    return m;
}

// Each message of each datagram as "ADDRESS VALUE", one float argument,
// bundles opened, read from the wire format.
std::uint32_t big32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}
struct Sent {
    std::string address;
    float value;
};
void readMessage(const std::string& m, std::vector<Sent>& out) {
    const std::string address = m.c_str();
    const std::size_t at = (address.size() + 4) / 4 * 4 + 4;  // after ",f\0\0"
    ASSERT_EQ(m.size(), at + 4);
    ASSERT_EQ(m.compare(at - 4, 2, ",f"), 0);
    const std::uint32_t bits = big32(m, at);
    float f;
    std::memcpy(&f, &bits, 4);
    out.push_back({address, f});
}
std::vector<Sent> sent(std::vector<std::string>& datagrams) {
    std::vector<Sent> out;
    for (const std::string& d : datagrams) {
        if (d.compare(0, 8, std::string("#bundle\0", 8)) != 0) {
            readMessage(d, out);
            continue;
        }
        for (std::size_t at = 16; at + 4 <= d.size();) {
            const std::size_t n = big32(d, at);
            readMessage(d.substr(at + 4, n), out);
            at += 4 + n;
        }
    }
    datagrams.clear();
    return out;
}

const char* const kRecenterMap = R"(
[recenter]
left = "left.button.start"
right = "right.button.start"
hold = 0.5

[[output]]
to = "9000"
  [[output.message]]
  address = "/left/heading"
  from = "left.heading"
  [[output.message]]
  address = "/left/forward"
  from = "left.offset.z"
  [[output.message]]
  address = "/left/side"
  from = "left.offset.x"
  [[output.message]]
  address = "/left/yaw"
  from = "left.yaw"
)";

TEST(Recenter, AHeldButtonRecentersBetweenTwoBundlesAndOnlyHeadingAndOffsetMove) {
    std::vector<std::string> out;
    auto m = mapOf(kRecenterMap, out);
    ASSERT_TRUE(m);
    Actions actions;
    Mapping* maps[] = {m.get()};
    const Pose right{0, 0, 0, {0, 0, 0}};
    std::int64_t t = 0;
    auto bundle = [&](const Pose& left, bool start) {
        map::runBundle(actions, maps, 1, sampleOf(left, right, start), t);
        t += 4 * kMs;
        return sent(out);
    };
    // The hand turns to 60° and steps to (300, 0, 100), then holds the button 0.5 s.
    const Pose there{60, 10, 0, {300, 0, 100}};
    std::vector<Sent> s = bundle(there, false);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_NEAR(s[0].value, 60, 1e-3);  // before the first recenter: the yaw
    EXPECT_NEAR(s[1].value, 100, 1e-3);  // and the position
    for (int i = 0; i < 125; ++i) {
        s = bundle(there, true);
        ASSERT_NEAR(s[0].value, 60, 1e-3) << "a hold shorter than the time recentred, bundle " << i;
    }
    s = bundle(there, true);  // 0.5 s after the press: this bundle is the new centre
    EXPECT_NEAR(s[0].value, 0, 0.01);
    EXPECT_NEAR(s[1].value, 0, 1e-3);
    EXPECT_NEAR(s[2].value, 0, 1e-3);
    EXPECT_NEAR(s[3].value, 60, 1e-3);  // the raw yaw does not move
    // Then it follows the hand: 100 mm along its own forward, Ry(60)·(0, 0, 100).
    const Pose on{75, 0, 0, {300 + 100 * std::sin(kPi / 3), 0, 100 + 100 * std::cos(kPi / 3)}};
    s = bundle(on, false);
    EXPECT_NEAR(s[0].value, 15, 0.01);
    EXPECT_NEAR(s[1].value, 100, 1e-3);
    EXPECT_NEAR(s[2].value, 0, 1e-3);
    EXPECT_TRUE(actions.recenterState().set[0]);
    EXPECT_FALSE(actions.recenterState().set[1]);  // the right button was not held
    EXPECT_EQ(actions.recenterSerial(), 1u);
}

#ifndef _WIN32
TEST(Recenter, KeptOnDiskAndReadBack) {
    RecenterState state;
    state.set[1] = true;
    state.yaw0[1] = -179.99999999999997;
    state.p0[1][0] = 0.1;
    state.p0[1][2] = -1e300;
    RecenterState back;
    ASSERT_TRUE(map::parseRecenter(map::formatRecenter(state), back));
    EXPECT_FALSE(back.set[0]);
    EXPECT_TRUE(back.set[1]);
    EXPECT_EQ(back.yaw0[1], state.yaw0[1]);  // bit for bit
    EXPECT_EQ(back.p0[1][0], 0.1);
    EXPECT_EQ(back.p0[1][2], -1e300);
    for (const char* bad : {"left 1 2 3\n", "left 1 2 3 4 5\n", "left 1 2 3 x\n", "right 1 2 3 nan\n", "hand 1 2 3 4\n",
                            "left 1 2 3 4\nleft 1 2 3 4\n", "left1 2 3 4 5\n"}) {
        RecenterState s = state;
        EXPECT_FALSE(map::parseRecenter(bad, s)) << bad;
        EXPECT_TRUE(s.set[1]) << "a refused text changed the state: " << bad;
    }

    char folder[] = "/tmp/recenter_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/recenter.txt";
    std::string error;
    RecenterState read;
    EXPECT_TRUE(map::loadRecenter(path, read, error)) << error;  // none yet: no recenter
    EXPECT_FALSE(read.set[0] || read.set[1]);
    ASSERT_TRUE(map::saveRecenter(path, state, error)) << error;
    ASSERT_TRUE(map::loadRecenter(path, read, error)) << error;
    EXPECT_EQ(read.yaw0[1], state.yaw0[1]);
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("left 1 2\n", f);
    std::fclose(f);
    EXPECT_FALSE(map::loadRecenter(path, read, error));
    EXPECT_EQ(error, path + ": not a recentre this tap wrote; delete it to start without one");
    EXPECT_FALSE(read.set[1]);
    std::remove(path.c_str());
    std::remove(folder);
}

TEST(Recenter, TheStateFolderFollowsXdg) {
    char folder[] = "/tmp/recenter_state_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const char* oldHome = std::getenv("HOME");
    const std::string keepState = oldState ? oldState : "", keepHome = oldHome ? oldHome : "";
    std::string error;
    setenv("XDG_STATE_HOME", (std::string(folder) + "/state/").c_str(), 1);
    EXPECT_EQ(platform::stateFolder(error), std::string(folder) + "/state/trackosc") << error;
    // A relative XDG_STATE_HOME is ignored: ~/.local/state.
    setenv("XDG_STATE_HOME", "relative", 1);
    setenv("HOME", folder, 1);
    EXPECT_EQ(platform::stateFolder(error), std::string(folder) + "/.local/state/trackosc") << error;
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(platform::stateFolder(error), std::string(folder) + "/.local/state/trackosc") << error;
    const std::string tracked = std::string(folder) + "/.local/state/trackosc";
    // Made only when a recenter is kept there.
    EXPECT_NE(std::system(("test -e " + tracked).c_str()), 0);
    RecenterState one;
    one.set[0] = true;
    ASSERT_TRUE(map::saveRecenter(tracked + "/recenter.txt", one, error)) << error;
    EXPECT_EQ(std::system(("test -f " + tracked + "/recenter.txt").c_str()), 0);
    if (oldState) setenv("XDG_STATE_HOME", keepState.c_str(), 1);
    setenv("HOME", keepHome.c_str(), 1);
    std::system(("rm -r " + std::string(folder)).c_str());
}
#endif

// ---- solo, mute, resend -----------------------------------------------------

const char* const kThree = R"(
[[output]]
to = "9000"
  [[output.message]]
  address = "/a"
  from = "left.trigger"
  send = "change"
  [[output.message]]
  name = "second"
  address = "/b"
  from = "left.joystick.x"
  send = "change"
  [[output.message]]
  address = "/c"
  from = "left.joystick.y"
  mute = true
)";

tap::Sample moving(int v) {
    tap::Sample s{};
    for (std::size_t k = 0; k < trackosc::kValues; ++k) s.isInt[k] = trackosc::tagOf(k) == trackosc::Tag::int32;
    for (std::size_t r : {row::trigger, row::joystick, row::joystick + 1}) {
        const float f = static_cast<float>(v);
        std::memcpy(&s.bits[r], &f, 4);
    }
    return s;
}

std::string addresses(const std::vector<Sent>& s) {
    std::string a;
    for (const Sent& m : s) a += m.address;
    return a;
}

TEST(Actions, SoloMuteAndResendAsTheForwardingThreadTakesThem) {
    std::vector<std::string> out, out2;
    auto m = mapOf(kThree, out);
    auto other = mapOf(kThree, out2, "maps/other.toml");
    ASSERT_TRUE(m && other);
    Actions actions;
    m->applyGate(actions.gate());
    other->applyGate(actions.gate());
    Mapping* maps[] = {m.get(), other.get()};
    int v = 0;
    std::int64_t t = 0;
    auto bundle = [&](int value) {
        map::runBundle(actions, maps, 2, moving(value), t);
        t += 4 * kMs;
        sent(out2);
        return addresses(sent(out));
    };
    auto post = [&](const Action& a) { ASSERT_TRUE(actions.post(a)); };
    Action a;
    EXPECT_EQ(bundle(++v), "/a/b");  // /c is muted by its file
    ASSERT_TRUE(Action::solo("hands.toml", "second", a));
    post(a);
    EXPECT_EQ(bundle(++v), "/b");
    EXPECT_EQ(bundle(++v), "/b");  // and goes on sending while it changes
    EXPECT_TRUE(sent(out2).empty());  // the other map's rules hold too
    EXPECT_EQ(bundle(v), "");    // unchanged: send = "change" holds for the soloed rule too
    post(Action::endSolo());
    EXPECT_EQ(bundle(v), "/a");  // /a sends what it has now, once; /b had it
    EXPECT_EQ(bundle(++v), "/a/b");
    // An OSC rule by its address; the map by its file's name without the folder.
    ASSERT_TRUE(Action::solo("other.toml", "/c", a));
    post(a);
    map::runBundle(actions, maps, 2, moving(++v), t);
    EXPECT_EQ(addresses(sent(out2)), "/c");  // soloed, it sends though muted
    EXPECT_EQ(addresses(sent(out)), "");
    post(Action::endSolo());
    ASSERT_TRUE(Action::mute("hands.toml", "/a", true, a));
    post(a);
    ASSERT_TRUE(Action::mute("hands.toml", "/c", false, a));
    post(a);
    EXPECT_EQ(bundle(++v), "/b/c");
    // Resend: every rule not held sends its value, changed or not.
    post(Action::resend());
    EXPECT_EQ(bundle(v), "/b/c");
    EXPECT_EQ(bundle(v), "/c");  // once: /c sends always anyway
    // Unknown map or rule: refused, and nothing changes.
    ASSERT_TRUE(Action::solo("hands.toml", "/nothing", a));
    post(a);
    ASSERT_TRUE(Action::solo("none.toml", "second", a));
    post(a);
    EXPECT_EQ(bundle(++v), "/b/c");
    const Actions::Counts c = actions.counts();
    EXPECT_EQ(c.refused, 2u);
    EXPECT_EQ(c.taken, 7u);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_FALSE(Action::solo("", "x", a));
    EXPECT_FALSE(Action::mute("m", std::string(64, 'x'), true, a));
}

// A learn sees the value as it enters the scale (after the dead zone before
// it), only while it runs, only on its rule; it ends once, handing over its
// range; on a rule without a scale it does not start.
TEST(Actions, LearnKeepsTheRangeThatEntersTheScale) {
    const std::string text = R"([[output]]
to = "9101"
  [[output.message]]
  name = "lx"
  address = "/a"
  from = "left.position.x"
  dead_zone = { center = 0, width = 2 }
  scale = [0, 255, 0, 1]
  [[output.message]]
  address = "/b"
  from = "left.joystick.x"
  scale = [0, 255, 0, 1]
  [[output.message]]
  address = "/c"
  from = "left.joystick.y"
)";
    std::vector<std::string> out;
    auto m = mapOf(text, out);
    ASSERT_TRUE(m);
    Actions actions;
    Mapping* maps[] = {m.get()};
    std::int64_t t = 0;
    auto bundle = [&](int value) {
        tap::Sample s = moving(value);
        const float x = static_cast<float>(value);
        std::memcpy(&s.bits[0], &x, 4);  // left.position.x, the stream's first value
        map::runBundle(actions, maps, 1, s, t);
        t += 4 * kMs;
    };
    map::Learned done;
    Action a;
    bundle(250);  // before the learn: not seen
    ASSERT_TRUE(Action::learn("hands.toml", "lx", a));
    ASSERT_TRUE(actions.post(a));
    for (int v : {40, 12, 200, 90}) bundle(v);
    EXPECT_FALSE(actions.takeLearned(done));  // nothing until it ends
    ASSERT_TRUE(actions.post(Action::endLearn()));
    bundle(255);  // the end is taken before this bundle runs
    bundle(1);
    ASSERT_TRUE(actions.takeLearned(done));
    EXPECT_EQ(std::string(done.map), "hands.toml");
    EXPECT_EQ(std::string(done.rule), "lx");
    EXPECT_EQ(done.range.seen, 4u);
    EXPECT_EQ(done.range.low, 10.0);  // 12 less the dead zone's 2
    EXPECT_EQ(done.range.high, 198.0);
    EXPECT_FALSE(actions.takeLearned(done));
    // A second end has no learn to end; a rule without a scale none to start.
    const std::uint64_t refused = actions.counts().refused;
    ASSERT_TRUE(actions.post(Action::endLearn()));
    ASSERT_TRUE(Action::learn("hands.toml", "/c", a));
    ASSERT_TRUE(actions.post(a));
    bundle(3);
    EXPECT_EQ(actions.counts().refused, refused + 1);
    EXPECT_FALSE(actions.learning().on);
    ASSERT_TRUE(actions.post(Action::endLearn()));
    bundle(4);
    EXPECT_FALSE(actions.takeLearned(done));
}

// The control port's refusals are its own: each says which name is wrong;
// what the page (or the keys) posted is neither counted nor said there.
TEST(Actions, RefusalsOfTheControlPortSayWhichNameIsWrong) {
    struct Hands : map::RuleFinder {
        bool hasRule(std::string_view m, std::string_view r) const override { return m == "hands.toml" && r == "lx"; }
        bool hasMap(std::string_view m) const override { return m == "hands.toml"; }
    } hands;
    const struct {
        const char* map;
        const char* rule;
        bool fromControl;
        const char* words;  // null: not the control port's to say
    } cases[] = {
        {"hands.toml", "lx2", true, "hands.toml has no rule named \"lx2\""},
        {"feet.toml", "lx", true, "no map is named \"feet.toml\""},
        {"hands.toml", "lx3", false, nullptr},
        {"hands.toml", "lx", true, nullptr},  // taken
    };
    Actions actions;
    const Pose p{0, 0, 0, {0, 0, 0}};
    for (const auto& c : cases) {
        Action a;
        ASSERT_TRUE(Action::solo(c.map, c.rule, a));
        if (c.fromControl) a.from = Action::From::control;
        ASSERT_TRUE(actions.post(a));
    }
    ASSERT_TRUE(actions.post(Action::endLearn()));  // the page's: no learn runs
    Action end = Action::endLearn();
    end.from = Action::From::control;
    ASSERT_TRUE(actions.post(end));
    actions.poll(sampleOf(p, p), hands);
    EXPECT_EQ(actions.counts().refused, 5u);
    EXPECT_EQ(actions.counts().taken, 1u);
    EXPECT_EQ(actions.refusedFromControl(), 3u);
    std::vector<std::string> said;
    map::RefusedAction r;
    while (actions.takeRefusedFromControl(r)) said.push_back(map::refusedWords(r));
    EXPECT_EQ(said, (std::vector<std::string>{"hands.toml has no rule named \"lx2\"", "no map is named \"feet.toml\"",
                                              "no learn runs"}));
}

TEST(Actions, TheQueueTakesFromManyThreadsAndRefusesWhenFull) {
    Actions actions;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) actions.post(Action::recenter(map::kLeftHand));
        });
    for (std::thread& th : threads) th.join();
    const Actions::Counts c = actions.counts();
    EXPECT_EQ(c.dropped, 4000u - 64u);  // nothing takes them meanwhile: the queue's 64 stay
    struct None : map::RuleFinder {
        bool hasRule(std::string_view, std::string_view) const override { return false; }
        bool hasMap(std::string_view) const override { return false; }
    } none;
    const Pose p{30, 0, 0, {1, 2, 3}};
    const Actions::Taken taken = actions.poll(sampleOf(p, p), none);
    EXPECT_EQ(taken.recentered, unsigned(map::kLeftHand));
    EXPECT_EQ(actions.counts().taken, 64u);
    EXPECT_NEAR(actions.publishedRecenter().yaw0[0], 30, 1e-4);
    EXPECT_EQ(actions.publishedRecenter().p0[0][2], 3);
    EXPECT_TRUE(actions.post(Action::resend()));  // room again
}

}  // namespace
