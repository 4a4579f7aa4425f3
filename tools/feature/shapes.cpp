/*
 * Turns shape names into shapes and back, and rebuilds a decoded sample as the OSC packet a shape
 * asks for. writeShape chooses the grouping and the addresses. The values go through pushAsFloat
 * in each shape it builds, so those shapes never differ in their numbers.
 */
#include "feature/shapes.hpp"

#include <cstring>

namespace tap {

// Matches exactly, case included: "Float" gives nullopt. A new shape needs its word both here and
// in shapeName.
std::optional<Shape> shapeNamed(std::string_view name) {
    if (name == "raw") return Shape::raw;
    if (name == "float") return Shape::floats;
    if (name == "hands") return Shape::hands;
    if (name == "wekinator") return Shape::wekinator;
    return std::nullopt;
}

const char* shapeName(Shape shape) {
    switch (shape) {
        case Shape::raw: return "raw";
        case Shape::floats: return "float";
        case Shape::hands: return "hands";
        case Shape::wekinator: return "wekinator";
    }
    // Reached only by a value outside the enum.
    return "?";
}

void pushAsFloat(oscpkt::Message& message, const Sample& sample, std::size_t k) {
    // The float comes from memory straight into the writer, never as a
    // function's result: see valueAsFloat.
    float value;
    if (sample.isInt[k]) {
        // A float has 24 bits of precision, so large integers round: 16777217 goes out as
        // 16777216.
        value = static_cast<float>(static_cast<std::int32_t>(sample.bits[k]));
    } else {
        std::memcpy(&value, &sample.bits[k], sizeof value);
    }
    message.pushFloat(value);
}

void writeShape(Shape shape, const Sample& sample, oscpkt::PacketWriter& writer) {
    const oscpkt::TimeTag now = oscpkt::TimeTag::immediate();
    switch (shape) {
        case Shape::raw:
            // The writer stays empty, since a sample no longer has the datagram's own bytes.
            break;
        case Shape::floats:
            writer.startBundle(now);
            for (std::size_t k = 0; k < kValues; ++k) {
                oscpkt::Message m(trackosc::addressOf(k), now);
                pushAsFloat(m, sample, k);
                writer.addMessage(m);
            }
            break;
        case Shape::hands: {
            writer.startBundle(now);
            for (int c = 0; c < trackosc::kControllers; ++c) {
                oscpkt::Message m(trackosc::kHandPrefix[c], now);
                for (std::size_t row = 0; row < trackosc::kRowsPerController; ++row)
                    pushAsFloat(m, sample, trackosc::valueIndex(c, row));
                writer.addMessage(m);
            }
            break;
        }
        case Shape::wekinator: {
            // No bundle is started here: the packet is this single message with kValues arguments.
            oscpkt::Message m("/wek/inputs", now);
            for (std::size_t k = 0; k < kValues; ++k) pushAsFloat(m, sample, k);
            writer.addMessage(m);
            break;
        }
    }
}

}  // namespace tap
