// One bundle of the bridge's stream as the companions hold it: a datagram
// either is the bundle of 52 messages, with the stream's addresses, order
// and types, or it is something else that they pass on untouched or count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/contract.hpp"

namespace tap {

using trackosc::kValues;

// One cycle's values, as sent.
struct Sample {
    std::uint32_t bits[kValues];  // float32 bits or int32 value, per tag
    bool isInt[kValues];
};

// True when `data` is the bridge's bundle: its size, well formed, the 52
// addresses in order, each with one argument of its row's type. Anything
// else, however close, is false.
bool decodeSample(const unsigned char* data, std::size_t size, Sample& out);

// Value `k` as a float, for display: integer rows converted. (Returned in
// an x87 register on 32-bit x86, where a signalling NaN loses its payload:
// what is sent goes through pushAsFloat instead.)
float valueAsFloat(const Sample& sample, std::size_t k);

}  // namespace tap
