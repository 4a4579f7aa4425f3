// A map's MIDI outputs ([[midi]] tables) as they run: each rule reads a
// source through the map's transforms, and its encoder (midi/rule.hpp)
// turns the value into messages for the table's port. The ports live in a
// set of their own (MidiPorts), shared by the versions of a file that a
// reload makes, so that a reload that keeps a port keeps it open; a rule
// that a reload removes or changes switches its sounding note off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output.hpp"
#include "rule.hpp"
#include "sources.hpp"
#include "transforms.hpp"

namespace tap::map {

struct MidiRule {
    midi::RuleSpec spec;
    SourceId from = 0;
    std::vector<Step> steps;
    // A note's velocity from a source, through steps of its own.
    std::optional<SourceId> velocityFrom;
    std::vector<Step> velocitySteps;
    int line = 0, column = 0;
    std::string text;  // the rule as the file names it: "note = 36"

    std::unique_ptr<midi::RuleEncoder> encoder;
    bool claimed = false;  // a rule of the next mapping goes on with its state

    // Same port, message, source and steps: the state can go on.
    bool sameAs(const MidiRule& o) const;
};

struct MidiOutput {
    midi::PortSettings port;
    int line = 0, column = 0;
    std::vector<MidiRule> rules;
    // Set when the mapping is connected (MidiPorts::attach).
    std::shared_ptr<midi::Output> output;
    std::unique_ptr<midi::OutputSink> sink;
};

// Builds the encoders once a mapping's MIDI outputs are read.
void prepareMidi(std::vector<MidiOutput>& outputs);
// Forwarding thread: the rules of `outputs` that `old` has unchanged take
// over their state; the other rules of `old` switch their notes off.
void carryMidi(std::vector<MidiOutput>& outputs, std::vector<MidiOutput>& old);
// Forwarding thread: one bundle, after the map's OSC outputs.
void runMidi(std::vector<MidiOutput>& outputs, const SourceValues& sources, std::int64_t nowNs);

// The MIDI ports of the tap's maps, one per port setting, each with its
// thread. Used by the map loader's thread only.
class MidiPorts {
public:
    using Say = std::function<void(const std::string&)>;
    explicit MidiPorts(Say say) : say_(std::move(say)) {}
    ~MidiPorts() { stopAll(); }
    MidiPorts(const MidiPorts&) = delete;
    MidiPorts& operator=(const MidiPorts&) = delete;

    // Where the ports' lines go from now on (they come from their threads).
    void setSay(Say say);

    // Gives each output of `outputs` its port, opened and started here
    // unless another mapping has it already.
    void attach(std::vector<MidiOutput>& outputs);
    // Stops the ports that no mapping uses any more: their notes off.
    void prune();
    // The tap ends: every port switches its notes off and closes.
    void stopAll();

private:
    void say(const std::string& line);

    std::mutex sayMutex_;
    Say say_;
    std::vector<std::shared_ptr<midi::Output>> ports_;
};

}  // namespace tap::map
