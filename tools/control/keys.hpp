// The view's keys: while the terminal view is shown and standard input is
// a terminal, single keys recenter, solo, mute and resend (docs/tap.md),
// and the view shows them and what they set. A thread of its own waits
// for the keys and hands them over through a bounded queue; the forwarding
// thread turns them into actions between two passes, since only it knows
// the rules as they run now.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "common/spsc_queue.hpp"
#include "feature/sides.hpp"
#include "platform/system/key_input.hpp"

namespace map {
struct Action;
}

namespace control {

// What a key asks, given the rules as they are and the one selected
// (moved by the key); false for a key that asks nothing.
// (`learning`: a learn the keys began runs).
bool actionForKey(int key, const std::vector<tap::RuleRef>& rules, std::size_t& selected, bool& learning,
                  map::Action& out);

class Keys {
public:
    Keys() = default;
    ~Keys() { stop(); }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    // False when standard input is not a terminal: no keys then.
    bool start();
    // Forwarding thread.
    void onLoop(tap::MapSide& maps);
    std::vector<std::string> viewLines(const tap::MapSide& maps) const;
    // Ends the thread and puts the terminal back as it was.
    void stop();

private:
    void run();

    platform::KeyInput input_;
    midi::SpscQueue<unsigned char, 64> pressed_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::size_t selected_ = 0;  // forwarding thread's
    bool learning_ = false;     // forwarding thread's
};

}  // namespace control
