// The shapes a destination can ask for, each built from one bundle of the
// stream:
//   raw        the datagram byte for byte (any datagram, not only bundles)
//   float      the same 52-message bundle, every int32 argument as float32
//   hands      one bundle of two messages, /l and /r, each with that
//              controller's 26 values as float32 in row order
//   wekinator  one message /wek/inputs with the 52 values as float32
// Float rows keep their bits in every shape, NaN payloads included.
#pragma once

#include <optional>
#include <string_view>

#include "feature/sample.hpp"
#include "osc/oscpkt.hpp"

namespace tap {

enum class Shape { raw, floats, hands, wekinator };
constexpr int kShapes = 4;

std::optional<Shape> shapeNamed(std::string_view name);
const char* shapeName(Shape shape);

// Writes `sample` in `shape` (not raw) into the empty `writer`.
void writeShape(Shape shape, const Sample& sample, oscpkt::PacketWriter& writer);

// Pushes value `k` as a float32 argument; float rows bit for bit.
void pushAsFloat(oscpkt::Message& message, const Sample& sample, std::size_t k);

}  // namespace tap
