#include <cstring>

#include "key_input.hpp"
#include "windows_api.hpp"

namespace platform {

bool KeyInput::open() {
    static_assert(sizeof saved_ >= sizeof(DWORD), "room for the console's mode");
    if (open_) return true;
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD before = 0;
    // Only a console has a mode: a pipe or a file gives no keys.
    if (in == INVALID_HANDLE_VALUE || in == nullptr || ::GetConsoleMode(in, &before) == 0) return false;
    // Keys one by one and unechoed; Ctrl-C stays the console's stop.
    const DWORD raw = (before & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT;
    if (::SetConsoleMode(in, raw) == 0) return false;
    std::memcpy(saved_, &before, sizeof before);
    open_ = true;
    return true;
}

int KeyInput::next(std::int64_t timeoutNs) {
    if (!open_) return -1;
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    const DWORD ms = static_cast<DWORD>(timeoutNs / 1000000);
    if (::WaitForSingleObject(in, ms) != WAIT_OBJECT_0) return -1;
    INPUT_RECORD record;
    DWORD count = 0;
    // Mouse, focus and key-up events wake the wait too: they are read and
    // passed over.
    if (::ReadConsoleInputA(in, &record, 1, &count) == 0 || count != 1) return -1;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return -1;
    const unsigned char byte = static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
    return byte == 0 ? -1 : byte;
}

void KeyInput::close() {
    if (!open_) return;
    DWORD before = 0;
    std::memcpy(&before, saved_, sizeof before);
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), before);
    open_ = false;
}

}  // namespace platform
