// MMCSS's "Pro Audio" task: the class the system's own audio engine puts
// its low-latency threads in. avrt.dll is looked up, not linked, so that
// the program starts where the service is missing and says so instead.
#include "realtime.hpp"
#include "windows_api.hpp"

namespace platform {
namespace {

using Enter = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
using Leave = BOOL(WINAPI*)(HANDLE);

template <typename F>
F lookUp(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool g_wanted = true;

}  // namespace

void setRealtimeWanted(bool wanted) { g_wanted = wanted; }

bool realtimeWanted() { return g_wanted; }

RealtimeThread::RealtimeThread(bool wanted) {
    if (!wanted) {
        text_ = givenUpText_ = "normal priority: --no-realtime";
        return;
    }
    HMODULE avrt = LoadLibraryW(L"avrt.dll");
    const Enter enter = avrt ? lookUp<Enter>(avrt, "AvSetMmThreadCharacteristicsW") : nullptr;
    if (enter == nullptr) {
        text_ = givenUpText_ = "normal priority: this system has no multimedia class scheduler (avrt.dll)";
        return;
    }
    DWORD task = 0;
    handle_ = enter(L"Pro Audio", &task);
    if (handle_ == nullptr) {
        text_ = givenUpText_ = "normal priority: MMCSS refused the Pro Audio task (error " +
                               std::to_string(GetLastError()) + "); the Multimedia Class Scheduler service grants it";
        return;
    }
    granted_ = true;
    text_ = "real-time, MMCSS task Pro Audio";
    givenUpText_ = text_;
}

RealtimeThread::~RealtimeThread() {
    if (handle_ == nullptr) return;
    HMODULE avrt = GetModuleHandleW(L"avrt.dll");
    const Leave leave = avrt ? lookUp<Leave>(avrt, "AvRevertMmThreadCharacteristics") : nullptr;
    if (leave != nullptr) leave(handle_);
}

bool RealtimeThread::granted() const { return granted_; }

}  // namespace platform
