// What a receiver needs before a parameter's value: which parameter is
// selected on the channel. The encoder selects a parameter once and then
// sends only values (CC 6 and 38), so a receiver connected since would
// apply them to whatever it had selected before (RPN 0, the pitch-bend
// range, on a fresh synthesizer). A port remembers the selections it
// passed on, per channel, and gives them again to a receiver that
// joins, before anything else. Apart from JACK, so that it can be tested
// with bytes written by hand; it allocates nothing, for JACK's real-time
// thread.
#pragma once

#include <cstdint>

#include "midi/message.hpp"

namespace midi {

class SelectionMemory {
public:
    // Every message the port passes on, in order.
    void saw(const Message& m) {
        if (m.size != 3 || (m.bytes[0] & 0xF0) != 0xB0) return;
        Channel& c = channels_[m.bytes[0] & 0x0F];
        const int value = m.bytes[2] & 0x7F;
        // The receiver keeps each of the four controllers as it was last
        // given, and the pair given last says which kind is selected.
        switch (m.bytes[1]) {
            case 99: c.nrpn[0] = value; c.registered = false; break;
            case 98: c.nrpn[1] = value; c.registered = false; break;
            case 101: c.rpn[0] = value; c.registered = true; break;
            case 100: c.rpn[1] = value; c.registered = true; break;
            default: break;
        }
    }

    // The selections as the receivers that heard all have them: for each
    // channel with one, its MSB then its LSB, to `emit` (false: no room;
    // the rest is not given).
    template <typename Emit>
    void replay(Emit emit) const {
        for (int channel = 0; channel < 16; ++channel) {
            const Channel& c = channels_[channel];
            const int* pair = c.registered ? c.rpn : c.nrpn;
            if (pair[0] < 0 || pair[1] < 0) continue;
            const int first = c.registered ? 101 : 99;
            if (!emit(controlChange(channel, first, pair[0])) || !emit(controlChange(channel, first - 1, pair[1])))
                return;
        }
    }

private:
    struct Channel {
        int nrpn[2] = {-1, -1};  // CC 99, 98 as last passed on; -1: never
        int rpn[2] = {-1, -1};   // CC 101, 100
        bool registered = false;
    };
    Channel channels_[16];
};

}  // namespace midi
