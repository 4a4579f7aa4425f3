#include "message_table.hpp"

#include <cstring>

namespace trackosc {
namespace {

// The one record both controllers are fetched into, for the whole run.
// Zero-initialised once and never cleared: a field the tracker does not write
// keeps the previous fetch's value, and before the first write it is 0, so no
// stray bytes of this process ever reach the network.
//
// The record's size is the SDK's, not ours: a vendor library whose record
// is larger than the fields read here writes all of it. The storage leaves
// that much room (see kSampleStorageBytes) so such a write lands in it.
alignas(ControllerSample) unsigned char g_sample[kSampleStorageBytes] = {};

}  // namespace

void addControllerMessages(int controller, oscpkt::Message* messages, oscpkt::PacketWriter& writer) {
    sixenseGetNewestData(controller, reinterpret_cast<ControllerSample*>(g_sample));

    // Read through the record's bytes: the fields are fixed by offset, and
    // memcpy keeps every float's bit pattern, NaN payloads included.
    const unsigned char* record = g_sample;
    std::uint32_t buttons;
    std::memcpy(&buttons, record + offsetof(ControllerSample, buttons), sizeof buttons);

    for (std::size_t row = 0; row < kRowsPerController; ++row) {
        const MessageRow& r = messageTable[row];
        switch (r.kind) {
            case ValueKind::float32: {
                float value;
                std::memcpy(&value, record + r.offset, sizeof value);
                messages[row].pushFloat(value);
                break;
            }
            case ValueKind::byte:
                messages[row].pushInt32(record[r.offset]);
                break;
            case ValueKind::button:
                messages[row].pushInt32((buttons & r.mask) != 0 ? 1 : 0);
                break;
        }
    }
    for (std::size_t row = 0; row < kRowsPerController; ++row) writer.addMessage(messages[row]);
}

}  // namespace trackosc
