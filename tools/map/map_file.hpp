// Reads a map file (TOML) into a mapping. Everything a file can get wrong
// is an error that says where: FILE:LINE:COLUMN: what is wrong, naming an
// unknown key or source and, where one is close, the name meant. A typo
// never passes silently.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "map/mapping.hpp"

namespace map {

// A map file may be this large; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// What one map may ask of the forwarding thread for each bundle, which
// runs every rule and sends every datagram of it before the next bundle.
constexpr std::size_t kMaxOutputs = 16;
constexpr std::size_t kMaxDestinationsPerOutput = 16;
constexpr std::size_t kMaxRules = 1024;             // in the whole file
constexpr std::size_t kMaxDatagramsPerBundle = 128;  // over all outputs and destinations
constexpr std::size_t kMaxDatagramBytes = 65507;     // what one UDP datagram over IPv4 carries
constexpr std::size_t kMaxAddressLength = 255;
constexpr std::size_t kMaxRuleName = 63;  // a rule's `name`

// `text` is the file's content; `file` names it in messages. On failure,
// null, and `error` is the one line to show (without a newline).
std::unique_ptr<Mapping> readMap(std::string_view text, const std::string& file, std::string& error);

// The name among `candidates` that `word` was probably meant to be, or
// empty when none is close.
std::string closestName(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace map
