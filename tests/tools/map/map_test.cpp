// The map's parts with scripted times and links: the One Euro filter
// against values worked out by hand from the paper's formulas, the steps
// in the order written, events, sending on change, a reload that keeps
// what did not change, and what the reader says of files that are wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "map/map_file.hpp"
#include "map/mapping.hpp"
#include "map/one_euro.hpp"

namespace {

using map::OneEuroFilter;
using map::OneEuroParameters;

constexpr std::int64_t kMs = 1000000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- One Euro filter --------------------------------------------------------

struct FilterCase {
    const char* name;
    OneEuroParameters p;
    std::vector<double> x;
    std::vector<std::int64_t> t;
    std::vector<double> expected;  // alpha = 1 / (1 + tau / Te), tau = 1 / (2 pi fc)
};

TEST(OneEuro, MatchesThePapersFormulas) {
    // Each parameter on its own, the other two held, and min_cutoff never
    // equal to d_cutoff, so that one taken for the other shows.
    const FilterCase cases[] = {
        // beta 0: a plain low-pass at min_cutoff 0.5 Hz whatever d_cutoff
        // is: tau = 0.3183 s, alpha = 1 / (1 + 0.3183 / 0.004) = 0.0124104.
        // At 3 Hz (d_cutoff's) it would be 0.0701.
        {"min_cutoff", {0.5, 0.0, 3.0}, {0, 1, 1, 1}, {0, 4 * kMs, 8 * kMs, 12 * kMs},
         {0, 0.0124104167184, 0.02466681499367, 0.03677110625888}},
        {"min_cutoff, d_cutoff below it", {0.5, 0.0, 0.25}, {0, 1, 1, 1}, {0, 4 * kMs, 8 * kMs, 12 * kMs},
         {0, 0.0124104167184, 0.02466681499367, 0.03677110625888}},
        // The speed 10 / 0.004 = 2500 smoothed at d_cutoff 2 Hz (alpha
        // 0.0478598): 119.65, so the cutoff is 0.5 + 0.5 * 119.65 = 60.32 Hz
        // and alpha 0.60256.
        {"d_cutoff", {0.5, 0.5, 2.0}, {0, 10, 20, 30}, {0, 4 * kMs, 8 * kMs, 12 * kMs},
         {0, 6.025636122646, 16.92553184696, 27.93844544544}},
        // Only d_cutoff differs from the case above: 0.25 Hz (alpha
        // 0.00624395) smooths the speed to 15.61, the cutoff 8.30 Hz.
        {"d_cutoff lower", {0.5, 0.5, 0.25}, {0, 10, 20, 30}, {0, 4 * kMs, 8 * kMs, 12 * kMs},
         {0, 1.726826096154, 8.330911301601, 19.0975969547}},
        // Only beta differs: 0.5 + 0.1 * 119.65 = 12.47 Hz, alpha 0.23855;
        // beta 0 leaves min_cutoff's alpha, 0.0124104.
        {"beta", {0.5, 0.1, 2.0}, {0, 10, 20, 30}, {0, 4 * kMs, 8 * kMs, 12 * kMs},
         {0, 2.385467622493, 10.36707797497, 21.75055260578}},
        {"beta 0", {0.5, 0.0, 2.0}, {0, 10, 20, 30}, {0, 4 * kMs, 8 * kMs, 12 * kMs},
         {0, 0.124104167184, 0.3707723171207, 0.7384833797095}},
        // Catch-up: 10 us apart counts as 1 ms, not as a speed of 50 000/s.
        {"burst", {0.5, 0.5, 2.0}, {0, 10, 10.5}, {0, 4 * kMs, 4 * kMs + 10000}, {0, 6.025636122646, 7.611105303371}},
        // A NaN is skipped: the last value again, then on from the state
        // before it, 8 ms later.
        {"nan", {0.5, 0.5, 2.0}, {0, 10, kNaN, 20}, {0, 4 * kMs, 8 * kMs, 12 * kMs},
         {0, 6.025636122646, 6.025636122646, 18.20100738868}},
    };
    for (const FilterCase& c : cases) {
        OneEuroFilter f;
        for (std::size_t i = 0; i < c.x.size(); ++i)
            EXPECT_NEAR(f.filter(c.x[i], c.t[i], c.p), c.expected[i], 1e-9) << c.name << " at " << i;
    }
}

TEST(OneEuro, NeverPoisonedByTimeOrValues) {
    const OneEuroParameters p{1.0, 0.5, 2.0};
    OneEuroFilter f;
    EXPECT_TRUE(std::isnan(f.filter(kNaN, 0, p)));  // nothing to give before the first finite value
    f.filter(1.0, 0, p);
    // The same receive time twice, time going back, infinities.
    f.filter(2.0, 0, p);
    f.filter(3.0, -5 * kMs, p);
    f.filter(std::numeric_limits<double>::infinity(), 4 * kMs, p);
    f.filter(-std::numeric_limits<double>::infinity(), 8 * kMs, p);
    double y = 0;
    for (int i = 0; i < 1000; ++i) y = f.filter(5.0, (12 + 4 * i) * kMs, p);
    EXPECT_NEAR(y, 5.0, 1e-6);
}

// A hand at rest with 1 mm of tracker noise, then a fast move of 1 m/s, at
// 250 bundles a second: the jitter at rest falls, and the move lags no more
// than a first-order filter at the cutoff the speed gives it would.
TEST(OneEuro, StillAtRestAndQuickWhenMoved) {
    const OneEuroParameters p{1.0, 0.007, 1.0};
    OneEuroFilter f;
    std::uint32_t seed = 12345;
    auto noise = [&seed] {  // uniform in [-1.7, 1.7] mm: a standard deviation of 1 mm
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2 * 1.7320508;
    };
    double rawSquares = 0, filteredSquares = 0;
    std::int64_t t = 0;
    for (int i = 0; i < 500; ++i, t += 4 * kMs) {
        const double raw = 100.0 + noise();
        const double y = f.filter(raw, t, p);
        if (i >= 250) {
            rawSquares += (raw - 100.0) * (raw - 100.0);
            filteredSquares += (y - 100.0) * (y - 100.0);
        }
    }
    EXPECT_LT(std::sqrt(filteredSquares / 250), 0.3 * std::sqrt(rawSquares / 250));
    const double speed = 1000.0;  // mm/s, for half a second
    double lag = 0;
    for (int i = 1; i <= 125; ++i, t += 4 * kMs) {
        const double truth = 100.0 + speed * i * 0.004;
        lag = truth - f.filter(truth + noise(), t, p);
    }
    const double cutoff = p.minCutoff + p.beta * speed;
    EXPECT_GT(lag, 0.0);
    EXPECT_LT(lag, 1.5 * speed / (2 * 3.14159265358979 * cutoff)) << "cutoff " << cutoff << " Hz";
}

// ---- a mapping, run bundle by bundle ----------------------------------------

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

tap::Sample sampleWith(std::initializer_list<std::pair<std::size_t, double>> values) {
    tap::Sample s{};
    for (std::size_t k = 0; k < trackosc::kValues; ++k) s.isInt[k] = trackosc::tagOf(k) == trackosc::Tag::int32;
    for (const auto& [k, v] : values) {
        if (s.isInt[k]) {
            s.bits[k] = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        } else {
            const float f = static_cast<float>(v);
            std::memcpy(&s.bits[k], &f, 4);
        }
    }
    return s;
}

constexpr std::size_t kLeftX = 0, kLeftTrigger = 5, kLeftButton1 = 6;

std::unique_ptr<map::Mapping> mapOf(const std::string& text, std::vector<std::string>& out) {
    std::string error;
    std::unique_ptr<map::Mapping> m = map::readMap(text, "test.toml", error);
    EXPECT_TRUE(m) << error;
    if (!m) return m;
    for (map::OscOutput& o : m->outputs())
        for (auto& d : o.to) {
            d->link = std::make_unique<Log>(out);
            d->ready = true;
        }
    return m;
}

// "ADDRESS TAG VALUE" for each message of each datagram, bundles opened,
// read field by field from the wire format.
std::uint32_t big32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}
std::string padded(const std::string& s, std::size_t& at) {
    const std::string text = s.c_str() + at;
    at += (text.size() + 4) / 4 * 4;
    return text;
}
std::string oneMessage(const std::string& s) {
    std::size_t at = 0;
    const std::string address = padded(s, at);
    const std::string tags = padded(s, at);
    EXPECT_EQ(tags.size(), 2u);
    EXPECT_EQ(at + 4, s.size());
    const std::uint32_t bits = big32(s, at);
    char value[32];
    if (tags == ",i") {
        std::snprintf(value, sizeof value, "%d", static_cast<std::int32_t>(bits));
    } else {
        float f;
        std::memcpy(&f, &bits, 4);
        std::snprintf(value, sizeof value, "%g", static_cast<double>(f));
    }
    return address + " " + tags.substr(1) + " " + value;
}
std::vector<std::string> messages(const std::vector<std::string>& datagrams) {
    std::vector<std::string> out;
    for (const std::string& d : datagrams) {
        if (d.compare(0, 8, std::string("#bundle\0", 8)) != 0) {
            out.push_back(oneMessage(d));
            continue;
        }
        EXPECT_EQ(big32(d, 8), 0u);
        EXPECT_EQ(big32(d, 12), 1u);  // time tag 1: immediately
        for (std::size_t at = 16; at + 4 <= d.size();) {
            const std::size_t n = big32(d, at);
            out.push_back(oneMessage(d.substr(at + 4, n)));
            at += 4 + n;
        }
    }
    return out;
}

TEST(Mapping, StepsRunInTheOrderWritten) {
    std::vector<std::string> out;
    // Clamp then scale keeps the whole output range; scale then clamp cuts it.
    auto m = mapOf(R"(
[[output]]
to = "9000"
  [[output.message]]
  address = "/a"
  from = "left.position.x"
  clamp = [0, 100]
  scale = [0, 100, 0, 1]
  [[output.message]]
  address = "/b"
  from = "/l/p/x"
  scale = [0, 200, 1, 0]
  clamp = [0, 0.25]
)", out);
    m->onBundle(sampleWith({{kLeftX, 150.0}}), 0);
    EXPECT_EQ(messages(out), (std::vector<std::string>{"/a f 1", "/b f 0.25"}));
}

TEST(Mapping, EventsOncePerTransitionAndChangesOnly) {
    std::vector<std::string> out;
    auto m = mapOf(R"(
[[output]]
to = "9000"
bundle = false
  [[output.message]]
  address = "/down"
  from = "left.button.1"
  on = "press"
  [[output.message]]
  address = "/up"
  from = "left.button.1"
  on = "release"
  type = "int"
  [[output.message]]
  address = "/t"
  from = "left.trigger"
  send = "change"
  threshold = { on = 200, off = 100 }
)", out);
    // Button: down from the start (no event), up, up, down, down, up.
    // Trigger: 0, 150, 220, 150, 90, 90: on at 220, off at 90.
    const int button[] = {1, 0, 0, 1, 1, 0};
    const int trigger[] = {0, 150, 220, 150, 90, 90};
    std::vector<std::vector<std::string>> each;
    for (int i = 0; i < 6; ++i) {
        out.clear();
        m->onBundle(sampleWith({{kLeftButton1, button[i]}, {kLeftTrigger, trigger[i]}}), i * 4 * kMs);
        each.push_back(messages(out));
    }
    const std::vector<std::vector<std::string>> expected = {{"/t f 0"}, {"/up i 0"}, {"/t f 1"},
                                                             {"/down f 1"}, {"/t f 0"}, {"/up i 0"}};
    EXPECT_EQ(each, expected);
}

TEST(Mapping, FloatRowsBitForBitWithoutSteps) {
    std::vector<std::string> out;
    auto m = mapOf("[[output]]\nto = \"9000\"\nbundle = false\n[[output.message]]\naddress = \"/x\"\nfrom = \"left.position.x\"\n",
                   out);
    tap::Sample s = sampleWith({});
    s.bits[kLeftX] = 0x7F800001;  // a signalling NaN with a payload
    m->onBundle(s, 0);
    ASSERT_EQ(out.size(), 1u);
    // "/x\0\0" ",f\0\0" then the argument, as the tracker wrote it.
    EXPECT_EQ(out[0], std::string("/x\0\0,f\0\0\x7F\x80\x00\x01", 12));
}

TEST(Mapping, ReloadKeepsTheStateOfRulesThatDidNotChange) {
    const std::string rule = R"(
  [[output.message]]
  address = "/s"
  from = "left.position.x"
  smooth = { min_cutoff = 1.0, beta = 0.0 }
)";
    std::vector<std::string> out;
    auto first = mapOf("[[output]]\nto = \"9000\"\nbundle = false\n" + rule, out);
    first->onBundle(sampleWith({{kLeftX, 0.0}}), 0);
    // The same rule under another output, beside a new one: its filter goes
    // on (0.0245… after a step to 1 at 4 ms); a changed rule starts afresh.
    auto second = mapOf("[[output]]\nto = \"9001\"\nbundle = false\n[[output.message]]\naddress = \"/n\"\n"
                        "from = \"left.position.x\"\nsmooth = { beta = 0.1 }\n[[output]]\nto = \"9000\"\nbundle = false\n" +
                            rule,
                        out);
    second->matchWith(*first);
    second->carryFrom(*first);
    out.clear();
    second->onBundle(sampleWith({{kLeftX, 1.0}}), 4 * kMs);
    EXPECT_EQ(messages(out), (std::vector<std::string>{"/n f 1", "/s f 0.0245166"}));
}

// Each step, and the int type, on one value, as docs/maps.md words them.
TEST(Mapping, EachStepAndTheIntTypeOnOneValue) {
    struct Case {
        const char* name;
        const char* keys;  // the rule's lines after address and from
        double x;          // left.position.x
        const char* expected;
    } cases[] = {
        // A reversed output range inverts, and clamp = true holds it there.
        {"falling scale, clamped, inside", "scale = [0, 100, 1, 0]\nclamp = true", 25, "/v f 0.75"},
        {"falling scale, clamped, above", "scale = [0, 100, 1, 0]\nclamp = true", 150, "/v f 0"},
        {"falling scale, clamped, below", "scale = [0, 100, 1, 0]\nclamp = true", -50, "/v f 1"},
        {"clamp, bounds high first", "clamp = [1, 0]", 0.25, "/v f 0.25"},
        // Outside the zone the value starts from the centre: no jump at its edge.
        {"dead zone, inside", "dead_zone = 10", -10, "/v f 0"},
        {"dead zone, just outside", "dead_zone = 10", 10.5, "/v f 0.5"},
        {"dead zone, below", "dead_zone = 10", -25, "/v f -15"},
        {"dead zone about a centre", "dead_zone = { center = 128, width = 8 }", 140, "/v f 132"},
        // int: rounded to the nearest, not cut towards zero.
        {"int, just under 1", "type = \"int\"", 0.99, "/v i 1"},
        {"int, negative", "type = \"int\"", -0.6, "/v i -1"},
        {"int, a slider's top", "type = \"int\"\nscale = [0, 1, 0, 127]", 0.999, "/v i 127"},
        {"int, half away from zero", "type = \"int\"", 2.5, "/v i 3"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        auto m = mapOf(std::string("[[output]]\nto = \"9000\"\nbundle = false\n[[output.message]]\naddress = \"/v\"\n"
                                   "from = \"left.position.x\"\n") +
                           c.keys + "\n",
                       out);
        if (!m) continue;
        m->onBundle(sampleWith({{kLeftX, c.x}}), 0);
        EXPECT_EQ(messages(out), std::vector<std::string>{c.expected}) << c.name;
    }
}

// A reload that renames a "send on change" rule: the new address has sent
// nothing yet, so it sends the value at once; the rule whose address stayed
// sends nothing new.
TEST(Mapping, ARenamedChangeRuleSendsAtOnceAfterAReload) {
    const std::string head = "[[output]]\nto = \"9000\"\nbundle = false\n";
    auto rule = [](const char* address) {
        return std::string("[[output.message]]\naddress = \"") + address +
               "\"\nfrom = \"left.position.x\"\nsend = \"change\"\n";
    };
    std::vector<std::string> out;
    auto first = mapOf(head + rule("/kept") + rule("/old"), out);
    first->onBundle(sampleWith({{kLeftX, 3.0}}), 0);
    EXPECT_EQ(messages(out), (std::vector<std::string>{"/kept f 3", "/old f 3"}));
    auto second = mapOf(head + rule("/kept") + rule("/new"), out);
    second->matchWith(*first);
    second->carryFrom(*first);
    out.clear();
    second->onBundle(sampleWith({{kLeftX, 3.0}}), 4 * kMs);
    EXPECT_EQ(messages(out), std::vector<std::string>{"/new f 3"});
}

// rate = 50 on a stream of 250 bundles a second: one datagram in five, on a
// grid 20 ms apart.
TEST(Mapping, AnOutputsRateCapsItsDatagrams) {
    std::vector<std::string> out;
    auto m = mapOf("[[output]]\nto = \"9000\"\nrate = 50\n[[output.message]]\naddress = \"/v\"\n"
                   "from = \"left.position.x\"\n",
                   out);
    std::vector<std::size_t> sentAt;
    for (int i = 0; i < 250; ++i) {
        const std::size_t before = out.size();
        m->onBundle(sampleWith({{kLeftX, i}}), i * 4 * kMs);
        if (out.size() != before) sentAt.push_back(static_cast<std::size_t>(i));
    }
    ASSERT_EQ(sentAt.size(), 50u);
    for (std::size_t k = 0; k < sentAt.size(); ++k) EXPECT_EQ(sentAt[k], 5 * k);
}

TEST(Mapping, YawPitchRollOfTurnsAboutOneAxis) {
    // R = Ry(yaw) Rx(pitch) Rz(roll), written out for single turns.
    struct Case {
        double m[9];
        double yaw, pitch, roll;
    } cases[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0},
        {{0, 0, 1, 0, 1, 0, -1, 0, 0}, 90, 0, 0},       // Ry(90)
        {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, 180, 0, 0},     // Ry(180): 180, not -180
        {{1, 0, 0, 0, 0, -1, 0, 1, 0}, 0, 90, 0},       // Rx(90): gimbal, roll 0
        {{0, -1, 0, 1, 0, 0, 0, 0, 1}, 0, 0, 90},       // Rz(90)
        {{1, 0, 0, 0, 0, 1, 0, -1, 0}, 0, -90, 0},      // Rx(-90)
    };
    for (const Case& c : cases) {
        const map::YawPitchRoll a = map::yawPitchRoll(c.m);
        EXPECT_NEAR(a.yaw, c.yaw, 1e-9);
        EXPECT_NEAR(a.pitch, c.pitch, 1e-9);
        EXPECT_NEAR(a.roll, c.roll, 1e-9);
    }
}

// ---- angles on the circle, and reloads that keep a filter going ----------

constexpr double kPi = 3.14159265358979323846;

// Each datagram's one float (bundle = false), from the wire format.
std::vector<double> floatsOf(const std::vector<std::string>& datagrams) {
    std::vector<double> v;
    for (const std::string& d : datagrams) {
        const std::uint32_t bits = big32(d, d.size() - 4);
        float f;
        std::memcpy(&f, &bits, 4);
        v.push_back(f);
    }
    return v;
}

void setFloat(tap::Sample& s, std::size_t k, double v) {
    const float f = static_cast<float>(v);
    std::memcpy(&s.bits[k], &f, 4);
}

// The left hand turned by `roll` about Z, the right by `yaw` about Y.
tap::Sample turned(double roll, double yaw) {
    tap::Sample s = sampleWith({});
    const double r = roll * kPi / 180, y = yaw * kPi / 180;
    const double left[9] = {std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
    const double right[9] = {std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)};
    for (std::size_t i = 0; i < 9; ++i) {
        setFloat(s, trackosc::valueIndex(0, trackosc::row::matrix + i), left[i]);
        setFloat(s, trackosc::valueIndex(1, trackosc::row::matrix + i), right[i]);
    }
    return s;
}

TEST(Mapping, AnglesSmoothedOnTheCircleTurnThroughTheWrap) {
    // Each rule in degrees or scaled to 0 … 1, where a turn is 1 long.
    struct Case {
        const char* address;
        const char* rule;
        double turn, low, high;  // one turn in the rule's units; its values' range
        double way;              // +1: the value grows as the angle does
        bool yaw;
    } cases[] = {
        {"/roll", "from = \"left.roll\"\nsmooth = { min_cutoff = 1.0, beta = 0.05 }\n", 360, -180, 180, 1, false},
        {"/yaw", "from = \"right.yaw\"\nsmooth = { min_cutoff = 1.0, beta = 0.05 }\n", 360, -180, 180, 1, true},
        {"/unit", "from = \"left.roll\"\nscale = [-180, 180, 0, 1]\nsmooth = true\n", 1, 0, 1, 1, false},
        {"/down", "from = \"right.yaw\"\nscale = [-180, 180, 1, 0]\nsmooth = true\n", 1, 0, 1, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<std::string> out;
        auto m = mapOf(std::string("[[output]]\nto = \"9000\"\nbundle = false\n[[output.message]]\naddress = \"") +
                           c.address + "\"\n" + c.rule,
                       out);
        // A steady turn from 150° through 180° to 210° (-150°), 1° a bundle
        // at 250 a second, then a second at rest.
        const int turning = 60, resting = 250;
        double start = 0, raw = 0, previous = 0;  // unwrapped, in the rule's units
        for (int i = 0; i <= turning + resting; ++i) {
            const double degrees = 150.0 + (i < turning ? i : turning);
            const double wrapped = degrees > 180 ? degrees - 360 : degrees;
            out.clear();
            m->onBundle(c.yaw ? turned(0, wrapped) : turned(wrapped, 0), i * 4 * kMs);
            const std::vector<double> v = floatsOf(out);
            ASSERT_EQ(v.size(), 1u);
            if (i == 0) {
                start = raw = previous = v[0];
                continue;
            }
            // Where the raw angle is now, one short step on from before.
            if (i <= turning) raw += c.way * c.turn / 360.0;
            // The smoothed value lies on the arc the raw value has swept,
            // and moves the way the turn goes.
            const double y = previous + std::remainder(v[0] - previous, c.turn);
            const double lowEnd = std::fmin(start, raw), highEnd = std::fmax(start, raw);
            const double slack = 1e-4 * c.turn;
            if (v[0] < c.low || v[0] > c.high || y < lowEnd - slack || y > highEnd + slack) {
                ADD_FAILURE() << "bundle " << i << ": " << v[0] << ", off the arc the turn has swept, "
                              << std::remainder(lowEnd, c.turn) << " to " << std::remainder(highEnd, c.turn);
                break;
            }
            previous = y;
        }
        // At rest, it has come to the raw angle.
        EXPECT_NEAR(previous, raw, 0.003 * c.turn);
    }
}

// Position x as a slow swing with a tracker's jitter, the same every run.
double swing(int i) {
    static std::uint32_t seed = 0;
    if (i == 0) seed = 12345;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 4.0;  // ±2 mm
    return 100.0 * std::sin(2 * kPi * 0.5 * i * 0.004) + noise;
}

TEST(Mapping, AReloadKeepsTheFilterWhereOnlyNumbersChange) {
    const std::string head = "[[output]]\nto = \"9000\"\nbundle = false\n[[output.message]]\n";
    struct Case {
        const char* name;
        std::string before, after;
        bool afresh;  // source or address changed
        // Millimetres from the output, before and after: (y - centre) * span.
        double centre = 0, spanBefore = 1, spanAfter = 1;
    } cases[] = {
        {"beta up", "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = { min_cutoff = 1.0, beta = 0.0005 }\n",
         "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = { min_cutoff = 1.0, beta = 0.001 }\n", false},
        {"beta down", "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = { min_cutoff = 1.0, beta = 0.001 }\n",
         "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = { min_cutoff = 1.0, beta = 0.0005 }\n", false},
        {"min_cutoff", "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = { min_cutoff = 1.0 }\n",
         "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = { min_cutoff = 0.5, d_cutoff = 2.0 }\n", false},
        {"scale before",
         "address = \"/x\"\nfrom = \"left.position.x\"\nscale = [-600, 600, 0, 1]\nclamp = true\nsmooth = true\n",
         "address = \"/x\"\nfrom = \"left.position.x\"\nscale = [-300, 300, 0, 1]\nclamp = true\nsmooth = true\n", false,
         0.5, 1200, 600},
        {"step added", "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = true\n",
         "address = \"/x\"\nfrom = \"left.position.x\"\nclamp = [-500, 500]\nsmooth = true\ncurve = 1.0\n", false},
        {"address", "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = true\n",
         "address = \"/y\"\nfrom = \"left.position.x\"\nsmooth = true\n", true},
        {"source", "address = \"/x\"\nfrom = \"left.position.x\"\nsmooth = true\n",
         "address = \"/x\"\nfrom = \"left.relative.x\"\nsmooth = true\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> out;
        auto first = mapOf(head + c.before, out);
        auto second = mapOf(head + c.after, out);
        // At the top of the swing, where the hand is nearly still: what
        // moves the output there is the jitter the filter smooths.
        const int reload = 125, n = 250;
        std::vector<double> y;
        double raw = 0;
        for (int i = 0; i < n; ++i) {
            if (i == reload) {
                second->matchWith(*first);  // as the loader does
                second->carryFrom(*first);
            }
            out.clear();
            raw = swing(i);
            (i < reload ? *first : *second).onBundle(sampleWith({{kLeftX, raw}}), i * 4 * kMs);
            const std::vector<double> v = floatsOf(out);
            ASSERT_EQ(v.size(), 1u);
            y.push_back((v[0] - c.centre) * (i < reload ? c.spanBefore : c.spanAfter));
            if (i == reload && c.afresh) {
                EXPECT_EQ(v[0], static_cast<float>(raw));  // a new filter's first value
            }
        }
        if (c.afresh) continue;
        double around = 0;
        for (int i = reload - 10; i <= reload + 10; ++i)
            if (i != reload) around = std::fmax(around, std::fabs(y[i] - y[i - 1]));
        EXPECT_LE(std::fabs(y[reload] - y[reload - 1]), around)
            << "before " << y[reload - 1] << ", at the reload " << y[reload];
    }
}

TEST(Mapping, AReloadKeepsTheRateSlotAndTheValueLastSent) {
    // 50 a second: a slot every 20 ms, bundles every 4 ms. The reload comes
    // 8 ms after a datagram; a new grid would send at once.
    const std::string head = "[[output]]\nto = \"9000\"\nbundle = false\nrate = 50\n[[output.message]]\n"
                             "address = \"/x\"\nfrom = \"left.position.x\"\n";
    std::vector<std::string> out;
    auto first = mapOf(head + "smooth = { beta = 0.001 }\n", out);
    auto second = mapOf(head + "smooth = { beta = 0.002 }\n", out);
    std::vector<int> sentAt;  // ms
    for (int i = 0; i < 20; ++i) {
        if (i == 7) {
            second->matchWith(*first);
            second->carryFrom(*first);
        }
        out.clear();
        (i < 7 ? *first : *second).onBundle(sampleWith({{kLeftX, 10.0 * i}}), i * 4 * kMs);
        if (!out.empty()) sentAt.push_back(i * 4);
    }
    EXPECT_EQ(sentAt, (std::vector<int>{0, 20, 40, 60}));

    // Send on change: the value sent before the reload is not sent again.
    const std::string change = "[[output]]\nto = \"9000\"\nbundle = false\n[[output.message]]\naddress = \"/t\"\n"
                               "from = \"left.trigger\"\nsend = \"change\"\n";
    auto a = mapOf(change + "threshold = 100\n", out);
    auto b = mapOf(change + "threshold = { on = 120, off = 80 }\n", out);
    out.clear();
    a->onBundle(sampleWith({{kLeftTrigger, 200}}), 0);
    b->matchWith(*a);
    b->carryFrom(*a);
    b->onBundle(sampleWith({{kLeftTrigger, 110}}), 4 * kMs);  // between the new levels: still on
    EXPECT_EQ(messages(out), (std::vector<std::string>{"/t f 1"}));
}

// ---- what the reader says of a file that is wrong -------------------------

struct ErrorCase {
    const char* name;
    std::string text;
    std::string expected;  // the whole line, FILE:LINE:COLUMN: …
};

// `n` rules whose addresses are `length` characters long.
std::string manyRules(int n, std::size_t length) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        std::string address = "/" + std::to_string(i);
        address += std::string(length - address.size(), 'a');
        text += "[[output.message]]\naddress = \"" + address + "\"\nfrom = \"left.trigger\"\n";
    }
    return text;
}

TEST(MapFile, SaysWhereAndWhatIsWrong) {
    const std::string head = "[[output]]\nto = \"9000\"\n[[output.message]]\naddress = \"/a\"\n";
    const ErrorCase cases[] = {
        {"unknown key", head + "from = \"left.trigger\"\nsmooth = true\nscal = [0, 1, 0, 2]\n",
         "m.toml:7:1: unknown key \"scal\"; did you mean \"scale\"?"},
        {"unknown source", head + "from = \"left.trigegr\"\n",
         "m.toml:5:8: unknown source \"left.trigegr\"; did you mean \"left.trigger\"?"},
        {"unknown source, nothing close", head + "from = \"elbow\"\n", "m.toml:5:8: unknown source \"elbow\""},
        {"unknown top key", "naem = \"x\"\n", "m.toml:1:1: unknown key \"naem\"; did you mean \"name\"?"},
        {"unknown output key", "[[output]]\nto = \"9000\"\nbundles = false\n",
         "m.toml:3:1: unknown key of [[output]] \"bundles\"; did you mean \"bundle\"?"},
        {"wrong type", head + "from = \"left.trigger\"\nscale = \"0 255 0 1\"\n",
         "m.toml:6:9: scale must be [from low, from high, to low, to high]"},
        {"wrong choice", head + "from = \"left.trigger\"\nsend = \"changed\"\n",
         "m.toml:6:8: send must be \"always\" or \"change\", not \"changed\"; did you mean \"change\"?"},
        {"clamp without range", head + "from = \"left.trigger\"\nclamp = true\n",
         "m.toml:6:9: clamp = true holds the value in a scale's output range: put it after a scale, or give the "
         "range: clamp = [0, 1]"},
        {"bad address", "[[output]]\nto = \"9000\"\n[[output.message]]\naddress = \"/a b\"\nfrom = \"left.trigger\"\n",
         "m.toml:4:11: address \"/a b\" is not an OSC address: a '/' then parts of printable characters without "
         "spaces or # * , ? [ ] { }, at most 255 in all"},
        {"bad port", "[[output]]\nto = \"70000\"\n", "m.toml:2:6: to '70000': the port must be a number from 1 to 65535"},
        {"no output", "# nothing\n",
         "m.toml:1:1: no [[output]]: a map needs one, with to = \"[HOST:]PORT\" and its [[output.message]] rules, "
         "or a [[midi]] with its [[midi.message]] rules"},
        {"not TOML", "[[output]\n", "m.toml:1:10: Error while parsing table header: expected ']', saw '\\n'"},
        {"deep nesting", "a = " + std::string(300, '[') + std::string(300, ']') + "\n",
         "m.toml:1:261: Error while parsing value: exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"},
        {"too large", std::string(map::kMaxFileBytes + 1, '#'), "m.toml: larger than 1 MiB; a map file is far smaller"},
        {"too many datagrams", "[[output]]\nto = [\"1\", \"2\", \"3\"]\nbundle = false\n" + manyRules(43, 10),
         "m.toml:1:1: this map would send more than 128 datagrams for each bundle received; put its messages in "
         "bundles (bundle = true) or send them to fewer destinations"},
        {"too many rules", "[[output]]\nto = \"1\"\n" + manyRules(1000, 10) + "[[output]]\nto = \"2\"\n" +
                               manyRules(25, 10),
         "m.toml:3003:1: at most 1024 messages in a map, in all its outputs"},
        {"too many bytes", "[[output]]\nto = \"1\"\n" + manyRules(250, 255), "m.toml:1:1: this output's bundle would "
         "take 67016 bytes, more than one UDP datagram holds (65507); split it into two outputs"},
    };
    for (const ErrorCase& c : cases) {
        std::string error;
        EXPECT_EQ(map::readMap(c.text, "m.toml", error), nullptr) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
    }
}

TEST(MapFile, ALargeFileWithinTheLimitReads) {
    std::string text = "[[output]]\nto = \"9000\"\n";
    for (int i = 0; i < 1000; ++i)
        text += "[[output.message]]\naddress = \"/v/" + std::to_string(i) + "\"\nfrom = \"right.matrix.2.2\"\n";
    text += "# " + std::string(map::kMaxFileBytes - text.size() - 3, '-') + "\n";
    ASSERT_EQ(text.size(), map::kMaxFileBytes);
    std::string error;
    EXPECT_NE(map::readMap(text, "m.toml", error), nullptr) << error;
}

}  // namespace
