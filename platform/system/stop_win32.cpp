#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "stop.hpp"

namespace platform {
namespace {

std::atomic<bool> g_stop{false};
HANDLE g_event = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    requestStop();
    // Handled: Windows would otherwise end the process before the
    // recording is complete.
    return TRUE;
}

}  // namespace

void catchStopSignals() {
    if (g_event == nullptr) g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return g_stop.load(std::memory_order_relaxed); }

void requestStop() {
    g_stop.store(true, std::memory_order_relaxed);
    if (g_event != nullptr) ::SetEvent(g_event);
}

void* stopEvent() { return g_event; }

}  // namespace platform
