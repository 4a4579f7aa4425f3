// The bridge's stream as the companion programs see it: a datagram either
// is the 1056-byte bundle of 52 messages, in the message table's order and
// types, or it is something else that they pass on untouched or count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message_table.hpp"

namespace tap {

constexpr std::size_t kValues = trackosc::kControllers * trackosc::kRowsPerController;  // 52
constexpr std::size_t kBundleBytes = 1056;
constexpr int kStreamPort = 7022;
constexpr std::int64_t kPeriodNs = 4000000;

// One cycle's values, as sent.
struct Sample {
    std::uint32_t bits[kValues];  // float32 bits or int32 value, per tag
    bool isInt[kValues];
};

// True when `data` is the bridge's bundle: 1056 bytes, well formed, the 52
// addresses of the table in order, each with one argument of the table's
// type. Anything else, however close, is false.
bool decodeSample(const unsigned char* data, std::size_t size, Sample& out);

// Value `k` as a float, for display: integer rows converted. (Returned in
// an x87 register on 32-bit x86, where a signalling NaN loses its payload:
// what is sent goes through pushAsFloat instead.)
float valueAsFloat(const Sample& sample, std::size_t k);

// The address of value `k` ("/l/p/x" ... "/r/2/2").
std::string_view addressOf(std::size_t k);

}  // namespace tap
