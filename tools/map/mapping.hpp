// One map file as it runs: its outputs, each with destinations and rules,
// and what each rule keeps between bundles. A mapping is built off the
// forwarding thread (map_file.hpp reads it, maps.hpp connects it); the
// forwarding thread only runs it, bundle by bundle, without allocating.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/datagram_link.hpp"
#include "feature/report.hpp"
#include "feature/sample.hpp"
#include "feature/sends.hpp"
#include "map/midi_map.hpp"
#include "map/recenter.hpp"
#include "map/sources.hpp"
#include "map/transforms.hpp"
#include "osc/oscpkt.hpp"
#include "osc/udp_sender.hpp"

namespace map {

struct Gate;
struct Learning;

// Where a rule stands in its file, for messages.
struct Place {
    int line = 0, column = 0;
};

struct Rule {
    enum class Send { always, change };
    enum class On { value, press, release };

    std::string address;
    SourceId from = 0;
    bool asInt = false;  // int32 rather than float32
    Send send = Send::always;
    On on = On::value;
    std::vector<Step> steps;
    Place place;
    std::string name;   // for solo and mute; may be empty
    bool mute = false;  // as the file says

    // Ready-made message with the address alone, and one to fill in for
    // each bundle: assigning the one to the other reuses its storage.
    std::unique_ptr<oscpkt::Message> bare, filled;

    // State.
    bool started = false;  // an event rule has seen its first value
    bool pressed = false;
    bool pending = false;  // an event waiting for a capped output's slot
    bool haveSent = false;
    std::uint32_t lastBits = 0;  // the argument as last sent
    float lastValue = 0, lastSource = 0;  // for the page
    bool held = false;        // soloed out or muted (actions.hpp)
    bool resendOwed = false;  // the next value goes out whatever the last was
    LearnRange* learn = nullptr;  // a learn watches what enters this rule's scale
    // Where this rule's state is in the mapping it replaces (see
    // Mapping::matchWith); kNone: it starts afresh.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t carryOutput = kNone, carryRule = kNone;

    // Same source, steps and kind of sending.
    bool sameAs(const Rule& o) const;
};

struct OscDestinationCounts {
    std::atomic<std::uint64_t> sent{0}, refused{0}, dropped{0};
};

struct OscDestination {
    std::size_t carryOutput = Rule::kNone, carryIndex = Rule::kNone;  // the same destination's counts
    std::string text;  // as the file gives it
    std::string host;
    int port = 0;
    Place place;
    // Set off the forwarding thread; `ready` says it may be used.
    std::unique_ptr<common::DatagramLink> link;
    std::atomic<bool> ready{false};
    OscDestinationCounts counts;
};

struct OscOutput {
    std::vector<std::unique_ptr<OscDestination>> to;
    double rate = 0;  // datagrams a second at most; 0: one per bundle
    std::unique_ptr<common::RateCap> cap;
    std::size_t carryOutput = Rule::kNone;  // where its cap's grid goes on from
    bool bundle = true;  // false: each message a datagram of its own
    std::vector<Rule> rules;
    Place place;
};

class Mapping {
public:
    explicit Mapping(std::string file);

    const std::string& file() const { return file_; }
    // What the view and the page call it: the file's `name`, or the file's
    // own name without its folder.
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    std::vector<OscOutput>& outputs() { return outputs_; }
    const std::vector<OscOutput>& outputs() const { return outputs_; }
    std::vector<MidiOutput>& midi() { return midi_; }
    const std::vector<MidiOutput>& midi() const { return midi_; }
    RecenterButtons& recenter() { return recenter_; }
    const RecenterButtons& recenter() const { return recenter_; }

    // Once the outputs are complete: prepares the messages, the sources
    // and the description for the web side.
    void prepare();

    // Off the forwarding thread, before it is handed over: the description
    // takes the version of `text`, the file this mapping was read from,
    // and each rule's numbers as `text` writes them.
    void describeText(std::string_view text);
    // Off the forwarding thread, before it is handed over: finds which of
    // the rules and destinations of `old` this mapping has unchanged, so
    // that taking over their state costs the forwarding thread one step a
    // rule. Reads only what `old` never changes once built.
    void matchWith(const Mapping& old);
    const Mapping* matchedWith() const { return matched_; }
    // Forwarding thread: takes over what matchWith found in `old` (nothing
    // when it was matched with another mapping).
    void carryFrom(Mapping& old);
    // One bundle received at `nowNs`; `recenter` for the hands' heading and
    // offset (null: none).
    void onBundle(const tap::Sample& sample, std::int64_t nowNs, const RecenterState* recenter = nullptr);

    // Forwarding thread, between two bundles, without allocating: the
    // hands whose [recenter] button was held long enough with `sample`.
    unsigned recenterHeld(const tap::Sample& sample, std::int64_t nowNs) {
        return recenterHold_.onBundle(recenter_, sample, nowNs);
    }
    // Which rules `gate` holds (actions.hpp); again after each change.
    void applyGate(const Gate& gate);
    // Which rule `learning` watches (the one with that name or address and
    // a scale, when it is on); again after each change. Returns how many
    // rules here it watches.
    std::size_t applyLearn(Learning& learning);
    // Every rule that is not held sends its value with the next bundle.
    void resend();
    // A rule called `rule` (its name, or an OSC rule's address) is here.
    bool hasRule(std::string_view rule) const;
    // The file's own name, without its folder, as the view shows it.
    std::string_view fileName() const;
    // Forwarding thread, after onBundle: the values and counts for the web
    // side, into `r` as it is; no allocation.
    void report(MapReport& r) const;

private:
    void send(OscOutput& o, const unsigned char* data, std::size_t size);

    std::string file_, name_;
    std::vector<OscOutput> outputs_;
    std::vector<MidiOutput> midi_;
    std::shared_ptr<const MapDescription> description_;
    SourceValues sources_;
    const Mapping* matched_ = nullptr;
    RecenterButtons recenter_;
    RecenterHold recenterHold_;
    oscpkt::PacketWriter writer_;
};

}  // namespace map
