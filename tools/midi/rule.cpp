/*
 * Checks the MIDI rules of an output and turns each rule's changing value into messages.
 * Validation tests the rules one by one, then compares them in pairs for anything both would write
 * in the receiver. At run time a value enters through `onValue`, which handles notes itself and
 * otherwise clamps, rounds and rate-limits before `sendValue`. The sent value and the sounding
 * note change only once the sink has taken the message, so a refused one is tried again on a later
 * call. Encoders given the same `ParameterSelection` share it, so selecting a parameter in one
 * affects what the others must send.
 */
#include "midi/rule.hpp"

#include "common/rate_cap.hpp"

#include <cmath>

namespace midi {
namespace {

const char* kindName(Kind k) {
    switch (k) {
        case Kind::control: return "controller";
        case Kind::control14: return "14-bit controller";
        case Kind::pitchBend: return "pitch bend";
        case Kind::note: return "note";
        case Kind::pressure: return "channel pressure";
        case Kind::nrpn: return "NRPN";
        case Kind::rpn: return "RPN";
    }
    return "";
}

// What a rule occupies in the receiver, to find two rules that would
// overwrite each other: a kind of slot, a channel, a number.
struct Claim {
    // Keeps the number spaces apart: controller 5, note 5 and NRPN 5 do not collide.
    int slot;  // 0: controller, 1: pitch bend, 2: pressure, 3: note, 4: NRPN, 5: RPN
    int channel;
    int number;
};

// Fills `out` and returns how many entries count. A 14-bit controller 7 claims 7 and 39, so a
// plain controller 39 on that channel collides with it.
int claims(const RuleSpec& r, Claim out[2]) {
    switch (r.kind) {
        case Kind::control: out[0] = {0, r.channel, r.number}; return 1;
        case Kind::control14:
            out[0] = {0, r.channel, r.number};
            out[1] = {0, r.channel, r.number + 32};
            return 2;
        // A channel has one pitch bend, so the fixed number 0 makes two such rules on it equal.
        case Kind::pitchBend: out[0] = {1, r.channel, 0}; return 1;
        case Kind::pressure: out[0] = {2, r.channel, 0}; return 1;
        case Kind::note: out[0] = {3, r.channel, r.number}; return 1;
        case Kind::nrpn: out[0] = {4, r.channel, r.number}; return 1;
        case Kind::rpn: out[0] = {5, r.channel, r.number}; return 1;
    }
    return 0;
}

std::string describe(const Claim& c) {
    const std::string on = " on channel " + std::to_string(c.channel);
    switch (c.slot) {
        case 0: return "controller " + std::to_string(c.number) + on;
        case 1: return "pitch bend" + on;
        case 2: return "channel pressure" + on;
        case 4: return "NRPN " + std::to_string(c.number) + on;
        case 5: return "RPN " + std::to_string(c.number) + on;
        default: return "note " + std::to_string(c.number) + on;
    }
}

bool isParameter(Kind k) { return k == Kind::nrpn || k == Kind::rpn; }

// The controllers a parameter's messages use: a rule of its own on one of
// them, on the same channel, would change what the receiver has selected
// or the value it is given.
bool carriesParameters(int controller) {
    // 6 and 38 carry the value; 98 to 101 carry the parameter's number.
    return controller == 6 || controller == 38 || (controller >= 98 && controller <= 101);
}

}  // namespace

int rangeOf(Kind kind) {
    // 16383 is 2^14 - 1, the most that two 7-bit data bytes hold.
    return kind == Kind::control14 || kind == Kind::pitchBend || isParameter(kind) ? 16383 : 127;
}

std::vector<RuleProblem> validate(const std::vector<RuleSpec>& rules) {
    std::vector<RuleProblem> problems;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const RuleSpec& r = rules[i];
        // Leaves `other` at its default, since these problems concern one rule alone.
        auto problem = [&](std::string what) { problems.push_back({i, std::move(what)}); };
        if (r.channel < 1 || r.channel > 16)
            problem("channel " + std::to_string(r.channel) + " is outside 1 to 16");
        if (r.kind == Kind::control && (r.number < 0 || r.number > 127))
            problem("controller " + std::to_string(r.number) + " is outside 0 to 127");
        if (r.kind == Kind::control14 && (r.number < 0 || r.number > 31))
            problem("14-bit controller " + std::to_string(r.number) +
                    " is outside 0 to 31 (its LSB is controller n + 32)");
        if (r.kind == Kind::note) {
            if (r.number < 0 || r.number > 127)
                problem("note " + std::to_string(r.number) + " is outside 0 to 127");
            // Velocity 0 is left out because a receiver takes a note-on with velocity 0 as a
            // note-off.
            if (!r.velocityFromSource && (r.velocity < 1 || r.velocity > 127))
                problem("velocity " + std::to_string(r.velocity) + " is outside 1 to 127");
        }
        if (isParameter(r.kind) && (r.number < 0 || r.number > 16383))
            problem(std::string(kindName(r.kind)) + " " + std::to_string(r.number) + " is outside 0 to 16383");
        if (!common::rateInBounds(r.maxPerSecond))
            problem(std::string("the rate of a ") + kindName(r.kind) + " must be " + common::kRateBounds);
    }
    // Collisions among the rules that are valid on their own.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        Claim mine[2];
        const int n = claims(rules[i], mine);
        // Only earlier rules are compared, so a pair is seen once and its problem is filed under
        // the later rule, with the earlier one in `other`.
        for (std::size_t j = 0; j < i; ++j) {
            Claim theirs[2];
            const int m = claims(rules[j], theirs);
            // One problem per pair is enough: two 14-bit rules on controller 7 overlap on both 7
            // and 39.
            bool reported = false;
            for (int a = 0; a < n && !reported; ++a)
                for (int b = 0; b < m && !reported; ++b)
                    if (mine[a].slot == theirs[b].slot && mine[a].channel == theirs[b].channel &&
                        mine[a].number == theirs[b].number) {
                        problems.push_back({i, describe(mine[a]) + " is already sent by another rule", j});
                        reported = true;
                    }
            // A parameter and a controller that its messages use.
            const RuleSpec* parameter = isParameter(rules[i].kind) ? &rules[i] : isParameter(rules[j].kind) ? &rules[j] : nullptr;
            // If both rules are parameters, `other` is one too and `u` below becomes 0. If neither
            // is, the next line skips the pair before `other` is used.
            const RuleSpec& other = parameter == &rules[i] ? rules[j] : rules[i];
            if (reported || parameter == nullptr || other.channel != parameter->channel) continue;
            Claim used[2];
            const int u = other.kind == Kind::control || other.kind == Kind::control14 ? claims(other, used) : 0;
            for (int a = 0; a < u && !reported; ++a)
                if (carriesParameters(used[a].number)) {
                    problems.push_back({i, describe(used[a]) + " carries the " + kindName(parameter->kind) +
                                               " messages of another rule",
                                        j});
                    reported = true;
                }
        }
    }
    return problems;
}

// Channels 1 to 16 become 0 to 15, and the mask keeps `channel_` a valid index into `selected`. A
// rate of 0 or less falls back to 100. `selection` is not owned and must outlive the encoder.
RuleEncoder::RuleEncoder(const RuleSpec& spec, ParameterSelection* selection)
    : spec_(spec),
      channel_((spec.channel - 1) & 0x0F),
      cap_(spec.maxPerSecond > 0 ? spec.maxPerSecond : 100),
      selection_(selection) {}

void RuleEncoder::resend() {
    // Lets the next value past both the unchanged test and the rate cap in `onValue`.
    resendOwed_ = true;
    // The receiver may have lost its selection too (a DAW opened since).
    if (selection_ != nullptr && isParameter(spec_.kind)) selection_->selected[channel_] = ParameterSelection::kNone;
}

bool RuleEncoder::sendParameter(int value, Sink& sink) {
    const bool registered = spec_.kind == Kind::rpn;
    // RPN numbers are shifted past the largest NRPN number, so NRPN 0 (id 0) and RPN 0 (id 16384)
    // stay distinct.
    const int id = (registered ? ParameterSelection::kRegistered : 0) + spec_.number;
    int* selected = selection_ != nullptr ? &selection_->selected[channel_] : nullptr;
    if (selected == nullptr || *selected != id) {
        // Before it: nothing known. A number half sent is no selection.
        if (selected != nullptr) *selected = ParameterSelection::kNone;
        // The number goes as two 7-bit halves, MSB first: 1000 is sent as 7 and 104, as 7 * 128 +
        // 104 = 1000. If the MSB is refused, the LSB is not tried.
        if (!sink.send(controlChange(channel_, registered ? 101 : 99, (spec_.number >> 7) & 0x7F)) ||
            !sink.send(controlChange(channel_, registered ? 100 : 98, spec_.number & 0x7F)))
            return false;
        if (selected != nullptr) *selected = id;
    }
    // Data entry MSB then LSB, as for a 14-bit controller.
    Message msb, lsb;
    controlChange14(channel_, 6, value, msb, lsb);
    // If this fails, the selection stays recorded, so the retry need only repeat the value.
    return sink.send(msb) && sink.send(lsb);
}

bool RuleEncoder::sendValue(int value, Sink& sink) {
    switch (spec_.kind) {
        case Kind::control: return sink.send(controlChange(channel_, spec_.number, value));
        case Kind::control14: {
            Message msb, lsb;
            controlChange14(channel_, spec_.number, value, msb, lsb);
            // Both, or the pair goes again: an MSB alone leaves the
            // receiver's LSB from an earlier value.
            return sink.send(msb) && sink.send(lsb);
        }
        case Kind::pitchBend: return sink.send(pitchBend(channel_, value));
        case Kind::pressure: return sink.send(channelPressure(channel_, value));
        case Kind::nrpn:
        case Kind::rpn: return sendParameter(value, sink);
        case Kind::note: break;
    }
    // Notes end up here without sending, as `onValue` handles them itself.
    return false;
}

void RuleEncoder::onValue(double value, std::int64_t nowNs, Sink& sink, double velocity) {
    // NaN can be neither compared nor rounded usefully, so it changes nothing, and a sounding note
    // goes on.
    if (std::isnan(value)) return;
    if (spec_.kind == Kind::note) {
        const bool pressed = value >= 0.5;
        // While held, no note starts, but the release branch still works. If the value is still
        // 0.5 or more when the hold ends, the next call starts the note.
        if (pressed && !sounding_ && !held_) {
            int v = spec_.velocity;
            // Clamped before rounding, so 0.2 gives 1 and never the 0 that would mean note-off.
            if (spec_.velocityFromSource && !std::isnan(velocity))
                v = static_cast<int>(std::lround(std::fmin(std::fmax(velocity, 1.0), 127.0)));
            if (sink.send(noteOn(channel_, spec_.number, v))) {
                sounding_ = true;
                // Kept apart from the rule, so that `release` ends the note that was started.
                soundingChannel_ = channel_;
                soundingNote_ = spec_.number;
                soundingVelocity_ = v;
            }
        } else if (!pressed && sounding_) {
            release(sink);
        }
        return;
    }
    const double top = rangeOf(spec_.kind);
    // Whole steps within the range: 63.5 gives 64, and 200 on a plain controller gives 127.
    const int v = static_cast<int>(std::lround(std::fmin(std::fmax(value, 0.0), top)));
    if (held_) {
        resendOwed_ = false;
        return;
    }
    // Compared after rounding, so 64.2 followed by 64.4 sends once. The initial -1 equals no
    // value, so the first one counts as a change.
    if (v == sent_ && !resendOwed_) return;
    // The first change after a still moment goes out at once.
    if (!cap_.due(nowNs) && !resendOwed_) return;  // held: a later call sends the value it has then
    // A refused message leaves `sent_` and the rate slot alone, so the next call may try at once.
    if (sendValue(v, sink)) {
        sent_ = v;
        resendOwed_ = false;
        cap_.advance(nowNs);
    }
}

void RuleEncoder::release(Sink& sink) {
    // If the note-off is refused, `sounding_` stays true and a later call can send it again.
    if (sounding_ && sink.send(noteOff(soundingChannel_, soundingNote_))) sounding_ = false;
}

void RuleEncoder::carryFrom(const RuleEncoder& o) {
    // The old rate slot continues, so a reload does not earn an extra message.
    cap_.continueFrom(o.cap_);
    sent_ = o.sent_;
    sounding_ = o.sounding_;
    soundingChannel_ = o.soundingChannel_;
    soundingNote_ = o.soundingNote_;
    soundingVelocity_ = o.soundingVelocity_;
}

}  // namespace midi
