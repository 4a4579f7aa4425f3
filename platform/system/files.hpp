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
#include <string_view>

namespace platform {

// Opens `utf8Path` for reading in binary mode; null (and `error` says
// why) when it cannot be opened.
std::FILE* openForReading(const std::string& utf8Path, std::string& error);

// What tells one version of a file from the next without reading it:
// which file the name leads to (an editor that saves by renaming a new file
// over the old one changes it), its size and when it was last written.
struct FileStamp {
    bool exists = false;
    std::uint64_t identity = 0, size = 0, written = 0;
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && identity == o.identity && size == o.size && written == o.written;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
FileStamp fileStamp(const std::string& utf8Path);

// Replaces the content of `utf8Path` in one step: `content` goes to a new
// file in the same folder, is flushed to the disk, and that file is then
// renamed over the old one. A reader, or a crash, sees the old content or
// the new, never a part of either. The file keeps its permissions, and a
// symbolic link keeps pointing at it (POSIX). False, and `error` says why,
// when the old file is left as it was.
bool replaceFile(const std::string& utf8Path, std::string_view content, std::string& error);

// Whether a person has said "do not touch" to a file the desk would write:
// no write permission left on the file (its mode bits, which root too is
// held to here, or, for another user, the file not being theirs to write)
// or on its folder; on Windows the file's read-only attribute.
enum class Writable { yes, fileReadOnly, folderReadOnly };
Writable writable(const std::string& utf8Path);

// The pieces of a replace that can be undone, for a writer that must not
// lose an editor's save made in the same moment (map/maps.cpp).
//
// A new file beside `utf8Path` (through a symbolic link, beside the file
// it names) holding `content`, flushed to the disk, with the old file's
// permissions; its name in `temp`, and the name the swap must use in
// `target`.
bool writeBeside(const std::string& utf8Path, std::string_view content, std::string& target, std::string& temp,
                 std::string& error);
// Puts the file `from` at `target` in one step, and keeps the file that was
// there in `kept`: POSIX exchanges the two names, so `kept` is `from`;
// Windows moves it to a new name beside it. `blind` when the file system
// cannot keep it (no exchange there: the old file is gone), `missing` when
// nothing was at `target` (then nothing moved).
enum class Swapped { kept, blind, missing, failed };
Swapped swapIn(const std::string& target, const std::string& from, std::string& kept, std::string& error);
bool removeFile(const std::string& utf8Path);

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
