// Rules: the validator's table, and the encoder with scripted times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "midi/rule.hpp"
#include "recording_sink.hpp"

namespace {

using midi::Kind;
using midi::RuleSpec;
using Bytes = std::vector<std::vector<int>>;

// Times given to the encoder are in nanoseconds, so a count of milliseconds is multiplied by this.
constexpr std::int64_t kMs = 1000000;

// Leaves the rate and velocity at the spec's defaults. The encoder tests below rely on that
// default rate, 100 a second, for their 10 ms slots.
RuleSpec rule(Kind kind, int channel, int number) {
    RuleSpec r;
    r.kind = kind;
    r.channel = channel;
    r.number = number;
    return r;
}

RuleSpec note(int channel, int number, int velocity) {
    RuleSpec r = rule(Kind::note, channel, number);
    r.velocity = velocity;
    return r;
}

// Each faulty set has exactly one fault, so a validator that reports a second problem for it fails
// too.
TEST(MidiValidate, Table) {
    struct Case {
        const char* what;
        std::vector<RuleSpec> rules;
        // Counted from 0. When two rules clash, the later one is blamed, hence the 1 in those
        // cases.
        std::size_t rule;     // the rule blamed
        std::string problem;  // "" for none
    };
    RuleSpec noRate = rule(Kind::control, 1, 1);
    noRate.maxPerSecond = 0;
    RuleSpec tooFast = rule(Kind::control, 1, 1);
    tooFast.maxPerSecond = 1e12;  // an OSC output's rate stops at 10000: so does a MIDI message's
    // Velocity 0 is refused as a fixed number, as a case below shows. With the flag set the same 0
    // has to pass.
    RuleSpec fromSource = note(1, 60, 0);
    fromSource.velocityFromSource = true;
    // A 14-bit controller n takes two controllers, n for the high seven bits and n + 32 for the
    // low seven. That is why n stops at 31, and why 14-bit controller 3 clashes with a plain 3 and
    // with a plain 35.
    const Case cases[] = {
        {"a valid set", {rule(Kind::control, 1, 1), rule(Kind::control14, 1, 2), rule(Kind::pitchBend, 1, 0),
                         note(10, 36, 100), rule(Kind::pressure, 1, 0), rule(Kind::control, 2, 1)}, 0, ""},
        {"controller 128", {rule(Kind::control, 1, 128)}, 0, "controller 128 is outside 0 to 127"},
        {"controller -1", {rule(Kind::control, 1, -1)}, 0, "controller -1 is outside 0 to 127"},
        {"channel 0", {rule(Kind::control, 0, 1)}, 0, "channel 0 is outside 1 to 16"},
        {"channel 17", {rule(Kind::pitchBend, 17, 0)}, 0, "channel 17 is outside 1 to 16"},
        {"14-bit controller 32", {rule(Kind::control14, 1, 32)}, 0, "14-bit controller 32 is outside 0 to 31"},
        {"note 128", {note(1, 128, 100)}, 0, "note 128 is outside 0 to 127"},
        {"velocity 0", {note(1, 60, 0)}, 0, "velocity 0 is outside 1 to 127"},
        {"velocity 128", {note(1, 60, 128)}, 0, "velocity 128 is outside 1 to 127"},
        {"velocity from a source is not checked as a number", {fromSource}, 0, ""},
        {"rate 0", {noRate}, 0, "the rate of a controller must be from 0.1 to 10000 (a second)"},
        {"rate 1e12", {tooFast}, 0, "the rate of a controller must be from 0.1 to 10000 (a second)"},
        {"two rules on one controller", {rule(Kind::control, 1, 7), rule(Kind::control, 1, 7)}, 1,
         "controller 7 on channel 1 is already sent by another rule"},
        {"a 14-bit pair over a 7-bit on n", {rule(Kind::control, 1, 3), rule(Kind::control14, 1, 3)}, 1,
         "controller 3 on channel 1 is already sent by another rule"},
        {"a 14-bit pair over a 7-bit on n + 32", {rule(Kind::control, 1, 35), rule(Kind::control14, 1, 3)}, 1,
         "controller 35 on channel 1 is already sent by another rule"},
        {"two pitch bends on one channel", {rule(Kind::pitchBend, 4, 0), rule(Kind::pitchBend, 4, 0)}, 1,
         "pitch bend on channel 4 is already sent by another rule"},
        {"two rules on one note", {note(10, 36, 100), note(10, 36, 50)}, 1,
         "note 36 on channel 10 is already sent by another rule"},
        {"one note on two channels is fine", {note(10, 36, 100), note(9, 36, 100)}, 0, ""},
    };
    for (const Case& c : cases) {
        const auto problems = midi::validate(c.rules);
        if (c.problem.empty()) {
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // reached on an empty list.
            EXPECT_TRUE(problems.empty()) << c.what << ": " << problems.front().what;
            continue;
        }
        // An assertion, because the lines after it index the first problem. A failure here ends
        // the whole table.
        ASSERT_EQ(problems.size(), 1u) << c.what;
        EXPECT_EQ(problems[0].rule, c.rule) << c.what;
        // Only a clash names a second rule, and in these cases it is the first of the set.
        if (c.problem.find("already") != std::string::npos) {
            EXPECT_EQ(problems[0].other, 0u) << c.what;
        }
        EXPECT_NE(problems[0].what.find(c.problem), std::string::npos) << c.what << ": " << problems[0].what;
        EXPECT_EQ(problems[0].what.find('\n'), std::string::npos) << c.what;
    }
}

// The steps are 100 ms apart, so the rate cap plays no part. 10.4 rounds to the 10 already sent
// and 10.6 to 11; NaN is passed over; -5 and -1 both clamp to 0, sent once; 200 and infinity both
// clamp to 127, sent once; minus infinity gives 0 again.
TEST(MidiEncoder, RoundsClampsAndSendsOnlyChanges) {
    midi::RuleEncoder e(rule(Kind::control, 1, 1));
    RecordingSink s;
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {10, 10, 10.4, 10.6, std::nan(""), 11, -5, -1, 200, inf, -inf};
    std::int64_t t = 0;
    for (double v : values) e.onValue(v, t += 100 * kMs, s);
    EXPECT_EQ(s.got, (Bytes{{0xB0, 1, 10}, {0xB0, 1, 11}, {0xB0, 1, 0}, {0xB0, 1, 127}, {0xB0, 1, 0}}));
}

TEST(MidiEncoder, RateCapHoldsAChangeUntilItsSlotThenSendsTheNewest) {
    midi::RuleEncoder e(rule(Kind::pitchBend, 1, 0));  // 100 a second: a slot each 10 ms
    RecordingSink s;
    e.onValue(1, 0, s);
    // 2 and 3 both fall inside the slot opened at 0 ms. 2 is overwritten while it waits and does
    // not reach the sink.
    e.onValue(2, 1 * kMs, s);
    e.onValue(3, 5 * kMs, s);
    EXPECT_EQ(s.got.size(), 1u);
    e.onValue(3, 10 * kMs, s);  // the slot comes: the newest value
    e.onValue(4, 15 * kMs, s);
    e.onValue(4, 20 * kMs, s);
    // After a still moment the first change goes at once.
    e.onValue(5, 100 * kMs, s);
    // 5 went at 100 ms, so 6 is held until the call at 110 ms. The repeated value is what gives
    // the encoder the chance to send it.
    e.onValue(6, 101 * kMs, s);
    e.onValue(6, 110 * kMs, s);
    EXPECT_EQ(s.got, (Bytes{{0xE0, 1, 0}, {0xE0, 3, 0}, {0xE0, 4, 0}, {0xE0, 5, 0}, {0xE0, 6, 0}}));
}

// Calls come every 4 ms and slots every 10 ms. If each slot were counted from the late call that
// used it, sends would be 12 ms apart, about 84 in the second; the lower bound of 99 rules that
// out. Sizes are halved because each value is two messages.
TEST(MidiEncoder, AMovingValueAt250PerSecondIsCappedAndEndsOnItsLastValue) {
    RuleSpec r = rule(Kind::control14, 1, 1);
    midi::RuleEncoder e(r);
    RecordingSink s;
    for (int i = 0; i < 250; ++i) e.onValue(i * 10, i * 4 * kMs, s);  // a new value each 4 ms for a second
    // These repeats let a last value still held by the cap find its slot.
    for (int i = 250; i < 260; ++i) e.onValue(2490, i * 4 * kMs, s);  // then still
    ASSERT_EQ(s.got.size() % 2, 0u);
    EXPECT_LE(s.got.size() / 2, 101u);
    EXPECT_GE(s.got.size() / 2, 99u);
    // 2490 = 19 · 128 + 58, so the pair ends as 19 on controller 1 and 58 on controller 33 (0x21).
    EXPECT_EQ(s.got[s.got.size() - 2], (std::vector<int>{0xB0, 0x01, 2490 >> 7}));
    EXPECT_EQ(s.got.back(), (std::vector<int>{0xB0, 0x21, 2490 & 0x7F}));
}

TEST(MidiEncoder, ARefusedMessageGoesAgainOnTheNextValue) {
    midi::RuleEncoder e(rule(Kind::control, 2, 7));
    RecordingSink s;
    s.refuse = true;
    e.onValue(50, 0, s);
    s.refuse = false;
    // Only 1 ms later and with the same value: a refused send must neither count as the last value
    // sent nor use up the slot.
    e.onValue(50, 1 * kMs, s);
    EXPECT_EQ(s.got, (Bytes{{0xB1, 7, 50}}));
}

// 0.5 already counts as pressed and 0.2 as released. 0.7 after 1 keeps the note on, and NaN leaves
// it as it was, so ten values make two notes.
TEST(MidiEncoder, NoteOnAtPressOffAtReleaseOncePerTransition) {
    midi::RuleEncoder e(note(10, 36, 100));
    RecordingSink s;
    const double values[] = {0, 1, 1, 0.7, 0.2, 0, 0.5, std::nan(""), 1, 0};
    std::int64_t t = 0;
    for (double v : values) e.onValue(v, t += kMs, s);  // faster than any cap: notes are not capped
    EXPECT_EQ(s.got, (Bytes{{0x99, 36, 100}, {0x89, 36, 0}, {0x99, 36, 100}, {0x89, 36, 0}}));
}

// 64.4 rounds to 64, 300 clamps to 127, and NaN falls back to the rule's own 90. 0 is raised to 1,
// because in MIDI a note-on with velocity 0 means note-off.
TEST(MidiEncoder, VelocityFromASource) {
    RuleSpec r = note(1, 60, 90);
    r.velocityFromSource = true;
    midi::RuleEncoder e(r);
    RecordingSink s;
    const double velocities[] = {64.4, 300, 0, std::nan("")};
    for (double v : velocities) {
        e.onValue(1, 0, s, v);
        e.onValue(0, 0, s, v);
    }
    EXPECT_EQ(s.got, (Bytes{{0x90, 60, 64}, {0x80, 60, 0}, {0x90, 60, 127}, {0x80, 60, 0}, {0x90, 60, 1},
                            {0x80, 60, 0}, {0x90, 60, 90}, {0x80, 60, 0}}));
}

TEST(MidiEncoder, ReleaseSwitchesASoundingNoteOffOnce) {
    midi::RuleEncoder e(note(3, 40, 100));
    RecordingSink s;
    // Nothing sounds yet, so nothing is sent.
    e.release(s);
    e.onValue(1, 0, s);
    s.refuse = true;
    // The note must stay marked as sounding after a refusal, or the next release would send
    // nothing and leave it on at the receiver.
    e.release(s);  // refused: still sounding
    EXPECT_TRUE(e.sounding());
    s.refuse = false;
    e.release(s);
    e.release(s);
    // The value has not gone back to 0 in between. The release itself ended the press, so the same
    // 1 strikes the note again.
    e.onValue(1, 0, s);  // pressed again: a new note
    EXPECT_EQ(s.got, (Bytes{{0x92, 40, 100}, {0x82, 40, 0}, {0x92, 40, 100}}));
}

}  // namespace
