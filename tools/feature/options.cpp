/*
 * Puts the program's name before the reason, prints it and hands back kExitUsage.
 */
#include "feature/options.hpp"

#include <cstdio>

#include "common/exit_codes.hpp"

namespace tap {

int usage(const std::string& text) {
    std::fprintf(stderr, "trackosc-tap: %s\n", text.c_str());
    return common::kExitUsage;
}

}  // namespace tap
