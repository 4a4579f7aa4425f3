/*
 * Works on the system handle behind the stream; the console calls fail on a file or pipe, which is
 * how those are told apart.
 */
#include <io.h>
#include "windows_api.hpp"

#include "terminal.hpp"

namespace platform {

bool isTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

bool enableTerminalSequences(std::FILE* stream) {
    const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &mode)) return false;
    // The other mode bits are kept, and a console already switched is left alone.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminalColumns(std::FILE* stream) {
    const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info)) return 0;
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
