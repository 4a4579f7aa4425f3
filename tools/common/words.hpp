// Counts in words, as every line of the companions writes them.
#pragma once

#include <cstdint>
#include <string>

namespace common {

// "1 output", "2 outputs", "0 outputs"; `many` for a plural that is not
// the singular and an "s".
inline std::string counted(std::uint64_t n, const std::string& one, const std::string& many = "") {
    return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

}  // namespace common
