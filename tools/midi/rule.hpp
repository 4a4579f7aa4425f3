// One MIDI rule of a map: what it sends (a controller, a 14-bit controller,
// pitch bend, a note, channel pressure, a registered or non-registered
// parameter), on which channel, and how often at
// most. The encoder turns the rule's value, after the map's transforms,
// into messages: only when the value changed, never faster than the cap,
// and for a note exactly one note-on per press and one note-off per
// release. It runs on the forwarding thread, so it never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/rate_cap.hpp"
#include "midi/message.hpp"

namespace midi {

enum class Kind { control, control14, pitchBend, note, pressure, nrpn, rpn };

struct RuleSpec {
    Kind kind = Kind::control;
    int channel = 1;             // 1-16, as written
    int number = 0;              // controller (0-127, 0-31 for 14 bits), note (0-127), parameter (0-16383)
    int velocity = 100;          // a note's fixed velocity, 1-127
    bool velocityFromSource = false;  // the note's velocity is a value of the stream instead
    double maxPerSecond = 100;   // controllers, pitch bend and pressure; notes send every transition
};

// The largest value a rule takes: 127, or 16383 for 14 bits, pitch bend
// and parameters.
int rangeOf(Kind kind);

struct RuleProblem {
    std::size_t rule;   // index into the rules given
    std::string what;   // one line, without the file or the rule's place
    std::size_t other = static_cast<std::size_t>(-1);  // the rule it collides with, if any
};
// Everything wrong with one output's rules: numbers out of range, and two
// rules on the same controller (a 14-bit pair takes n and n + 32), pitch
// bend, pressure or note of one channel, since their messages would
// overwrite each other in the receiver.
std::vector<RuleProblem> validate(const std::vector<RuleSpec>& rules);

// Where the encoder's messages go; false: not taken (a full queue), and the
// encoder tries again on a later value.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool send(const Message& m) = 0;
};

// Which parameter each channel of a receiver has selected, as the rules of
// one output last selected it, so that a parameter's number goes again
// only when another was selected since: kNone, not known; n for NRPN n,
// kRegistered + n for RPN n.
struct ParameterSelection {
    static constexpr int kNone = -1;
    static constexpr int kRegistered = 16384;
    int selected[16] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                        kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
};

class RuleEncoder {
public:
    // `selection`: shared by the rules of one output; parameters need it.
    explicit RuleEncoder(const RuleSpec& spec, ParameterSelection* selection = nullptr);

    // The rule's value after the transforms, in its range (0-127, or
    // 0-16383), at `nowNs`. `velocity` is the note's velocity where it
    // comes from the stream (the range 1-127; NaN: the fixed one).
    void onValue(double value, std::int64_t nowNs, Sink& sink, double velocity = std::numeric_limits<double>::quiet_NaN());
    // Switches a sounding note off, for a rule that a reload removes or
    // changes; a controller keeps its value in the receiver.
    void release(Sink& sink);
    // Held (another rule is soloed, or this one muted): nothing new goes
    // out; a sounding note may still end, so none is left hanging.
    void setHeld(bool held) { held_ = held; }
    // The next value goes out even when the receiver has it already, at
    // once; a parameter's number is selected again first.
    void resend();
    // A reload that keeps the rule's message: `o`'s note, last value and
    // rate slot go on here, under this encoder's own velocity and rate.
    void carryFrom(const RuleEncoder& o);

    const RuleSpec& spec() const { return spec_; }
    bool sounding() const { return sounding_; }
    // What the receiver has from this rule: the value last sent (-1: none
    // yet), or a note's velocity while it sounds and 0 when it does not.
    int value() const { return spec_.kind == Kind::note ? (sounding_ ? soundingVelocity_ : 0) : sent_; }

private:
    bool sendValue(int value, Sink& sink);
    bool sendParameter(int value, Sink& sink);

    RuleSpec spec_;
    int channel_;           // 0-15
    common::RateCap cap_;
    int sent_ = -1;         // the value the receiver has; -1: none yet
    bool sounding_ = false;
    int soundingChannel_ = 0, soundingNote_ = 0, soundingVelocity_ = 0;
    ParameterSelection* selection_;
    bool held_ = false, resendOwed_ = false;
};

}  // namespace midi
