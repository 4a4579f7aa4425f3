#include "windows_api.hpp"
#include <shellapi.h>

#include "arguments.hpp"
#include "utf16_win32.hpp"

namespace platform {

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr && count == argc) {
        for (int i = 0; i < count; ++i) strings_.push_back(utf8FromUtf16(wide[i]));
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
