/*
 * Carries a performer's actions from the threads that post them to the code that runs the maps,
 * and applies them between bundles. post queues an action; runBundle has poll drain the queue and
 * apply each one to the gate, the learn or the recentre state, then passes what changed to the
 * maps before they see the sample. Refusals are counted, and those from the control port are also
 * logged with a reason. The recentre state is published through atomics, so another thread can
 * copy it without a lock.
 */
#include "map/actions.hpp"

#include <cstring>

#include "map/mapping.hpp"

namespace map {
namespace {

// A name that does not fit with its closing zero is refused, not cut, since a cut name could match
// another rule. On false `to` is untouched.
bool copyName(std::string_view from, char (&to)[kActionNameBytes]) {
    if (from.empty() || from.size() >= kActionNameBytes) return false;
    std::memcpy(to, from.data(), from.size());
    to[from.size()] = '\0';
    return true;
}

std::string_view view(const char (&name)[kActionNameBytes]) { return std::string_view(name); }

// A rule answers to its name and, for OSC, to its address.
bool ruleIs(std::string_view wanted, std::string_view name, std::string_view address) {
    // An empty name or address matches nothing, so a rule that lacks one cannot be reached by an
    // empty word.
    return (!name.empty() && wanted == name) || (!address.empty() && wanted == address);
}

bool mapIs(std::string_view wanted, std::string_view mapName, std::string_view fileName) {
    return wanted == mapName || wanted == fileName;
}

// Copies the bits, not the number, so that a double can sit in a 64-bit atomic; doubleOf restores
// it exactly.
std::uint64_t wordOf(double x) {
    std::uint64_t w;
    std::memcpy(&w, &x, sizeof w);
    return w;
}

double doubleOf(std::uint64_t w) {
    double x;
    std::memcpy(&x, &w, sizeof x);
    return x;
}

}  // namespace

Action Action::recenter(unsigned hands) {
    Action a;
    a.kind = Kind::recenter;
    // Bits that name no hand are cleared. If none remain, apply refuses the action with noHand.
    a.hands = hands & kBothHands;
    return a;
}

Action Action::endSolo() {
    Action a;
    a.kind = Kind::endSolo;
    return a;
}

// Relies on a default-built Action being a resend.
Action Action::resend() { return Action(); }

Action Action::endLearn() {
    Action a;
    a.kind = Kind::endLearn;
    return a;
}

// Builds the action aside, so `out` keeps its old value when a name is refused. solo and mute do
// the same.
bool Action::learn(std::string_view map, std::string_view rule, Action& out) {
    Action a;
    a.kind = Kind::learn;
    if (!copyName(map, a.map) || !copyName(rule, a.rule)) return false;
    out = a;
    return true;
}

bool Action::solo(std::string_view map, std::string_view rule, Action& out) {
    Action a;
    a.kind = Kind::solo;
    if (!copyName(map, a.map) || !copyName(rule, a.rule)) return false;
    out = a;
    return true;
}

bool Action::mute(std::string_view map, std::string_view rule, bool on, Action& out) {
    Action a;
    a.kind = Kind::mute;
    a.on = on;
    if (!copyName(map, a.map) || !copyName(rule, a.rule)) return false;
    out = a;
    return true;
}

// A solo outranks the mutes: the soloed rule passes even when muted, and every other rule is held.
// Without a solo, a performer's entry overrides the file: with `fileMute` true and an entry whose
// `on` is false, the rule is not held.
bool Gate::holds(std::string_view mapName, std::string_view fileName, std::string_view name,
                 std::string_view address, bool fileMute) const {
    if (solo && mapIs(view(soloMap), mapName, fileName) && ruleIs(view(soloRule), name, address)) return false;
    if (solo) return true;
    bool muted = fileMute;
    for (std::size_t i = 0; i < muteCount; ++i)
        if (mapIs(view(mutes[i].map), mapName, fileName) && ruleIs(view(mutes[i].rule), name, address))
            muted = mutes[i].on;
    return muted;
}

bool Actions::post(const Action& a) {
    if (queue_.push(a)) return true;
    // Several threads may post, so this needs a true atomic increment, unlike the counts in poll.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// The three loads are separate, so the counts may come from slightly different moments.
Actions::Counts Actions::counts() const {
    Counts c;
    c.taken = taken_.load(std::memory_order_relaxed);
    c.refused = refused_.load(std::memory_order_relaxed);
    c.dropped = dropped_.load(std::memory_order_relaxed);
    return c;
}

// Empties the queue and merges the results: a left (1) and a right (2) recentre in one call give
// `recentered` 3, and two resends give one.
Actions::Taken Actions::poll(const tap::Sample& sample, const RuleFinder& rules) {
    Taken taken;
    Action a;
    while (queue_.pop(a)) {
        RefusedAction::Why why = RefusedAction::Why::noRule;
        const bool took = apply(a, sample, rules, taken, why);
        std::atomic<std::uint64_t>& count = took ? taken_ : refused_;
        // A load and a store are enough because only the polling thread writes these counts; a
        // second poller would lose some.
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (took || a.from != Action::From::control) continue;
        refusedFromControl_.store(refusedFromControl_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // A port that has not taken the last sixteen loses the words, not the count.
        RefusedAction r;
        r.action = a;
        r.why = why;
        refusedLog_.push(r);
    }
    return taken;
}

bool Actions::apply(const Action& a, const tap::Sample& sample, const RuleFinder& rules, Taken& taken,
                    RefusedAction::Why& why) {
    using Why = RefusedAction::Why;
    // hasRule decides; hasMap is asked only afterwards, to tell a wrong map from a wrong rule.
    const auto known = [&] {
        if (rules.hasRule(view(a.map), view(a.rule))) return true;
        why = rules.hasMap(view(a.map)) ? Why::noRule : Why::noMap;
        return false;
    };
    switch (a.kind) {
        case Action::Kind::recenter:
            if (a.hands == 0) {
                why = Why::noHand;
                return false;
            }
            recenterNow(a.hands, sample);
            taken.recentered |= a.hands;
            return true;
        case Action::Kind::resend: taken.resend = true; return true;
        case Action::Kind::endSolo:
            gate_.solo = false;
            taken.gateChanged = true;
            return true;
        case Action::Kind::solo:
            if (!known()) return false;
            // There is one solo at a time: a new one replaces the names of the last.
            gate_.solo = true;
            std::memcpy(gate_.soloMap, a.map, sizeof a.map);
            std::memcpy(gate_.soloRule, a.rule, sizeof a.rule);
            taken.gateChanged = true;
            return true;
        case Action::Kind::learn:
            if (!known()) return false;
            learning_.on = true;
            std::memcpy(learning_.map, a.map, sizeof a.map);
            std::memcpy(learning_.rule, a.rule, sizeof a.rule);
            // Learning starts from an empty range even if another learn was running, whose range
            // is then discarded without being queued.
            learning_.range = LearnRange();
            taken.learnChanged = true;
            return true;
        case Action::Kind::endLearn: {
            if (!learning_.on) {
                why = Why::noLearn;
                return false;
            }
            // The learn ends before its range is queued, so the maps are told to stop watching
            // even when the push fails.
            learning_.on = false;
            taken.learnChanged = true;
            Learned done;
            std::memcpy(done.map, learning_.map, sizeof done.map);
            std::memcpy(done.rule, learning_.rule, sizeof done.rule);
            done.range = learning_.range;
            // A loader that has not taken the last eight learns loses this one.
            if (!learned_.push(done)) {
                why = Why::learnsWaiting;
                return false;
            }
            return true;
        }
        case Action::Kind::mute: {
            if (!known()) return false;
            std::size_t i = 0;
            // Entries are matched by the words used, so a rule muted by its name and later by its
            // address takes two slots.
            while (i < gate_.muteCount &&
                   !(view(gate_.mutes[i].map) == view(a.map) && view(gate_.mutes[i].rule) == view(a.rule)))
                ++i;
            if (i == gate_.muteCount) {
                if (i == kMaxMutes) {
                    why = Why::tooManyMutes;
                    return false;
                }
                ++gate_.muteCount;
                std::memcpy(gate_.mutes[i].map, a.map, sizeof a.map);
                std::memcpy(gate_.mutes[i].rule, a.rule, sizeof a.rule);
            }
            // An unmute keeps its slot with `on` false instead of removing it, because it must
            // still override a mute in the file. It therefore counts towards kMaxMutes too.
            gate_.mutes[i].on = a.on;
            taken.gateChanged = true;
            return true;
        }
    }
    return false;
}

void Actions::recenterNow(unsigned hands, const tap::Sample& sample) {
    recenter(recenterState_, hands, sample);
    publish();
}

// Belongs before another thread reads the state: with the serial set back to 0, a copy begun at 0
// could pass as whole though the words changed under it.
void Actions::setRecenter(const RecenterState& state) {
    recenterState_ = state;
    publish();
    // What was read from disk is no news for the writer.
    published_.store(0, std::memory_order_release);
}

// A sequence lock for a single writer: the serial is odd while the words change and even once they
// are whole, going for instance from 4 to 5 to 6. The release fence keeps the odd serial ahead of
// the words, and the last store makes them visible before the even one.
void Actions::publish() {
    const std::uint64_t serial = published_.load(std::memory_order_relaxed);
    published_.store(serial + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int c = 0; c < trackosc::kControllers; ++c) {
        // Each controller has five words: whether it is set, `yaw0`, and the three of `p0`.
        // Controller 1 starts at word 5. publishedRecenter reads the same layout, so the two must
        // change together.
        std::atomic<std::uint64_t>* w = &words_[5 * c];
        w[0].store(recenterState_.set[c] ? 1 : 0, std::memory_order_relaxed);
        w[1].store(wordOf(recenterState_.yaw0[c]), std::memory_order_relaxed);
        for (int i = 0; i < 3; ++i) w[2 + i].store(wordOf(recenterState_.p0[c][i]), std::memory_order_relaxed);
    }
    published_.store(serial + 2, std::memory_order_release);
}

// Never holds up the writer; it copies again until the serial is even and the same before and
// after. A copy begun at 5, or begun at 4 and ended at 6, is thrown away.
RecenterState Actions::publishedRecenter() const {
    for (;;) {
        const std::uint64_t before = published_.load(std::memory_order_acquire);
        RecenterState s;
        for (int c = 0; c < trackosc::kControllers; ++c) {
            const std::atomic<std::uint64_t>* w = &words_[5 * c];
            s.set[c] = w[0].load(std::memory_order_relaxed) != 0;
            s.yaw0[c] = doubleOf(w[1].load(std::memory_order_relaxed));
            for (int i = 0; i < 3; ++i) s.p0[c][i] = doubleOf(w[2 + i].load(std::memory_order_relaxed));
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && published_.load(std::memory_order_relaxed) == before) return s;
    }
}

std::string refusedWords(const RefusedAction& r) {
    using Why = RefusedAction::Why;
    const std::string map(view(r.action.map)), rule(view(r.action.rule));
    switch (r.why) {
        case Why::noMap: return "no map is named \"" + map + "\"";
        case Why::noRule: return map + " has no rule named \"" + rule + "\"";
        case Why::tooManyMutes: return std::to_string(kMaxMutes) + " rules are muted or unmuted already";
        case Why::noLearn: return "no learn runs";
        case Why::learnsWaiting: return "eight learnt ranges wait to be written";
        case Why::noHand: return "no hand to recentre";
    }
    return "refused";
}

namespace {

// Answers apply's questions from the running maps. It only borrows the array, so it must not
// outlive the call it is made for. Null entries are skipped, and when two maps share a name both
// are searched for the rule.
struct Running : RuleFinder {
    Mapping* const* maps;
    std::size_t count;
    Running(Mapping* const* m, std::size_t n) : maps(m), count(n) {}
    bool hasRule(std::string_view map, std::string_view rule) const override {
        for (std::size_t i = 0; i < count; ++i) {
            const Mapping* m = maps[i];
            if (m != nullptr && (map == m->name() || map == m->fileName()) && m->hasRule(rule)) return true;
        }
        return false;
    }
    bool hasMap(std::string_view map) const override {
        for (std::size_t i = 0; i < count; ++i)
            if (maps[i] != nullptr && (map == maps[i]->name() || map == maps[i]->fileName())) return true;
        return false;
    }
};

}  // namespace

// The order matters: actions and held recentres are settled for all maps first, so that every map
// handles this sample with the same recentre state, whatever its place in the array.
void runBundle(Actions& actions, Mapping* const* maps, std::size_t count, const tap::Sample& sample, std::int64_t nowNs) {
    const Actions::Taken done = actions.poll(sample, Running(maps, count));
    unsigned held = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (maps[i] != nullptr) held |= maps[i]->recenterHeld(sample, nowNs);
    // The hands asked for by all maps are joined, so a hand that two maps want is recentred once.
    if (held != 0) actions.recenterNow(held, sample);
    if (done.learnChanged) {
        std::size_t watched = 0;
        for (std::size_t i = 0; i < count; ++i)
            if (maps[i] != nullptr) watched += maps[i]->applyLearn(actions.learning());
        // The rule's name was found, yet no map reports anything to watch for it, so the learn is
        // dropped instead of running on without values.
        if (watched == 0) actions.cancelLearn();
    }
    for (std::size_t i = 0; i < count; ++i) {
        Mapping* m = maps[i];
        if (m == nullptr) continue;
        // The gate comes before the resend and the bundle, so both already run under the new solo
        // and mutes.
        if (done.gateChanged) m->applyGate(actions.gate());
        if (done.resend) m->resend();
        m->onBundle(sample, nowNs, &actions.recenterState());
    }
}

}  // namespace map
