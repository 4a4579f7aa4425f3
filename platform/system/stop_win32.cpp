#include "windows_api.hpp"

#include <atomic>

#include "stop.hpp"

namespace platform {
namespace {

std::atomic<bool> g_stop{false};
HANDLE g_event = nullptr;
HANDLE g_completed = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
    requestStop();
    // Closing the console, logging off and shutting down end the process
    // once this returns: wait until the program is done with its files.
    if ((type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) &&
        g_completed != nullptr)
        ::WaitForSingleObject(g_completed, 4000);
    return TRUE;
}

}  // namespace

void catchStopSignals() {
    if (g_event == nullptr) g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_completed == nullptr) g_completed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return g_stop.load(std::memory_order_relaxed); }

void requestStop() {
    g_stop.store(true, std::memory_order_relaxed);
    if (g_event != nullptr) ::SetEvent(g_event);
}

void* stopEvent() { return g_event; }

void stopCompleted() {
    if (g_completed != nullptr) ::SetEvent(g_completed);
}

StopSignalsBlocked::StopSignalsBlocked() : saved_{} {}
StopSignalsBlocked::~StopSignalsBlocked() = default;

}  // namespace platform
