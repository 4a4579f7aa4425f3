/*
 * Does the same work through the wide-character calls: paths arrive as UTF-8 and are converted on
 * entry, and the folder is converted back on return. Only the last level of the folder is created.
 */
#include "windows_api.hpp"

#include <cwchar>

#include "state.hpp"
#include "utf16_win32.hpp"

namespace platform {
namespace {

// Reads the calling thread's last error, so it has to run before any clean-up call that could
// change it.
std::string failure(const std::string& what) { return what + ": Windows error " + std::to_string(::GetLastError()); }

}  // namespace

std::string stateFolder(std::string& error) {
    wchar_t base[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", base, 32768);
    // On success the count leaves out the terminator; a buffer too small gives the size needed
    // instead, and 0 means that nothing was read.
    if (n == 0 || n >= 32768) {
        error = "no folder for the tap's state: LOCALAPPDATA is not set";
        return std::string();
    }
    std::wstring folder(base, n);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    folder += L"\\trackosc";
    return utf8FromUtf16(folder);
}

bool makeStateFolder(const std::string& folder, std::string& error) {
    // %LOCALAPPDATA% itself exists on every Windows that sets it.
    const std::wstring name = utf16FromUtf8(folder);
    if (name.empty() || (!::CreateDirectoryW(name.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)) {
        error = failure(folder);
        return false;
    }
    return true;
}

bool replaceFileWith(const std::string& utf8Path, const std::string& content, std::string& error) {
    const std::wstring name = utf16FromUtf8(utf8Path);
    const std::wstring temporary = name + L".new";
    // Without this check an empty name would leave ".new" as the file to create, in the current
    // folder.
    if (name.empty()) {
        error = "not a UTF-8 file name";
        return false;
    }
    HANDLE h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = failure(utf8Path + ".new");
        return false;
    }
    DWORD written = 0;
    // Empty content needs no write, as CREATE_ALWAYS has already left the file empty; a short
    // write counts as a failure.
    const bool ok = content.empty() || (::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written,
                                                    nullptr) &&
                                        written == content.size());
    const bool flushed = ok && ::FlushFileBuffers(h);
    ::CloseHandle(h);
    // The move has to follow CloseHandle: the file was opened with no sharing, so an open handle
    // would block its renaming.
    if (!flushed || !::MoveFileExW(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = failure(utf8Path);
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace platform
