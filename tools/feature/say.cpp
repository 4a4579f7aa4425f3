/*
 * Writes the line as it comes, newline included, and flushes it.
 */
#include "feature/say.hpp"

#include <cstdio>

namespace tap {

void sayNow(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tap
