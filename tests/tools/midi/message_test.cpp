// The encoders against bytes written out from the MIDI wire format: status
// byte kind | channel (0-15), then 7-bit data bytes.
#include <gtest/gtest.h>

#include <vector>

#include "midi/message.hpp"

namespace {

// Only the first size bytes are copied, so a message of the wrong length fails the comparison as
// surely as one with a wrong byte. As ints, the bytes print as numbers when a test fails.
std::vector<int> bytes(const midi::Message& m) { return std::vector<int>(m.bytes, m.bytes + m.size); }

TEST(MidiMessage, EachKindAsOnTheWire) {
    struct Case {
        const char* what;
        midi::Message message;
        std::vector<int> wire;
    };
    // The encoders take channels from 0, so channel 10 is passed as 9 and gives 0x99 for a note
    // on. Pitch bend 8192 is 64 * 128 + 0, sent as 0x00 then 0x40. In the last case each field is
    // masked: channel 16 becomes 0, 200 becomes 72 (0x48) and 300 becomes 44 (0x2C), so a bad
    // argument can't spill into the status byte.
    const Case cases[] = {
        {"cc 1 = 64, channel 1", midi::controlChange(0, 1, 64), {0xB0, 0x01, 0x40}},
        {"cc 127 = 127, channel 16", midi::controlChange(15, 127, 127), {0xBF, 0x7F, 0x7F}},
        {"pitch bend at rest", midi::pitchBend(0, 8192), {0xE0, 0x00, 0x40}},
        {"pitch bend lowest", midi::pitchBend(0, 0), {0xE0, 0x00, 0x00}},
        {"pitch bend highest", midi::pitchBend(0, 16383), {0xE0, 0x7F, 0x7F}},
        {"pitch bend 1: LSB first", midi::pitchBend(9, 1), {0xE9, 0x01, 0x00}},
        {"pitch bend 128", midi::pitchBend(9, 128), {0xE9, 0x00, 0x01}},
        {"note on 36, velocity 100, channel 10", midi::noteOn(9, 36, 100), {0x99, 0x24, 0x64}},
        {"note off 36, channel 10", midi::noteOff(9, 36), {0x89, 0x24, 0x00}},
        {"channel pressure 90, channel 2", midi::channelPressure(1, 90), {0xD1, 0x5A}},
        {"fields out of range stay in their bits", midi::controlChange(16, 200, 300), {0xB0, 0x48, 0x2C}},
    };
    for (const Case& c : cases) EXPECT_EQ(bytes(c.message), c.wire) << c.what;
}

TEST(MidiMessage, FourteenBitControllerIsMsbThenLsbOnNPlus32) {
    struct Case {
        int channel, controller, value;
        std::vector<int> msb, lsb;
    };
    // The value splits into two 7-bit halves: 0x1234 is 4660, or 36 * 128 + 52, hence 0x24 and
    // 0x34. Controller 31 puts its LSB on 63 (0x3F), the highest of the pairs.
    const Case cases[] = {
        {0, 1, 16383, {0xB0, 0x01, 0x7F}, {0xB0, 0x21, 0x7F}},
        {0, 1, 8192, {0xB0, 0x01, 0x40}, {0xB0, 0x21, 0x00}},
        {0, 1, 1, {0xB0, 0x01, 0x00}, {0xB0, 0x21, 0x01}},
        {2, 31, 0x1234, {0xB2, 0x1F, 0x24}, {0xB2, 0x3F, 0x34}},
        {15, 0, 0, {0xBF, 0x00, 0x00}, {0xBF, 0x20, 0x00}},
    };
    for (const Case& c : cases) {
        midi::Message msb, lsb;
        midi::controlChange14(c.channel, c.controller, c.value, msb, lsb);
        EXPECT_EQ(bytes(msb), c.msb) << c.value;
        EXPECT_EQ(bytes(lsb), c.lsb) << c.value;
    }
}

// A note on with velocity 0 counts as a release, as MIDI has it, so velocity 1 is the softest
// press.
TEST(MidiMessage, NoteEffects) {
    EXPECT_EQ(midi::noteEffect(midi::noteOn(0, 60, 1)), midi::NoteEffect::on);
    EXPECT_EQ(midi::noteEffect(midi::noteOn(0, 60, 0)), midi::NoteEffect::off);
    EXPECT_EQ(midi::noteEffect(midi::noteOff(0, 60)), midi::NoteEffect::off);
    EXPECT_EQ(midi::noteEffect(midi::controlChange(0, 64, 127)), midi::NoteEffect::none);
    EXPECT_EQ(midi::noteEffect(midi::channelPressure(0, 5)), midi::NoteEffect::none);
}

}  // namespace
