// The tap's words on stderr, as every part of it says them: the console's
// thread takes them during the run (tap/console.hpp), a feature is handed
// them as a Say.
#pragma once

#include <functional>
#include <string>

namespace tap {

// One line of the tap's own, for stderr: "trackosc-tap: TEXT" and its newline.
inline std::string line(const std::string& text) { return "trackosc-tap: " + text + "\n"; }

// Where a feature's lines go, each with its newline.
using Say = std::function<void(const std::string& line)>;

// Writes directly, for what is said before the console's thread starts.
void sayNow(const std::string& line);

}  // namespace tap
