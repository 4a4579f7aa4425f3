// The companions' exit statuses, the same for every program.
#pragma once

namespace common {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // something went wrong while running
constexpr int kExitUsage = 2;    // bad arguments, unusable destination or file

}  // namespace common
