// MIDI channel messages as they go on the wire: a status byte (the kind in
// the high nibble, the channel 0-15 in the low one) and up to two data
// bytes of 7 bits. Channels are 1-16 where a person writes them and 0-15
// here; the callers convert once, when a rule is read.
#pragma once

#include <cstdint>

namespace midi {

struct Message {
    std::uint8_t bytes[3] = {0, 0, 0};
    std::uint8_t size = 0;
};

inline bool operator==(const Message& a, const Message& b) {
    if (a.size != b.size) return false;
    for (int i = 0; i < a.size; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    return true;
}

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kChannelPressure = 0xD0;
constexpr std::uint8_t kPitchBend = 0xE0;
constexpr int kAllNotesOff = 123;
constexpr int kPitchBendCentre = 8192;

// Every argument is taken modulo its field (channel 4 bits, data 7 bits),
// so a caller's mistake never turns into a stray status byte.
Message controlChange(int channel, int controller, int value);
// A 14-bit controller: the MSB on `controller` (0-31), the LSB on
// controller + 32, in that order, since a receiver applies the LSB to the
// MSB it last had.
void controlChange14(int channel, int controller, int value, Message& msb, Message& lsb);
// 0-16383, 8192 at rest; the LSB travels first.
Message pitchBend(int channel, int value);
Message noteOn(int channel, int note, int velocity);
Message noteOff(int channel, int note);
Message channelPressure(int channel, int value);

// What a message does to a note: on (note-on with a velocity), off
// (note-off, or note-on with velocity 0, as running status senders use),
// or nothing.
enum class NoteEffect { none, on, off };
NoteEffect noteEffect(const Message& m);
inline int channelOf(const Message& m) { return m.bytes[0] & 0x0F; }

}  // namespace midi
