/*
 * Converts each way in two calls, the first with no output buffer to learn the length, the second
 * to fill a string of that size. Empty text returns early because the Windows calls treat a length
 * of 0 as an error.
 */
#include "utf16_win32.hpp"

#include "windows_api.hpp"

namespace platform {

std::wstring utf16FromUtf8(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    // The length is passed explicitly, so `n` counts no terminator: "é", two bytes, gives 1.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::string utf8FromUtf16(const std::wstring& utf16) {
    if (utf16.empty()) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), &out[0], n, nullptr, nullptr);
    return out;
}

}  // namespace platform
