// When a JACK port may close: once what it buffered has left its ring and
// the server has ended one whole process cycle after the one that took it.
// The ring empties inside a cycle, before that cycle's buffers have reached
// the ports connected to ours, and JACK does not promise that a client
// deactivated then still delivers them (jackd2 finishes the cycle; a server
// need not). The wait is bounded in pauses, not cycles: a server that a
// loaded machine runs late still gets its seconds, one that has gone none.
// Apart from JACK, so that the order can be stepped through in a test.
#pragma once

#include <atomic>
#include <cstdint>

namespace midi {

class CycleDrain {
public:
    // The process thread, as each of its cycles ends.
    void cycleEnded() { ended_.fetch_add(1, std::memory_order_release); }

    // The closing thread: true once nothing is buffered (`empty()`) and a
    // whole cycle has ended after the one that emptied the ring; false when
    // the server has gone (`gone()`) or after `most` calls of `pause()`,
    // which lets the server run a while.
    template <typename Empty, typename Gone, typename Pause>
    bool wait(Empty empty, Gone gone, Pause pause, int most) const {
        int paused = 0;
        while (!empty()) {
            if (gone() || paused++ == most) return false;
            pause();
        }
        // The cycle that emptied the ring may still be running, its end not
        // yet counted: the second end from here is a cycle after it.
        const std::uint64_t seen = ended_.load(std::memory_order_acquire);
        while (ended_.load(std::memory_order_acquire) < seen + 2) {
            if (gone() || paused++ == most) return false;
            pause();
        }
        return true;
    }

private:
    std::atomic<std::uint64_t> ended_{0};
};

}  // namespace midi
