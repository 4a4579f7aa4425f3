// The JACK port's close against a server stepped by hand: each pause of the
// closing side lets the server take one step, the start of a process cycle
// (which takes what is buffered) or its end. The close is put at each point
// of a cycle, among them the one where the ring has just emptied and the
// cycle that carries the last messages has not yet ended, which is where a
// port closed at once loses them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "midi/cycle_drain.hpp"

namespace {

struct SteppedServer {
    midi::CycleDrain drain;
    int buffered = 0;     // records in the ring
    bool inCycle = false;
    int cycle = 0;        // the cycle running, or the next to run
    int carried = -1;     // the cycle that took the last records
    int ended = 0;        // cycles ended
    bool gone = false;
    int goneAfter = -1;   // steps before the server goes; -1: it stays
    bool stalled = false; // it never runs a cycle
    int steps = 0;

    void step() {
        ++steps;
        if (steps == goneAfter) gone = true;
        if (gone || stalled) return;
        if (!inCycle) {
            inCycle = true;
            if (buffered > 0) {
                buffered = 0;
                carried = cycle;
            }
        } else {
            inCycle = false;
            ++ended;
            ++cycle;
            drain.cycleEnded();
        }
    }
};

TEST(CycleDrain, ClosesOnlyACycleAfterTheOneThatCarriedTheLastMessages) {
    struct Case {
        const char* name;
        int stepsBefore;  // what the server did before the close began
        int goneAfter;
        bool stalled;
        bool delivered;   // what the wait says
    } cases[] = {
        {"the ring still full", 0, -1, false, true},
        // The ring emptied, its cycle still running: the race, held open.
        {"the carrying cycle still running", 1, -1, false, true},
        {"between two cycles", 2, -1, false, true},
        {"a cycle later already", 3, -1, false, true},
        {"the server goes while the ring is full", 0, 1, false, false},
        {"the server goes during the carrying cycle", 1, 2, false, false},
        {"a server that never runs", 0, -1, true, false},
    };
    for (const Case& c : cases) {
        SteppedServer s;
        s.buffered = 3;  // two note-offs and All Notes Off, say
        s.goneAfter = c.goneAfter;
        s.stalled = c.stalled;
        for (int i = 0; i < c.stepsBefore; ++i) s.step();
        const int stepsBefore = s.steps;
        const bool delivered = s.drain.wait([&] { return s.buffered == 0; }, [&] { return s.gone; }, [&] { s.step(); },
                                            100);
        EXPECT_EQ(delivered, c.delivered) << c.name;
        if (c.delivered) {
            // The carrying cycle ended, and one more after it.
            EXPECT_GE(s.ended, s.carried + 2) << c.name << ": carried in cycle " << s.carried << ", " << s.ended
                                              << " ended when the port would close";
            // And no more than a cycle beyond that.
            EXPECT_LE(s.ended, s.carried + 3) << c.name;
        } else if (c.stalled) {
            EXPECT_EQ(s.steps - stepsBefore, 100) << c.name << ": the wait is bounded";
        } else {
            EXPECT_EQ(s.steps, c.goneAfter) << c.name << ": a server that has gone is not waited for";
        }
    }
}

}  // namespace
