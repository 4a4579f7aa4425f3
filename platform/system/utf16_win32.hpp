// Windows' wide-character calls take UTF-16; the tree's text is UTF-8.
// Text that is not UTF-8, or does not convert, comes back empty.
#pragma once

#include <string>

namespace platform {

std::wstring utf16FromUtf8(const std::string& utf8);
std::string utf8FromUtf16(const std::wstring& utf16);

}  // namespace platform
