// Windows: an auto-reset event.
#include <string>

#include "wakeup.hpp"
#include "windows_api.hpp"

namespace platform {

Wakeup::Wakeup() : handle_(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, FALSE, FALSE, nullptr))) {
    if (handle_ == 0) failure_ = static_cast<int>(GetLastError());
}

Wakeup::~Wakeup() {
    if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool Wakeup::ready(std::string& error) const {
    if (handle_ != 0) return true;
    error = "CreateEvent: error " + std::to_string(failure_);
    return false;
}

void Wakeup::ring() {
    if (handle_ != 0) SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void Wakeup::wait(std::int64_t ns) {
    const DWORD ms = static_cast<DWORD>((ns + 999999) / 1000000);
    if (handle_ != 0)
        WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms);
    else
        Sleep(ms < 1 ? 0 : 1);
}

// A wait that is satisfied resets the event: taking is a wait that never waits.
void Wakeup::take() {
    if (handle_ != 0) WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0);
}

}  // namespace platform
