/*
 * Turns single keys typed at the terminal into map actions, in two steps on two threads. The key
 * thread in run waits for a key and pushes it into a bounded queue; the forwarding thread drains
 * that queue in onLoop and posts what actionForKey makes of each key, judged by one snapshot of
 * the rules. selected_ and learning_ are touched by the forwarding thread alone and need no lock.
 * stop must join the key thread before it closes the input that run reads.
 */
#include "control/keys.hpp"

#include "map/actions.hpp"
#include "platform/system/stop.hpp"
#include "platform/system/thread_name.hpp"

namespace control {
namespace {

constexpr std::int64_t kWaitNs = 100000000;  // then the thread looks whether it is to end
constexpr int kEscape = 27;

const char* const kKeysLine =
    "keys: r recentre both  l left  R right | s solo next rule  S or Esc end solo | n select next  m mute/unmute it"
    " | a resend all  L learn/stop";

}  // namespace

bool actionForKey(int key, const std::vector<tap::RuleRef>& rules, std::size_t& selected, bool& learning,
                  map::Action& out) {
    // The rules may have become fewer since the last key, so an index past the end falls back to
    // the first rule. With no rules it is 0 as well, which is why the cases below test for empty
    // before they index.
    if (selected >= rules.size()) selected = 0;
    switch (key) {
        case 'r': out = map::Action::recenter(map::kBothHands); return true;
        case 'l': out = map::Action::recenter(map::kLeftHand); return true;
        case 'R': out = map::Action::recenter(map::kRightHand); return true;
        case 'a': out = map::Action::resend(); return true;
        case 'S':
        case kEscape: out = map::Action::endSolo(); return true;
        case 'n':
            // Wraps round: with three rules, 2 goes to 0. The modulo needs the test for empty,
            // since it would otherwise divide by zero.
            if (!rules.empty()) selected = (selected + 1) % rules.size();
            return false;
        case 's': {
            if (rules.empty()) return false;
            // The first press solos the selected rule; each next press the one after it.
            bool any = false;
            for (const tap::RuleRef& r : rules) any = any || r.soloed;
            if (any) selected = (selected + 1) % rules.size();
            return map::Action::solo(rules[selected].map, rules[selected].rule, out);
        }
        case 'L':
            // Again: the learn ends, and its range is written into the file.
            if (learning) {
                // Cleared here because onLoop asks the maps only once for a whole batch of keys: a
                // second L in the same batch then begins a learn.
                learning = false;
                out = map::Action::endLearn();
                return true;
            }
            // Only a learn that could be made sets learning; otherwise nothing is posted and the
            // next L tries again.
            if (rules.empty() || !map::Action::learn(rules[selected].map, rules[selected].rule, out)) return false;
            learning = true;
            return true;
        case 'm':
            if (rules.empty()) return false;
            return map::Action::mute(rules[selected].map, rules[selected].rule, !rules[selected].muted, out);
        default: return false;
    }
}

bool Keys::start() {
    if (!input_.open()) return false;
    // Has to be alive while the thread is made, since a new thread takes over the signal mask of
    // the one that creates it.
    platform::StopSignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Keys::run() {
    platform::nameThisThread("tap keys");
    while (!stopping_.load() && !platform::stopRequested()) {
        const int key = input_.next(kWaitNs);
        if (key >= 0) pressed_.push(static_cast<unsigned char>(key));  // a full queue: the key is lost
    }
}

void Keys::onLoop(tap::MapSide& maps) {
    unsigned char key = 0;
    // Leaves before the rules are copied, so a pass without a key costs one look at the queue.
    if (!pressed_.pop(key)) return;
    const std::vector<tap::RuleRef> rules = maps.rules();
    // The learn that runs, whoever began it: L ends it.
    learning_ = maps.actions().learning().on;
    do {
        map::Action a;
        if (actionForKey(key, rules, selected_, learning_, a)) maps.actions().post(a);
    } while (pressed_.pop(key));
}

std::vector<std::string> Keys::viewLines(const tap::MapSide& maps) const {
    const std::vector<tap::RuleRef> rules = maps.rules();
    std::string rule = "rule: ", solo = "solo: none", muted = "muted:";
    if (rules.empty()) rule += "none has a name";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const tap::RuleRef& r = rules[i];
        // The same fallback to the first rule as in actionForKey, repeated because this method is
        // const and cannot put selected_ right.
        if (i == (selected_ < rules.size() ? selected_ : 0))
            rule += r.map + " " + r.rule + " (" + std::to_string(i + 1) + " of " + std::to_string(rules.size()) + ")";
        if (r.soloed) solo = "soloed: " + r.map + " " + r.rule;
        if (r.muted) muted += " " + r.map + " " + r.rule;
    }
    if (muted == "muted:") muted += " none";
    std::vector<std::string> lines{kKeysLine, rule + "   " + solo + "   " + muted};
    std::string learn = maps.learnLine();
    if (!learn.empty()) lines.push_back(std::move(learn));
    return lines;
}

void Keys::stop() {
    stopping_.store(true);
    // Not joinable when start never made a thread or an earlier stop has joined it, so the
    // destructor may call stop again.
    if (thread_.joinable()) thread_.join();
    input_.close();
}

}  // namespace control
