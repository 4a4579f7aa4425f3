// SetThreadDescription came with Windows 10 1607: looked up, not linked, so
// the program still starts where it is missing (and under older Wine).
#include <string>

#include "thread_name.hpp"
#include "windows_api.hpp"

namespace platform {

void nameThisThread(const char* name) {
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    if (describe == nullptr) return;
    // The names are ASCII: widened byte by byte.
    std::wstring wide;
    for (const char* p = name; *p != '\0'; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    describe(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
