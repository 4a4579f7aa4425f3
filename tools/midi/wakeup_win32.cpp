// Windows: an auto-reset event.
#include <windows.h>

#include "midi/wakeup.hpp"

namespace midi {

// A failed creation gives null, stored as 0, which the other methods test for.
Wakeup::Wakeup() : handle_(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, FALSE, FALSE, nullptr))) {}

Wakeup::~Wakeup() {
    if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void Wakeup::ring() {
    if (handle_ != 0) SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void Wakeup::wait(std::int64_t ns) {
    // Rounded up, so 200000 ns waits 1 ms rather than none.
    const DWORD ms = static_cast<DWORD>((ns + 999999) / 1000000);
    if (handle_ != 0)
        WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms);
    else
        Sleep(ms < 1 ? 0 : 1);
}

}  // namespace midi
