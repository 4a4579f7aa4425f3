#include "windows_api.hpp"
#include <shellapi.h>

#include "arguments.hpp"

namespace platform {
namespace {

std::string utf8(const wchar_t* wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, &out[0], n, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr && count == argc) {
        for (int i = 0; i < count; ++i) strings_.push_back(utf8(wide[i]));
    } else {
        // The wide command line does not match what main was given: keep
        // main's.
        for (int i = 0; i < argc; ++i) strings_.emplace_back(argv[i]);
    }
    if (wide != nullptr) ::LocalFree(wide);
    for (std::string& s : strings_) pointers_.push_back(&s[0]);
    pointers_.push_back(nullptr);
}

}  // namespace platform
