// [[midi]] tables as the map reader takes them: what a good one gives, and
// each bad file one line that says where and names the rule.
#include <gtest/gtest.h>

#include <string>

#include "map/map_file.hpp"

namespace {

using map::readMap;

const char* const kHead = "[[midi]]\n";

// One rule of each of six forms, read back by index: the rules must come out in the order of the
// text. The indented tables also show that leading spaces do no harm.
TEST(MidiMapFile, TheFormAsWritten) {
    const std::string text = R"([[midi]]
port = "trackosc"
api = "jack"

  [[midi.message]]
  cc = 1
  channel = 1
  from = "left.trigger"
  scale = [0, 255, 0, 127]

  [[midi.message]]
  pitch_bend = true
  channel = 1
  from = "left.joystick.x"
  scale = [0, 255, 0, 16383]

  [[midi.message]]
  note = 36
  channel = 10
  from = "left.button.1"
  velocity = 100

  [[midi.message]]
  cc14 = 2
  from = "right.trigger"
  rate = 50

  [[midi.message]]
  note = 38
  channel = 10
  from = "left.button.2"
  velocity = { from = "left.trigger", scale = [0, 255, 1, 127] }

  [[midi.message]]
  pressure = true
  channel = 2
  from = "right.trigger"
)";
    std::string error;
    // A map that can't be read comes back as null with the reason in error. The assertion has to
    // stop the test here, since everything below dereferences the map.
    auto m = readMap(text, "m.toml", error);
    ASSERT_NE(m, nullptr) << error;
    ASSERT_EQ(m->midi().size(), 1u);
    const map::MidiOutput& o = m->midi()[0];
    EXPECT_EQ(o.port.name, "trackosc");
    EXPECT_EQ(o.port.api, "jack");
    // Asserted rather than expected, because the checks below index up to rule 5.
    ASSERT_EQ(o.rules.size(), 6u);
    EXPECT_EQ(o.rules[0].spec.kind, midi::Kind::control);
    // The scale of the rule becomes its one processing step.
    EXPECT_EQ(o.rules[0].steps.size(), 1u);
    EXPECT_EQ(o.rules[1].spec.kind, midi::Kind::pitchBend);
    EXPECT_EQ(o.rules[2].spec.kind, midi::Kind::note);
    // The spec keeps the channel as the file writes it, 1 to 16, whereas the encoders in
    // midi/message.hpp count from 0.
    EXPECT_EQ(o.rules[2].spec.channel, 10);
    EXPECT_EQ(o.rules[2].spec.velocity, 100);
    EXPECT_EQ(o.rules[3].spec.kind, midi::Kind::control14);
    // The rate key ends up as the limit on messages per second.
    EXPECT_EQ(o.rules[3].spec.maxPerSecond, 50);
    // This rule names no channel, so it gets the default, channel 1.
    EXPECT_EQ(o.rules[3].spec.channel, 1);
    // A velocity given as a table sets this flag and brings a source and steps of its own, apart
    // from those that decide when the note sounds. Its scale is the single velocity step checked
    // below.
    EXPECT_TRUE(o.rules[4].spec.velocityFromSource);
    EXPECT_TRUE(o.rules[4].velocityFrom.has_value());
    EXPECT_EQ(o.rules[4].velocitySteps.size(), 1u);
    EXPECT_EQ(o.rules[5].spec.kind, midi::Kind::pressure);
}

// The whole error is compared, so rewording a message or moving its position in the reader means
// changing the expected line here too.
TEST(MidiMapFile, BadFilesAreOneLineThatNamesTheRule) {
    struct Case {
        std::string body;  // after [[midi]]
        std::string line;  // the whole error
    };
    // Positions are line:column, counted from 1. A fault of the rule as a whole, such as a number
    // out of range or a clash, points at its [[midi.message]] header. A bad value points at where
    // the value starts: in from = "left.triger" that is column 8. An unknown or surplus key points
    // at the key itself. A clash is reported at the later rule and names the line of the earlier
    // one. Clashes go by the controllers really used: cc14 = 1 takes 1 and 33, so it collides with
    // cc = 33. NRPN messages likewise occupy controller 99, and RPN messages controller 6, on
    // their channel.
    const Case cases[] = {
        {"[[midi.message]]\ncc = 128\nfrom = \"left.trigger\"\n",
         "m.toml:2:1: cc = 128 on channel 1: controller 128 is outside 0 to 127"},
        {"[[midi.message]]\ncc = 1\nchannel = 0\nfrom = \"left.trigger\"\n",
         "m.toml:2:1: cc = 1 on channel 0: channel 0 is outside 1 to 16"},
        {"[[midi.message]]\nnote = 60\nchannel = 17\nfrom = \"left.button.1\"\n",
         "m.toml:2:1: note = 60 on channel 17: channel 17 is outside 1 to 16"},
        {"[[midi.message]]\ncc14 = 32\nfrom = \"left.trigger\"\n",
         "m.toml:2:1: cc14 = 32 on channel 1: 14-bit controller 32 is outside 0 to 31 (its LSB is controller n + 32)"},
        {"[[midi.message]]\ncc = 7\nfrom = \"left.trigger\"\n[[midi.message]]\ncc = 7\nfrom = \"right.trigger\"\n",
         "m.toml:5:1: cc = 7 on channel 1: controller 7 on channel 1 is already sent by another rule at line 2"},
        {"[[midi.message]]\ncc = 33\nfrom = \"left.trigger\"\n[[midi.message]]\ncc14 = 1\nfrom = \"right.trigger\"\n",
         "m.toml:5:1: cc14 = 1 on channel 1: controller 33 on channel 1 is already sent by another rule at line 2"},
        {"[[midi.message]]\nnote = 36\nfrom = \"left.button.1\"\nvelocity = 0\n",
         "m.toml:2:1: note = 36 on channel 1: velocity 0 is outside 1 to 127"},
        {"[[midi.message]]\nnote = 36\ncc = 1\nfrom = \"left.button.1\"\n",
         "m.toml:4:1: one message per rule: note and cc here; write a [[midi.message]] for each"},
        {"[[midi.message]]\nchannel = 2\nfrom = \"left.button.1\"\n",
         "m.toml:2:1: a MIDI message needs one of cc = N, cc14 = N (14 bits: N and N + 32), pitch_bend = true, "
         "note = N, pressure = true, nrpn = N or rpn = N"},
        {"[[midi.message]]\nnrpn = 16384\nfrom = \"left.trigger\"\n",
         "m.toml:2:1: nrpn = 16384 on channel 1: NRPN 16384 is outside 0 to 16383"},
        {"[[midi.message]]\nnrpn = 300\nfrom = \"left.trigger\"\n[[midi.message]]\nnrpn = 300\nfrom = \"right.trigger\"\n",
         "m.toml:5:1: nrpn = 300 on channel 1: NRPN 300 on channel 1 is already sent by another rule at line 2"},
        // The same number as NRPN and as RPN, or on another channel, are other parameters.
        {"[[midi.message]]\nrpn = 0\nfrom = \"left.trigger\"\n[[midi.message]]\nnrpn = 0\nfrom = \"right.trigger\"\n"
         "[[midi.message]]\nnrpn = 0\nchannel = 2\nfrom = \"right.trigger\"\n[[midi.message]]\ncc = 99\nchannel = 2\n"
         "from = \"left.trigger\"\n",
         "m.toml:12:1: cc = 99 on channel 2: controller 99 on channel 2 carries the NRPN messages of another rule at line 8"},
        {"[[midi.message]]\nrpn = 1\nfrom = \"left.trigger\"\n[[midi.message]]\ncc14 = 6\nfrom = \"right.trigger\"\n",
         "m.toml:5:1: cc14 = 6 on channel 1: controller 6 on channel 1 carries the RPN messages of another rule at line 2"},
        {"[[midi.message]]\ncc = 1\nname = \"a\"\nfrom = \"left.trigger\"\n[[midi.message]]\ncc = 2\nname = \"a\"\n"
         "from = \"left.trigger\"\n",
         "m.toml:6:1: name \"a\" is already the rule at line 2; a name is for one rule"},
        {"[[midi.message]]\ncc = 1\nname = \"\"\nfrom = \"left.trigger\"\n", "m.toml:4:8: name must be 1 to 63 characters"},
        {"[[midi.message]]\ncc = 1\nmute = 1\nfrom = \"left.trigger\"\n", "m.toml:4:8: mute must be true or false"},
        {"[[midi.message]]\nnote = 36\nfrom = \"left.button.1\"\nvelocty = 90\n",
         "m.toml:5:1: unknown key of [[midi.message]] \"velocty\"; did you mean \"velocity\"?"},
        {"prot = \"x\"\n[[midi.message]]\nnote = 36\nfrom = \"left.button.1\"\n",
         "m.toml:2:1: unknown key of [[midi]] \"prot\"; did you mean \"port\"?"},
        {"api = \"jak\"\n[[midi.message]]\nnote = 36\nfrom = \"left.button.1\"\n",
         "m.toml:2:7: api must be \"alsa\" or \"jack\", not \"jak\"; did you mean \"jack\"?"},
        {"[[midi.message]]\ncc = 1\nfrom = \"left.triger\"\n",
         "m.toml:4:8: unknown source \"left.triger\"; did you mean \"left.trigger\"?"},
        {"[[midi.message]]\ncc = 1\nfrom = \"left.trigger\"\nvelocity = 3\n",
         "m.toml:5:12: velocity is for notes; cc = 1 on channel 1 has none"},
        {"[[midi.message]]\nnote = 1\nfrom = \"left.button.1\"\nrate = 3\n",
         "m.toml:5:8: rate is for controllers, pitch bend and pressure: a note sends each press and release"},
        {"[[midi.message]]\ncc = \"1\"\nfrom = \"left.trigger\"\n", "m.toml:3:6: cc must be a whole number"},
        {"[[midi.message]]\npitch_bend = false\nfrom = \"left.trigger\"\n",
         "m.toml:3:14: pitch_bend = false: leave the rule out instead"},
        {"[[midi.message]]\ncc = 1\n", "m.toml:2:1: cc = 1 on channel 1 needs a source, such as from = \"left.trigger\""},
        {"port = \"a\"\n", "m.toml:1:1: a [[midi]] needs at least one [[midi.message]]"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Both halves matter: a bad file must give no map at all, not a partial one, and the error
        // must be exactly the expected line. The body is the label, since the cases have no names.
        EXPECT_EQ(readMap(kHead + c.body, "m.toml", error), nullptr) << c.body;
        EXPECT_EQ(error, c.line) << c.body;
    }
}

// Neither table names a port, so both fall back to the default "trackosc" and collide, though
// their controllers, 1 and 2, would not. The check is therefore on the port name after defaults
// are applied, not on what the file spells out.
TEST(MidiMapFile, TwoTablesOnOnePortAreAnError) {
    const std::string text =
        "[[midi]]\n[[midi.message]]\ncc = 1\nfrom = \"left.trigger\"\n"
        "[[midi]]\n[[midi.message]]\ncc = 2\nfrom = \"left.trigger\"\n";
    std::string error;
    EXPECT_EQ(readMap(text, "m.toml", error), nullptr);
    EXPECT_EQ(error, "m.toml:5:1: port \"trackosc\" is already the [[midi]] at line 1: put these rules there");
}

}  // namespace
