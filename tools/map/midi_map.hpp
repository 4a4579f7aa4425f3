// A map's MIDI outputs ([[midi]] tables) as they run: each rule reads a
// source through the map's transforms, and its encoder (midi/rule.hpp)
// turns the value into messages for the table's port. The ports live in a
// set of their own (midi_ports.hpp), shared by the versions of a file that
// a reload makes, so that a reload that keeps a port keeps it open; a rule
// that a reload removes or changes switches its sounding note off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feature/report.hpp"
#include "map/sources.hpp"
#include "map/transforms.hpp"
#include "midi/port.hpp"
#include "midi/rule.hpp"

// The outputs' threads stay out of the mapping's header (midi_ports.hpp).
namespace midi {
class PortWriter;
class PortWriterSink;
}  // namespace midi

namespace map {

struct MidiRule {
    midi::RuleSpec spec;
    SourceId from = 0;
    std::vector<Step> steps;
    // A note's velocity from a source, through steps of its own.
    std::optional<SourceId> velocityFrom;
    std::vector<Step> velocitySteps;
    int line = 0, column = 0;
    std::string text;  // the rule as the file names it: "note = 36"
    std::string name;  // for solo and mute; may be empty
    bool mute = false;  // as the file says

    std::unique_ptr<midi::RuleEncoder> encoder;
    // The rule of the mapping before that goes on in this one, found by
    // matchMidi off the forwarding thread; kNone: it starts afresh.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t carryOutput = kNone, carryRule = kNone;
    bool claimed = false;  // a rule of the next mapping goes on with its state

    // The same message (kind, channel, number) from the same source: its
    // state goes on across a reload, whatever its steps and rate; a note
    // whose velocity changed keeps its filters but is struck again.
    bool goesOnFrom(const MidiRule& o) const;
};

struct MidiOutput {
    MidiOutput();
    MidiOutput(MidiOutput&&) noexcept;
    MidiOutput& operator=(MidiOutput&&) noexcept;
    ~MidiOutput();

    midi::PortSettings port;
    int line = 0, column = 0;
    std::vector<MidiRule> rules;
    // What the receiver has selected, per channel, for the rules' parameters.
    std::unique_ptr<midi::ParameterSelection> selection = std::make_unique<midi::ParameterSelection>();
    // Set when the mapping is connected (MidiPorts::attach).
    std::shared_ptr<midi::PortWriter> output;
    std::unique_ptr<midi::PortWriterSink> sink;
};

// Builds the encoders once a mapping's MIDI outputs are read.
void prepareMidi(std::vector<MidiOutput>& outputs);
// Off the forwarding thread: finds the rules of `old` that go on in
// `outputs` (MidiRule::goesOnFrom), on the same port. Reads only what `old` never changes once built.
void matchMidi(std::vector<MidiOutput>& outputs, const std::vector<MidiOutput>& old);
// Forwarding thread: where `matched` (matchMidi ran against this `old`),
// the rules it found take over their state; every other rule of `old`
// switches its note off.
void carryMidi(std::vector<MidiOutput>& outputs, std::vector<MidiOutput>& old, bool matched);
// Forwarding thread: one bundle, after the map's OSC outputs.
void runMidi(std::vector<MidiOutput>& outputs, const SourceValues& sources, std::int64_t nowNs);
// Forwarding thread: the ports' states and counts and the messages' values
// into `r`, in the order of the map's description, without allocating.
void reportMidi(const std::vector<MidiOutput>& outputs, MapReport& r);

}  // namespace map
