#include "windows_api.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "files.hpp"
#include "utf16_win32.hpp"

namespace platform {
namespace {

std::string systemMessage(DWORD code) {
    char text[256] = {0};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                     text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(code) : out;
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::FILE* openForReading(const std::string& utf8Path, std::string& error) {
    const std::wstring name = utf16FromUtf8(utf8Path);
    // Windows refuses to open a folder as "Permission denied": say what it is.
    const DWORD attributes = name.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "is a directory";
        return nullptr;
    }
    std::FILE* f = name.empty() ? nullptr : ::_wfopen(name.c_str(), L"rb");
    if (f == nullptr) error = name.empty() ? "not a UTF-8 file name" : std::strerror(errno);
    return f;
}

FileStamp fileStamp(const std::string& utf8Path) {
    FileStamp stamp;
    const std::wstring name = utf16FromUtf8(utf8Path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (name.empty() || !::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return stamp;
    stamp.exists = true;
    // No file number without opening the file; a file renamed over another
    // brings its own write time, and file-name tunnelling can hand it the
    // old one's creation time, so the write time is what tells.
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.written = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
    return stamp;
}

namespace {

// Beside the file, so that the move is a rename on one volume.
std::wstring besideName(const std::wstring& name) {
    static std::atomic<unsigned> serial{0};
    return name + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(serial.fetch_add(1)) +
           L".tmp";
}

// A reader that has the old file open for a moment (without sharing its
// deletion) makes a move fail with a sharing error: tried again for up to
// half a second before giving up.
template <typename Move>
DWORD retried(Move move) {
    for (int attempt = 0;; ++attempt) {
        if (move()) return ERROR_SUCCESS;
        const DWORD code = ::GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 25) return code;
        ::Sleep(20);
    }
}

}  // namespace

Writable writable(const std::string& utf8Path) {
    const std::wstring name = utf16FromUtf8(utf8Path);
    const DWORD attributes = name.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(name.c_str());
    // A folder's read-only attribute asks nothing of its files on Windows
    // (Explorer uses it for a folder's own settings): only the file's.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return Writable::fileReadOnly;
    return Writable::yes;
}

bool writeBeside(const std::string& utf8Path, std::string_view content, std::string& target, std::string& temp,
                 std::string& error) {
    const std::wstring name = utf16FromUtf8(utf8Path);
    if (name.empty()) {
        error = "not a UTF-8 file name";
        return false;
    }
    target = utf8Path;
    const std::wstring wideTemp = besideName(name);
    const HANDLE h =
        ::CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = systemMessage(::GetLastError());
        return false;
    }
    bool ok = true;
    for (std::size_t done = 0; ok && done < content.size();) {
        const std::size_t left = content.size() - done;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, content.data() + done, chunk, &n, nullptr)) {
            ok = false;
            error = systemMessage(::GetLastError());
        } else if (n == 0) {
            ok = false;
            error = systemMessage(ERROR_DISK_FULL);
        }
        done += n;
    }
    if (ok && !::FlushFileBuffers(h)) {
        ok = false;
        error = systemMessage(::GetLastError());
    }
    ::CloseHandle(h);
    if (!ok) {
        ::DeleteFileW(wideTemp.c_str());
        return false;
    }
    temp = utf8FromUtf16(wideTemp);
    return true;
}

Swapped swapIn(const std::string& target, const std::string& from, std::string& kept, std::string& error) {
    const std::wstring name = utf16FromUtf8(target), source = utf16FromUtf8(from);
    if (name.empty() || source.empty()) {
        error = "not a UTF-8 file name";
        return Swapped::failed;
    }
    // ReplaceFileW moves the old file to the backup's name and the new one
    // to its place: what Windows offers nearest an exchange.
    const std::wstring backup = besideName(name);
    const DWORD code = retried([&] {
        return ::ReplaceFileW(name.c_str(), source.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                              nullptr) != 0;
    });
    if (code == ERROR_SUCCESS) {
        kept = utf8FromUtf16(backup);
        return Swapped::kept;
    }
    error = systemMessage(code);
    return code == ERROR_FILE_NOT_FOUND ? Swapped::missing : Swapped::failed;
}

bool removeFile(const std::string& utf8Path) {
    const std::wstring name = utf16FromUtf8(utf8Path);
    return !name.empty() && ::DeleteFileW(name.c_str()) != 0;
}

bool replaceFile(const std::string& utf8Path, std::string_view content, std::string& error) {
    std::string target, temp;
    if (!writeBeside(utf8Path, content, target, temp, error)) return false;
    const std::wstring name = utf16FromUtf8(target), wideTemp = utf16FromUtf8(temp);
    const DWORD code = retried([&] {
        return ::MoveFileExW(wideTemp.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (code == ERROR_SUCCESS) return true;
    error = systemMessage(code);
    ::DeleteFileW(wideTemp.c_str());
    return false;
}

OutputFile::Created OutputFile::create(const std::string& utf8Path, bool overwrite, std::string& error) {
    close();
    const std::wstring name = utf16FromUtf8(utf8Path);
    if (name.empty()) {
        error = "not a UTF-8 file name";
        return Created::failed;
    }
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   overwrite ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        error = systemMessage(code);
        return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? Created::exists : Created::failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return Created::ok;
}

std::size_t OutputFile::write(const unsigned char* data, std::size_t size, std::string& error) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t left = size - done;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(handleOf(handle_), data + done, chunk, &n, nullptr)) {
            error = systemMessage(::GetLastError());
            break;
        }
        if (n == 0) {
            error = systemMessage(ERROR_DISK_FULL);
            break;
        }
        done += n;
    }
    return done;
}

bool OutputFile::truncate(std::uint64_t size, std::string& error) {
    // A pipe or a device keeps what it took; only a file has an end to cut.
    if (::GetFileType(handleOf(handle_)) != FILE_TYPE_DISK) return true;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(handleOf(handle_), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(handleOf(handle_))) {
        error = systemMessage(::GetLastError());
        return false;
    }
    return true;
}

bool OutputFile::close() {
    if (handle_ == kClosed) return true;
    const bool ok = ::CloseHandle(handleOf(handle_)) != 0;
    handle_ = kClosed;
    return ok;
}

}  // namespace platform
