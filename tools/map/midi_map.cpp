/*
 * Turns source values into MIDI messages and moves playing state from one mapping to the next.
 * prepareMidi must come first, since carryMidi and runMidi use a rule's encoder without testing
 * it. matchMidi only records which old rule each new one follows, as indices; carryMidi later uses
 * them to move the state on the forwarding thread. MidiPorts keeps one writer per distinct port
 * setting and shares it between mappings, so a port outlives the mapping that first named it.
 */
#include "map/midi_map.hpp"

#include "map/midi_ports.hpp"

#include <cmath>
#include <limits>

namespace map {
namespace {

// Decides both which outputs share a port and which rules may carry state; a setting not compared
// here would go unnoticed when a reload changes only that.
bool sameSettings(const midi::PortSettings& a, const midi::PortSettings& b) {
    return a.name == b.name && a.api == b.api && a.connect == b.connect;
}

// Covers all that sets a note's velocity: the fixed number, whether a source gives it, which
// source, and its steps.
bool sameVelocity(const MidiRule& a, const MidiRule& b) {
    return a.spec.velocity == b.spec.velocity && a.spec.velocityFromSource == b.spec.velocityFromSource &&
           a.velocityFrom == b.velocityFrom && sameSteps(a.velocitySteps, b.velocitySteps);
}

}  // namespace

// Defined here because the header only forward-declares PortWriterSink, and destroying a
// unique_ptr needs the complete type.
MidiOutput::MidiOutput() = default;
MidiOutput::MidiOutput(MidiOutput&&) noexcept = default;
MidiOutput& MidiOutput::operator=(MidiOutput&&) noexcept = default;
MidiOutput::~MidiOutput() = default;

bool MidiRule::goesOnFrom(const MidiRule& o) const {
    return spec.kind == o.spec.kind && spec.channel == o.spec.channel && spec.number == o.spec.number &&
           from == o.from;
}

void prepareMidi(std::vector<MidiOutput>& outputs) {
    for (MidiOutput& o : outputs)
        for (MidiRule& r : o.rules) {
            // The rules of one output share its selection; it is on the heap, so the pointer still
            // holds after the MidiOutput is moved.
            r.encoder = std::make_unique<midi::RuleEncoder>(r.spec, o.selection.get());
            markTurns(r.steps, turnOf(r.from));
            if (r.velocityFrom) markTurns(r.velocitySteps, turnOf(*r.velocityFrom));
        }
}

void matchMidi(std::vector<MidiOutput>& outputs, const std::vector<MidiOutput>& old) {
    // An old rule is given to one new rule at most. With two identical old rules and three
    // identical new ones, the first two pair up in file order and the third starts afresh.
    std::vector<std::vector<bool>> taken(old.size());
    for (std::size_t p = 0; p < old.size(); ++p) taken[p].assign(old[p].rules.size(), false);
    for (MidiOutput& o : outputs)
        for (MidiRule& r : o.rules)
            for (std::size_t p = 0; p < old.size() && r.carryOutput == MidiRule::kNone; ++p) {
                if (!sameSettings(old[p].port, o.port)) continue;
                for (std::size_t q = 0; q < old[p].rules.size(); ++q) {
                    if (taken[p][q] || !r.goesOnFrom(old[p].rules[q])) continue;
                    taken[p][q] = true;
                    r.carryOutput = p;
                    r.carryRule = q;
                    break;
                }
            }
}

void carryMidi(std::vector<MidiOutput>& outputs, std::vector<MidiOutput>& old, bool matched) {
    // Without a match the carry indices mean nothing for this `old`, so nothing is claimed and
    // every old rule is released below.
    if (matched)
        for (MidiOutput& o : outputs)
            for (MidiRule& r : o.rules) {
                if (r.carryOutput == MidiRule::kNone) continue;
                MidiRule& q = old[r.carryOutput].rules[r.carryRule];
                carryState(r.steps, q.steps);
                // Velocity filters go on only when both rules read the same velocity source, or
                // neither has one.
                if (r.velocityFrom == q.velocityFrom) carryState(r.velocitySteps, q.velocitySteps);
                // A note of a new velocity is struck again, at that velocity.
                if (r.spec.kind == midi::Kind::note && !sameVelocity(r, q)) continue;
                // Set only after the velocity test: a note skipped there has handed over its
                // filters but stays unclaimed, so the last loop releases it.
                q.claimed = true;
                // The same message: the note it sounds, the value last sent, its rate's slot.
                r.encoder->carryFrom(*q.encoder);
            }
    // What sounds from a rule that is gone or changed stops now, on the
    // port it was started on.
    for (MidiOutput& p : old)
        if (p.sink)
            for (MidiRule& q : p.rules)
                if (!q.claimed && q.encoder) q.encoder->release(*p.sink);
}

void runMidi(std::vector<MidiOutput>& outputs, const SourceValues& sources, std::int64_t nowNs) {
    for (MidiOutput& o : outputs) {
        if (!o.sink) continue;
        o.sink->setArrival(nowNs);
        for (MidiRule& r : o.rules) {
            const double source = sources.value(r.from);
            const double x = r.steps.empty() ? source : applySteps(r.steps, source, nowNs);
            // NaN tells the encoder that no source gives the velocity.
            double velocity = std::numeric_limits<double>::quiet_NaN();
            if (r.velocityFrom) {
                velocity = sources.value(*r.velocityFrom);
                if (!r.velocitySteps.empty()) velocity = applySteps(r.velocitySteps, velocity, nowNs);
            }
            r.encoder->onValue(x, nowNs, *o.sink, velocity);
        }
    }
}

void reportMidi(const std::vector<MidiOutput>& outputs, MapReport& r) {
    std::size_t ports = 0, messages = 0;
    for (const MidiOutput& o : outputs) {
        // Leaves out the messages of further ports too, whereas the message limit below ends only
        // the inner loop, so later ports are still listed.
        if (ports == kReportedMidiPorts) break;
        MapReport::Midi& m = r.midi[ports++];
        if (o.output) {
            const midi::PortCounts c = o.output->counts();
            m.sent = c.sent;
            m.dropped = c.dropped;
            o.output->stateText(m.state);
            m.open = o.output->open();
            o.output->nameText(m.name);
        } else {
            m = MapReport::Midi{};
        }
        for (const MidiRule& rule : o.rules) {
            if (messages == kReportedMidiMessages) break;
            // Values of all ports lie in one flat array, in file order; -1 stands where a rule has
            // no encoder.
            r.midiValue[messages++] = static_cast<std::int16_t>(rule.encoder ? rule.encoder->value() : -1);
        }
    }
    r.midiPorts = static_cast<std::uint32_t>(ports);
    r.midiMessages = static_cast<std::uint32_t>(messages);
}

void MidiPorts::attach(std::vector<MidiOutput>& outputs) {
    for (MidiOutput& o : outputs) {
        for (const std::shared_ptr<midi::PortWriter>& p : ports_)
            if (sameSettings(p->settings(), o.port)) o.output = p;
        // A new writer joins ports_ at once, so a later output with the same settings, even in
        // this same call, finds it rather than opening the port twice.
        if (!o.output) {
            const midi::PortSettings settings = o.port;
            o.output = std::make_shared<midi::PortWriter>(
                settings, [api = settings.api](std::string& w) { return midi::systemPort(api, w); },
                [this](const std::string& line) { say(line); });
            o.output->start();
            ports_.push_back(o.output);
        }
        o.sink = std::make_unique<midi::PortWriterSink>(*o.output);
    }
}

void MidiPorts::setSay(Say say) {
    std::lock_guard<std::mutex> lock(sayMutex_);
    say_ = std::move(say);
}

void MidiPorts::say(const std::string& line) {
    // The lock is held during the call, so once setSay returns the former function is no longer
    // running; say_ itself must not call setSay, which would lock the same mutex again.
    std::lock_guard<std::mutex> lock(sayMutex_);
    if (say_) say_(line);
}

void MidiPorts::prune() {
    for (std::size_t i = 0; i < ports_.size();) {
        // A count of 1 means that only ports_ holds the writer. The index stays put after an
        // erase, as the next port moves into its place.
        if (ports_[i].use_count() == 1) {
            ports_[i]->stop();
            ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void MidiPorts::stopAll() {
    for (const std::shared_ptr<midi::PortWriter>& p : ports_) p->stop();
}

}  // namespace map
