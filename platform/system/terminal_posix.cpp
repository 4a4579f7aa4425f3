/*
 * Asks the descriptor behind the stream; a terminal here needs no mode switched on, so being one
 * is enough.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "terminal.hpp"

namespace platform {

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

bool enableTerminalSequences(std::FILE* stream) { return isTerminal(stream); }

int terminalColumns(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace platform
