/*
 * Packs channel messages through one pair of masking helpers, and reads a message back as its
 * effect on a note, which the output uses to track what sounds.
 */
#include "midi/message.hpp"

namespace midi {
namespace {

Message make(std::uint8_t kind, int channel, int a) {
    Message m;
    // Unmasked, channel 16 would turn a note-off (0x80) into a note-on (0x90); masked, it becomes
    // channel 0.
    m.bytes[0] = static_cast<std::uint8_t>(kind | (channel & 0x0F));
    m.bytes[1] = static_cast<std::uint8_t>(a & 0x7F);
    m.size = 2;
    return m;
}

Message make(std::uint8_t kind, int channel, int a, int b) {
    Message m = make(kind, channel, a);
    m.bytes[2] = static_cast<std::uint8_t>(b & 0x7F);
    m.size = 3;
    return m;
}

}  // namespace

Message controlChange(int channel, int controller, int value) {
    return make(kControlChange, channel, controller, value);
}

void controlChange14(int channel, int controller, int value, Message& msb, Message& lsb) {
    // With controller 1 and value 1000, controller 1 carries 7 and controller 33 carries 104.
    msb = make(kControlChange, channel, controller, (value >> 7) & 0x7F);
    lsb = make(kControlChange, channel, (controller & 0x1F) + 32, value & 0x7F);
}

// At rest, 8192 gives data bytes 0 and 64.
Message pitchBend(int channel, int value) { return make(kPitchBend, channel, value & 0x7F, (value >> 7) & 0x7F); }

Message noteOn(int channel, int note, int velocity) { return make(kNoteOn, channel, note, velocity); }

Message noteOff(int channel, int note) { return make(kNoteOff, channel, note, 0); }

Message channelPressure(int channel, int value) { return make(kChannelPressure, channel, value); }

NoteEffect noteEffect(const Message& m) {
    if (m.size != 3) return NoteEffect::none;
    const std::uint8_t kind = m.bytes[0] & 0xF0;
    // Must precede the plain note-on test, which would count velocity 0 as a sounding note.
    if (kind == kNoteOff || (kind == kNoteOn && m.bytes[2] == 0)) return NoteEffect::off;
    if (kind == kNoteOn) return NoteEffect::on;
    return NoteEffect::none;
}

}  // namespace midi
