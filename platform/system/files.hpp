// Files named in UTF-8 on every platform, and a file written with plain
// system calls, so that a writer knows to the byte what reached it and can
// cut a file back after a failed write. files_posix.cpp and
// files_win32.cpp implement it (on Windows the names go to the system as
// UTF-16, whatever the ANSI code page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Opens `utf8Path` for reading in binary mode; null (and `error` says
// why) when it cannot be opened.
std::FILE* openForReading(const std::string& utf8Path, std::string& error);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    enum class Created { ok, exists, failed };
    // Creates `utf8Path`, refusing an existing file unless `overwrite`.
    Created create(const std::string& utf8Path, bool overwrite, std::string& error);
    // Writes all of `data`, on through short writes. Returns how many
    // bytes reached the file: `size`, or fewer with `error` set.
    std::size_t write(const unsigned char* data, std::size_t size, std::string& error);
    // Cuts the file to its first `size` bytes (a pipe or a device: nothing
    // to cut).
    bool truncate(std::uint64_t size, std::string& error);
    bool close();
    bool isOpen() const { return handle_ != kClosed; }

private:
    static constexpr std::intptr_t kClosed = -1;  // no descriptor; INVALID_HANDLE_VALUE
    std::intptr_t handle_ = kClosed;
};

}  // namespace platform
