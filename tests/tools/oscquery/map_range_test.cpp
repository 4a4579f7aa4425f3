// A map output's RANGE as an OSCQuery client reads it, from the rule as a
// file writes it: where the source and the steps bound what the rule
// sends, and nowhere else.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "map/map_file.hpp"
#include "oscquery/tree.hpp"

namespace {

// GET /out?RANGE of a map whose only rule is `rule` (TOML keys below
// `address = "/out"`): the body, or "none" for a 204.
std::string rangeOf(const std::string& rule) {
    const std::string text = "[[output]]\nto = \"9000\"\n  [[output.message]]\n  address = \"/out\"\n" + rule;
    std::string error;
    const std::unique_ptr<map::Mapping> m = map::readMap(text, "test.toml", error);
    if (!m) return "error: " + error;
    auto report = std::make_unique<map::MapReport>();
    m->report(*report);
    const oscquery::Tree t = oscquery::Tree::withMaps({report->description});
    const oscquery::Answer a = oscquery::answer(t, nullptr, {"test", "127.0.0.1", 7300}, "/out?RANGE");
    return a.status == 204 ? "none" : a.body;
}

std::string range(const char* min, const char* max) {
    return std::string(R"({"RANGE":[{"MIN":)") + min + ",\"MAX\":" + max + "}]}";
}

TEST(OscQueryMapRange, WhatTheSourceAndTheStepsBound) {
    const struct {
        const char* what;
        const char* rule;
        std::string range;
    } cases[] = {
        // A position can be anywhere: a scale alone does not bound it.
        {"a position", "from = \"left.position.x\"\n", "none"},
        {"scaled", "from = \"left.position.x\"\nscale = [-400, -100, 0, 1]\n", "none"},
        {"scaled, clamp = true", "from = \"left.position.x\"\nscale = [-400, -100, 0, 1]\nclamp = true\n",
         range("0", "1")},
        {"clamp first, then scale",
         "from = \"left.position.x\"\nclamp = [-400, -100]\nscale = [-400, -100, 0, 1]\n", range("0", "1")},
        {"a clamp of its own", "from = \"left.position.x\"\nclamp = [-100, 100]\n", range("-100", "100")},
        {"bounds = clamp", "from = \"left.position.x\"\nscale = [-400, -100, 0, 1]\nbounds = \"clamp\"\n",
         range("0", "1")},
        {"bounds = fold", "from = \"left.position.x\"\nscale = [-400, -100, 0, 1]\nbounds = \"fold\"\n",
         range("0", "1")},
        {"bounds = wrap", "from = \"left.position.x\"\nscale = [-400, -100, 1, 0]\nbounds = \"wrap\"\n",
         range("0", "1")},
        {"bounds = drop", "from = \"left.position.x\"\nscale = [-400, -100, 0, 1]\nbounds = \"drop\"\n",
         range("0", "1")},
        {"a threshold", "from = \"left.position.x\"\nthreshold = -250\n", range("0", "1")},
        {"a smoothed clamp",
         "from = \"left.position.x\"\nscale = [-400, -100, 0, 1]\nclamp = true\nsmooth = true\n",
         range("0", "1")},
        // Sources that are bounded, through the steps.
        {"a trigger", "from = \"left.trigger\"\n", range("0", "255")},
        {"a trigger inverted", "from = \"left.trigger\"\nscale = [0, 255, 1, 0]\n", range("0", "1")},
        {"a button", "from = \"right.button.start\"\n", range("0", "1")},
        {"a quaternion", "from = \"/l/r/q\"\n", range("-1", "1")},
        {"pitch", "from = \"left.pitch\"\nscale = [-90, 90, 0, 1]\n", range("0", "1")},
        {"yaw, smoothed", "from = \"right.yaw\"\nsmooth = true\n", range("-180", "180")},
        {"a joystick's dead zone and curve",
         "from = \"left.joystick.x\"\nscale = [0, 255, -1, 1]\ndead_zone = 0.5\ncurve = 2\n",
         range("-0.25", "0.25")},
        {"a clamp wider than the source", "from = \"left.trigger\"\nclamp = [-10, 300]\n", range("0", "255")},
        {"a distance", "from = \"hands.distance\"\nscale = [0, 1000, 0, 1]\n", "none"},
        // MIDI-like numbers, as int32, rounded as the message is.
        {"0 to 127", "from = \"left.trigger\"\nscale = [0, 255, 0, 127]\ntype = \"int\"\n", range("0", "127")},
        {"14 bits", "from = \"left.position.x\"\nscale = [-400, -100, 0, 16384]\nclamp = [0, 16383]\ntype = \"int\"\n",
         range("0", "16383")},
        {"rounded ends", "from = \"left.trigger\"\nscale = [0, 255, -0.4, 2.5]\ntype = \"int\"\n", range("0", "3")},
        {"an int position", "from = \"left.position.x\"\ntype = \"int\"\n", "none"},
        // An event sends one value.
        {"a press", "from = \"left.button.1\"\non = \"press\"\n", range("1", "1")},
        {"a release", "from = \"left.button.1\"\non = \"release\"\n", range("0", "0")},
    };
    for (const auto& c : cases) EXPECT_EQ(rangeOf(c.rule), c.range) << c.what;
}

}  // namespace
