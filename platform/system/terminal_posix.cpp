#include <unistd.h>

#include "terminal.hpp"

namespace platform {

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

bool enableTerminalSequences(std::FILE* stream) { return isTerminal(stream); }

}  // namespace platform
