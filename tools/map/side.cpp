// The --map files as the tap runs them (feature/sides.hpp); in a build without
// toml++, side_none.cpp stands here.
#include <cstdio>

#include "common/exit_codes.hpp"
#include "common/words.hpp"
#include "feature/sides.hpp"
#include "map/maps.hpp"
#include "map/toml_edit.hpp"
#include "platform/system/terminal.hpp"

namespace tap {
namespace {

// The page's words for the performer's actions.
bool actionOf(const std::string& words, const std::string& map, const std::string& rule, unsigned hands,
              map::Action& a, std::string& why) {
    using map::Action;
    // The hands are tested on the built action, not on the argument: an action left with no hands
    // is refused here and never reaches the queue.
    if (words == "recenter") {
        a = Action::recenter(hands);
        if (a.hands == 0) why = "recenter takes hands: left, right or both";
        return a.hands != 0;
    }
    if (words == "end_solo") a = Action::endSolo();
    else if (words == "resend") a = Action::resend();
    else if (words == "end_learn") a = Action::endLearn();
    else if (words == "solo" || words == "mute" || words == "unmute" || words == "learn") {
        // The three builders fill `a` and return false when the map or rule name does not fit.
        // Mute and unmute share one builder, told apart by the flag: "mute" passes true, "unmute"
        // false.
        const bool named = words == "solo"    ? Action::solo(map, rule, a)
                           : words == "learn" ? Action::learn(map, rule, a)
                                              : Action::mute(map, rule, words == "mute", a);
        if (!named) why = words + " takes a map and a rule, each of 1 to 63 bytes";
        return named;
    } else {
        why = "no action \"" + words + "\"";
        return false;
    }
    return true;
}

// One object plays both roles: the tap drives it as a MapSide, and desk() hands out the same
// object as the MapDesk that takes changes and actions. Both work on the one maps_ member, so a
// desk reference is good only as long as the side lives.
class MapsSide : public MapSide, public MapDesk {
public:
    explicit MapsSide(map::Maps::Settings settings) : maps_(std::move(settings)) {}
    bool load(std::string& error) { return maps_.load(error); }
    // The flag is false only when the view is on and stderr is a terminal. With the view on and
    // stderr sent to a file, it is true.
    void start(const Say& say, bool view) override {
        // A reload's line on a terminal the view draws over would be gone at once: the view has it.
        maps_.start(say, !view || !platform::isTerminal(stderr));
    }
    void stop() override { maps_.stop(); }
    // A datagram that comes without a sample has no values for a rule to read, so it is passed
    // over.
    void onDatagram(const Received& r) override {
        if (r.sample != nullptr) maps_.onBundle(*r.sample, r.arrivalNs);
    }
    void viewFirstLines(std::vector<std::string>& lines) const override {
        for (std::string& l : maps_.reloadLines()) lines.push_back("map " + std::move(l));
    }
    void viewLines(std::vector<std::string>& lines) const override {
        for (std::string& l : maps_.statusLines()) lines.push_back(std::move(l));
    }
    void closingLines(std::vector<std::string>& lines) const override { viewLines(lines); }
    // A tap with maps alone forwards nothing: what it did is what its maps sent.
    std::string doneInstead() const override {
        // The local `sent` hides the method of that name from its own declaration on, so the call
        // needs `this->`.
        const Sent sent = this->sent();
        return common::counted(sent.datagrams, "datagram") +
               (sent.midi ? " and " + common::counted(sent.midiMessages, "MIDI message") : "") + " sent by the maps";
    }
    // What the maps sent, all destinations and ports together.
    struct Sent {
        std::uint64_t datagrams = 0, midiMessages = 0;
        bool midi = false;  // a map has MIDI ports
    };
    // Adds up the counters of the mappings in place at the moment of the call; an index without a
    // current mapping adds nothing. The relaxed loads give a figure for display: counters may move
    // on while they are summed, so the total is not one exact instant.
    Sent sent() const {
        Sent s;
        for (std::size_t i = 0; i < maps_.size(); ++i) {
            const map::Mapping* m = maps_.current(i);
            if (m == nullptr) continue;
            for (const map::OscOutput& o : m->outputs())
                for (const std::unique_ptr<map::OscDestination>& d : o.to)
                    s.datagrams += d->counts.sent.load(std::memory_order_relaxed);
            for (const map::MidiOutput& o : m->midi()) {
                // Set for an output even when it holds no open port, so the closing line then
                // still names MIDI, with whatever count there is.
                s.midi = true;
                if (o.output) s.midiMessages += o.output->counts().sent;
            }
        }
        return s;
    }
    void reportTo(std::function<void(const map::MapReport&)> to) override { maps_.reportTo(std::move(to)); }
    map::Actions& actions() override { return maps_.actions(); }
    std::string learnLine() const override {
        const map::Learning& l = maps_.actions().learning();
        // With no learning under way, the line is the result kept by the maps instead.
        if (!l.on) return maps_.learnResult();
        std::string line = std::string("learning ") + l.rule + " in " + l.map +
                           ": move through its extent, then press L again";
        if (l.range.seen > 0) {
            // Both ends are rounded by the span between them, so they show only digits that matter
            // for it. From 0.123456 to 0.623456 the span is 0.5, which gives steps of 0.00001, and
            // the line reads 0.12346 .. 0.62346. Before the first value is seen there is no range
            // to show.
            const double span = l.range.high - l.range.low;
            line += " (so far " + map::mapNumber(map::typedNumber(l.range.low, span), false) + " .. " +
                    map::mapNumber(map::typedNumber(l.range.high, span), false) + ")";
        }
        return line;
    }
    std::vector<RuleRef> rules() const override;
    MapDesk& desk() override { return *this; }
    void change(MapChange c, std::function<void(const MapChangeAnswer&)> done) override {
        maps_.change(std::move(c), std::move(done));
    }
    // Fails in two ways, each with its own `why`: the words do not make an action, or the queue
    // does not take it. True means that the action was queued, not that it has been carried out.
    bool act(const std::string& words, const std::string& map, const std::string& rule, unsigned hands,
             std::string& why) override {
        map::Action a;
        if (!actionOf(words, map, rule, hands, a, why)) return false;
        if (maps_.actions().post(a)) return true;
        why = "too many actions wait; try again";
        return false;
    }

private:
    map::Maps maps_;
};

// A MIDI rule without a `name` has nothing to be called by, so it is not
// among them.
std::vector<RuleRef> MapsSide::rules() const {
    const map::Gate& gate = maps_.actions().gate();
    // A copy with solo off tells a rule's own mute apart from being silenced by another rule's
    // solo. The live gate must stay as it is, since the maps use it.
    auto unsoloed = std::make_unique<map::Gate>(gate);
    unsoloed->solo = false;
    std::vector<RuleRef> out;
    auto add = [&](const map::Mapping& m, const std::string& name, const std::string& address, bool fileMute) {
        RuleRef r{m.name(), name.empty() ? address : name};
        r.muted = unsoloed->holds(m.name(), m.fileName(), name, address, fileMute);
        // Asked of the real gate: while a solo is on, the rules it still lets through are the
        // soloed ones. With no solo on, no rule counts as soloed, however open the gate is.
        r.soloed = gate.solo && !gate.holds(m.name(), m.fileName(), name, address, fileMute);
        out.push_back(std::move(r));
    };
    // The list follows the order of the maps, and within a map all OSC rules come before the MIDI
    // ones.
    for (std::size_t i = 0; i < maps_.size(); ++i) {
        const map::Mapping* m = maps_.current(i);
        if (m == nullptr) continue;
        for (const map::OscOutput& o : m->outputs())
            for (const map::Rule& r : o.rules) add(*m, r.name, r.address, r.mute);
        for (const map::MidiOutput& o : m->midi())
            for (const map::MidiRule& r : o.rules)
                if (!r.name.empty()) add(*m, r.name, std::string(), r.mute);
    }
    return out;
}

}  // namespace

// Null means that this build can run maps; the build without toml++ returns the reason as text
// instead.
const char* mapsMissing() { return nullptr; }

int checkMapFiles(const std::vector<std::string>& files, common::LoopsBack loopsBack) {
    return map::Maps::checkFiles(map::Maps::Settings{files, std::move(loopsBack)}) ? common::kExitOk
                                                                                  : common::kExitUsage;
}

std::unique_ptr<MapSide> makeMapSide(const std::vector<std::string>& files, common::LoopsBack loopsBack,
                                     std::string& error) {
    // Null has two meanings for the caller: without files it is no failure and `error` is left
    // untouched, while after a failed load below it is one. A side is handed out only once loaded,
    // so start() is never called on unloaded maps.
    if (files.empty()) return nullptr;
    auto side = std::make_unique<MapsSide>(map::Maps::Settings{files, std::move(loopsBack)});
    if (!side->load(error)) return nullptr;
    return side;
}

}  // namespace tap
