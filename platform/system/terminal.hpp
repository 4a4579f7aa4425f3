// The console the programs may draw on. terminal_posix.cpp and
// terminal_win32.cpp implement it.
#pragma once

#include <cstdio>

namespace platform {

bool isTerminal(std::FILE* stream);

// Readies `stream` for VT sequences (cursor moves, clearing, colours) and
// says whether it takes them: a terminal does, a file or pipe does not. On
// Windows each console stream needs its own switch to VT mode.
bool enableTerminalSequences(std::FILE* stream);

// How many columns the terminal on `stream` has; 0 when it is none or
// does not say.
int terminalColumns(std::FILE* stream);

}  // namespace platform
