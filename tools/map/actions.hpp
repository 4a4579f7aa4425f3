// What a performer asks of the running maps: recenter a hand, solo one
// rule (for a DAW's MIDI learn), mute one, end the solo, and resend every
// rule's value. The view, the page and the control port each post an
// action from their own thread; the forwarding thread takes them between
// two bundles, through a bounded queue that never locks or allocates. A
// full queue refuses the action, counted.
//
// A rule is named by the map it is in (its file's name as the view shows
// it, "hands.toml", or the map's `name`) and by its own `name` or, for an
// OSC rule, its address. Solo and mute hold a rule: its steps go on with
// every bundle, so that nothing jumps when it sends again, but nothing new
// leaves it; a sounding note still ends. Solo and mute live only as long
// as the tap runs.
//
// A learn watches one OSC rule with a `scale`: the forwarding thread keeps
// the smallest and largest value that enters the scale, in place, and
// when the learn ends hands them to the map loader, which writes them as
// the scale's input range into the file (maps.hpp). A new learn replaces
// one that runs; that one writes nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feature/sample.hpp"
#include "map/recenter.hpp"
#include "map/transforms.hpp"

namespace map {

constexpr std::size_t kActionNameBytes = 64;  // a map's or a rule's name, with its NUL
constexpr std::size_t kMaxMutes = 64;         // rules muted or unmuted while the tap runs

struct Action {
    enum class Kind : std::uint8_t { recenter, solo, endSolo, mute, resend, learn, endLearn };
    Kind kind = Kind::resend;
    // Who posted it: the control port's refusals are said and counted as
    // its own, never another's (the page's, the keys').
    enum class From : std::uint8_t { elsewhere, control };
    From from = From::elsewhere;
    unsigned hands = kBothHands;  // recenter
    bool on = true;               // mute: true mutes, false unmutes
    char map[kActionNameBytes] = {};
    char rule[kActionNameBytes] = {};

    static Action recenter(unsigned hands);
    static Action endSolo();
    static Action resend();
    static Action endLearn();
    // False when a name is empty or too long for the action.
    static bool solo(std::string_view map, std::string_view rule, Action& out);
    static bool mute(std::string_view map, std::string_view rule, bool on, Action& out);
    static bool learn(std::string_view map, std::string_view rule, Action& out);
};

// A learn that ended: the rule and what entered its scale meanwhile.
struct Learned {
    char map[kActionNameBytes] = {};
    char rule[kActionNameBytes] = {};
    LearnRange range;
};

// The learn that runs, as the forwarding thread keeps it.
struct Learning {
    bool on = false;
    char map[kActionNameBytes] = {};
    char rule[kActionNameBytes] = {};
    LearnRange range;
};

// An action the maps refused, and why, for the line that says so.
struct RefusedAction {
    enum class Why : std::uint8_t { noMap, noRule, tooManyMutes, noLearn, learnsWaiting, noHand };
    Action action;
    Why why = Why::noRule;
};
// "no map is named \"feet.toml\"", "hands.toml has no rule named \"lx2\"", ...
std::string refusedWords(const RefusedAction& r);

// Bounded, for many producers and one consumer, without locks: each slot
// carries a sequence number that says whose turn it is (after D. Vyukov's
// bounded queue). push never waits; false when full.
template <typename T, std::size_t N>
class MpscQueue {
    static_assert((N & (N - 1)) == 0, "a power of two");

public:
    MpscQueue() {
        for (std::size_t i = 0; i < N; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
    bool push(const T& item) {
        std::size_t at = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = slots_[at & (N - 1)];
            const std::size_t seq = s.sequence.load(std::memory_order_acquire);
            const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(at);
            if (d == 0) {
                if (tail_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                    s.item = item;
                    s.sequence.store(at + 1, std::memory_order_release);
                    return true;
                }
            } else if (d < 0) {
                return false;  // the consumer has not taken the slot's last item yet
            } else {
                at = tail_.load(std::memory_order_relaxed);
            }
        }
    }
    bool pop(T& item) {
        Slot& s = slots_[head_ & (N - 1)];
        if (s.sequence.load(std::memory_order_acquire) != head_ + 1) return false;
        item = s.item;
        s.sequence.store(head_ + N, std::memory_order_release);
        ++head_;
        return true;
    }

private:
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        T item{};
    };
    std::array<Slot, N> slots_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::size_t head_ = 0;  // the consumer's own
};

// What holds which rules: the solo and the mutes the actions set. A rule's
// own `mute = true` counts until an action unmutes it.
struct Gate {
    struct Mute {
        char map[kActionNameBytes];
        char rule[kActionNameBytes];
        bool on;
    };
    bool solo = false;
    char soloMap[kActionNameBytes] = {};
    char soloRule[kActionNameBytes] = {};
    Mute mutes[kMaxMutes] = {};
    std::size_t muteCount = 0;

    // Whether the rule named `name` (may be empty) with OSC `address` (empty
    // for MIDI) in the map known as `mapName` or `fileName` is held. The
    // soloed rule sends even when muted: the performer asked for it now.
    bool holds(std::string_view mapName, std::string_view fileName, std::string_view name, std::string_view address,
               bool fileMute) const;
};

// The forwarding thread's view of which rules exist, to refuse an action on
// a rule that is not there.
class RuleFinder {
public:
    virtual ~RuleFinder() = default;
    virtual bool hasRule(std::string_view map, std::string_view rule) const = 0;
    virtual bool hasMap(std::string_view map) const = 0;
};

class Actions {
public:
    struct Counts {
        std::uint64_t taken = 0;    // applied
        std::uint64_t refused = 0;  // a map or rule that is not there, or too many mutes
        std::uint64_t dropped = 0;  // the queue was full
    };

    // Any thread. False when the queue is full (counted as dropped).
    bool post(const Action& a);
    Counts counts() const;

    // Forwarding thread, between two bundles: takes every action posted.
    // A recenter takes the hands' pose from `sample`, the bundle about to
    // run, so that heading and offset are 0 from this bundle on.
    struct Taken {
        bool gateChanged = false;
        bool learnChanged = false;  // a learn began or ended
        bool resend = false;
        unsigned recentered = 0;  // hands
    };
    Taken poll(const tap::Sample& sample, const RuleFinder& rules);
    // Forwarding thread: a hold of a map's recenter buttons came to its time.
    void recenterNow(unsigned hands, const tap::Sample& sample);
    const Gate& gate() const { return gate_; }
    // Forwarding thread: the learn that runs, whose range its rule fills.
    Learning& learning() { return learning_; }
    const Learning& learning() const { return learning_; }
    // Forwarding thread: no map has the rule to learn (or it has no scale).
    void cancelLearn() { learning_.on = false; }
    // The loader's: a learn that ended, to be written; false when none.
    bool takeLearned(Learned& out) { return learned_.pop(out); }
    // The control port's: the actions it posted that the maps refused, how
    // many since the start, and each with its reason (the last 16 kept
    // until it takes them).
    std::uint64_t refusedFromControl() const { return refusedFromControl_.load(std::memory_order_relaxed); }
    bool takeRefusedFromControl(RefusedAction& out) { return refusedLog_.pop(out); }
    const RecenterState& recenterState() const { return recenterState_; }

    // Before the run: the recenter kept from the last one.
    void setRecenter(const RecenterState& state);
    // Any thread: the recenter as the forwarding thread last set it, and a
    // number that changes with each new one (0: none since the start).
    std::uint64_t recenterSerial() const { return published_.load(std::memory_order_acquire) / 2; }
    RecenterState publishedRecenter() const;

private:
    // False with `why` when refused.
    bool apply(const Action& a, const tap::Sample& sample, const RuleFinder& rules, Taken& taken,
               RefusedAction::Why& why);
    void publish();

    MpscQueue<Action, 64> queue_;
    MpscQueue<Learned, 8> learned_;  // forwarding → loader
    Learning learning_;              // forwarding thread's
    std::atomic<std::uint64_t> taken_{0}, refused_{0}, dropped_{0};
    std::atomic<std::uint64_t> refusedFromControl_{0};
    MpscQueue<RefusedAction, 16> refusedLog_;  // forwarding → control port
    Gate gate_;                 // forwarding thread's
    RecenterState recenterState_;    // forwarding thread's
    // A copy for the thread that writes it to disk: a sequence lock, odd
    // while the forwarding thread writes it; the words are atomic so that a
    // torn read is only retried, never undefined.
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> words_[trackosc::kControllers * 5] = {};
};

class Mapping;

// Forwarding thread: one bundle through the maps (null ones skipped), after
// every action posted since the last and every recenter hold that came to
// its time with it, so that all maps see the same.
void runBundle(Actions& actions, Mapping* const* maps, std::size_t count, const tap::Sample& sample, std::int64_t nowNs);

}  // namespace map
