// Where each message's value comes from in the tracker's record. The
// addresses, their order and their types are the stream's (contract.hpp);
// this adds the record field or button bit behind each row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract.hpp"
#include "controller_sample.hpp"
#include "oscpkt.hpp"

namespace trackosc {

enum class ValueKind {
    float32,  // the record's float, bit for bit (tag f)
    byte,     // an unsigned byte, zero-extended (tag i)
    button,   // 1 if the row's bit is set in the button mask, else 0 (tag i)
};

struct MessageRow {
    std::string_view address[kControllers];  // controller 0 ("l"), controller 1 ("r")
    ValueKind kind;
    std::size_t offset;   // of the field in the record, for float32 and byte rows
    std::uint32_t mask;   // for button rows
};

extern const std::array<MessageRow, kRowsPerController> messageTable;

// Fetches the newest sample of `controller` (0 or 1) into the sample storage,
// pushes one argument into each of `messages[0..25]` (that controller's
// messages, in row order, each still without an argument) and adds them to
// the open bundle of `writer` in row order. Nothing is checked or reported.
void addControllerMessages(int controller, oscpkt::Message* messages, oscpkt::PacketWriter& writer);

}  // namespace trackosc
