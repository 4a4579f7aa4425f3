// NRPN and RPN as the encoder sends them, against bytes written out by
// hand from the MIDI specification (CC 99/98 or 101/100 select the
// parameter, MSB first; CC 6 and 38 carry the value's MSB and LSB), and an
// encoder that is held or asked to resend.
#include <gtest/gtest.h>

#include <vector>

#include "midi/rule.hpp"
#include "midi/selection_memory.hpp"
#include "recording_sink.hpp"

namespace {

using midi::Kind;
using Bytes = std::vector<std::vector<int>>;

constexpr std::int64_t kMs = 1000000;

midi::RuleSpec parameter(Kind kind, int channel, int number) {
    midi::RuleSpec r;
    r.kind = kind;
    r.channel = channel;
    r.number = number;
    r.maxPerSecond = 1000;
    return r;
}

TEST(MidiParameter, SelectedOnceThenValueMsbAndLsb) {
    midi::ParameterSelection selection;
    midi::RuleEncoder nrpn(parameter(Kind::nrpn, 1, 300), &selection);
    RecordingSink sink;
    // 300 = 2 · 128 + 44; 16383 = 127 · 128 + 127; 8192 = 64 · 128 + 0.
    nrpn.onValue(16383, 0, sink);
    nrpn.onValue(8192, 10 * kMs, sink);
    nrpn.onValue(8192, 20 * kMs, sink);  // unchanged: nothing
    nrpn.onValue(129, 30 * kMs, sink);
    EXPECT_EQ(sink.got, (Bytes{{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB0, 6, 127}, {0xB0, 38, 127},
                               {0xB0, 6, 64}, {0xB0, 38, 0},
                               {0xB0, 6, 1}, {0xB0, 38, 1}}));
    EXPECT_EQ(nrpn.value(), 129);
}

TEST(MidiParameter, AnotherParameterOnTheChannelSelectsAgain) {
    midi::ParameterSelection selection;
    midi::RuleEncoder a(parameter(Kind::nrpn, 3, 0), &selection);
    midi::RuleEncoder b(parameter(Kind::rpn, 3, 0), &selection);      // RPN 0 is not NRPN 0
    midi::RuleEncoder c(parameter(Kind::nrpn, 4, 16383), &selection);  // another channel
    RecordingSink sink;
    a.onValue(1, 0, sink);
    c.onValue(2, 0, sink);
    b.onValue(3, 0, sink);
    a.onValue(4, 10 * kMs, sink);
    c.onValue(5, 10 * kMs, sink);  // channel 4 still has it
    EXPECT_EQ(sink.got, (Bytes{{0xB2, 99, 0}, {0xB2, 98, 0}, {0xB2, 6, 0}, {0xB2, 38, 1},
                               {0xB3, 99, 127}, {0xB3, 98, 127}, {0xB3, 6, 0}, {0xB3, 38, 2},
                               {0xB2, 101, 0}, {0xB2, 100, 0}, {0xB2, 6, 0}, {0xB2, 38, 3},
                               {0xB2, 99, 0}, {0xB2, 98, 0}, {0xB2, 6, 0}, {0xB2, 38, 4},
                               {0xB3, 6, 0}, {0xB3, 38, 5}}));
}

TEST(MidiParameter, ARefusedSelectionOrValueGoesAgainWhole) {
    midi::ParameterSelection selection;
    midi::RuleEncoder r(parameter(Kind::rpn, 16, 2), &selection);
    RecordingSink sink;
    sink.refuse = true;
    r.onValue(100, 0, sink);
    sink.refuse = false;
    r.onValue(100, 10 * kMs, sink);
    EXPECT_EQ(sink.got, (Bytes{{0xBF, 101, 0}, {0xBF, 100, 2}, {0xBF, 6, 0}, {0xBF, 38, 100}}));
}

TEST(MidiEncoderActions, HeldSendsNothingNewAndLetsANoteEnd) {
    RecordingSink sink;
    midi::RuleEncoder cc(parameter(Kind::control, 1, 74));
    cc.onValue(10, 0, sink);
    cc.setHeld(true);
    cc.onValue(20, 10 * kMs, sink);
    cc.onValue(30, 20 * kMs, sink);
    cc.setHeld(false);
    cc.onValue(30, 30 * kMs, sink);  // the value it has now, once: no run of what it missed
    cc.onValue(30, 40 * kMs, sink);
    midi::RuleSpec n;
    n.kind = Kind::note;
    n.number = 60;
    midi::RuleEncoder note(n);
    note.onValue(1, 0, sink);
    note.setHeld(true);
    note.onValue(0, 10 * kMs, sink);  // the sounding note ends
    note.onValue(1, 20 * kMs, sink);  // no new one while held
    EXPECT_EQ(sink.got, (Bytes{{0xB0, 74, 10}, {0xB0, 74, 30}, {0x90, 60, 100}, {0x80, 60, 0}}));
    EXPECT_FALSE(note.sounding());
}

TEST(MidiEncoderActions, ResendSendsTheValueOnceAtOnceAndSelectsAgain) {
    RecordingSink sink;
    midi::ParameterSelection selection;
    midi::RuleSpec slow = parameter(Kind::control, 2, 7);
    slow.maxPerSecond = 1;
    midi::RuleEncoder cc(slow);
    midi::RuleEncoder nrpn(parameter(Kind::nrpn, 2, 128), &selection);
    cc.onValue(5, 0, sink);
    nrpn.onValue(5, 0, sink);
    cc.resend();
    nrpn.resend();
    cc.onValue(5, 10 * kMs, sink);    // within the cap's second, unchanged: it goes all the same
    nrpn.onValue(5, 10 * kMs, sink);  // and the receiver is told the parameter again
    cc.onValue(5, 20 * kMs, sink);    // once
    nrpn.onValue(5, 20 * kMs, sink);
    EXPECT_EQ(sink.got, (Bytes{{0xB1, 7, 5}, {0xB1, 99, 1}, {0xB1, 98, 0}, {0xB1, 6, 0}, {0xB1, 38, 5},
                               {0xB1, 7, 5}, {0xB1, 99, 1}, {0xB1, 98, 0}, {0xB1, 6, 0}, {0xB1, 38, 5}}));
}

}  // namespace

// What a port gives a receiver that joins: the selection each channel has
// as the receivers that heard everything have it, MSB then LSB, whatever
// else went by.
TEST(MidiParameter, AJoiningReceiverGetsEachChannelsSelectionAsTheOthersHaveIt) {
    const struct {
        const char* what;
        Bytes passed, given;
    } cases[] = {
        {"nothing selected", {{0xB0, 6, 1}, {0xB0, 7, 100}, {0x90, 99, 98}}, {}},
        {"NRPN 300", {{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB0, 6, 1}, {0xB0, 38, 2}}, {{0xB0, 99, 2}, {0xB0, 98, 44}}},
        {"RPN after NRPN on one channel", {{0xB3, 99, 1}, {0xB3, 98, 1}, {0xB3, 101, 0}, {0xB3, 100, 2}},
         {{0xB3, 101, 0}, {0xB3, 100, 2}}},
        {"a new MSB keeps the old LSB", {{0xB0, 99, 2}, {0xB0, 98, 44}, {0xB0, 99, 5}}, {{0xB0, 99, 5}, {0xB0, 98, 44}}},
        {"half a selection is none", {{0xB0, 101, 0}}, {}},
        {"two channels, in channel order",
         {{0xBF, 101, 127}, {0xBF, 100, 127}, {0xB1, 99, 0}, {0xB1, 98, 3}, {0xC1, 99}},
         {{0xB1, 99, 0}, {0xB1, 98, 3}, {0xBF, 101, 127}, {0xBF, 100, 127}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        midi::SelectionMemory memory;
        for (const auto& b : c.passed) {
            midi::Message m;
            for (int byte : b) m.bytes[m.size++] = static_cast<std::uint8_t>(byte);
            memory.saw(m);
        }
        Bytes given;
        memory.replay([&](const midi::Message& m) {
            given.emplace_back(m.bytes, m.bytes + m.size);
            return true;
        });
        EXPECT_EQ(given, c.given);
    }
}
