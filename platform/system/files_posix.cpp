#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.hpp"

namespace platform {

std::FILE* openForReading(const std::string& utf8Path, std::string& error) {
    std::FILE* f = std::fopen(utf8Path.c_str(), "rb");
    if (f == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    // A folder opens as a file here and fails only at its first read,
    // which would say no more than "could not be read".
    struct stat st;
    if (::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        error = "is a directory";
        return nullptr;
    }
    return f;
}

FileStamp fileStamp(const std::string& utf8Path) {
    FileStamp stamp;
    struct stat st;
    if (::stat(utf8Path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.identity = static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) << 40);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.written = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return stamp;
}

OutputFile::Created OutputFile::create(const std::string& utf8Path, bool overwrite, std::string& error) {
    close();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = ::open(utf8Path.c_str(), flags, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return errno == EEXIST ? Created::exists : Created::failed;
    }
    handle_ = fd;
    return Created::ok;
}

std::size_t OutputFile::write(const unsigned char* data, std::size_t size, std::string& error) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(static_cast<int>(handle_), data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing without an error is a full file
            // system as well (as write(2) reports it on some).
            error = n < 0 ? std::strerror(errno) : std::strerror(ENOSPC);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool OutputFile::truncate(std::uint64_t size, std::string& error) {
    // A pipe or a device keeps what it took; only a file has an end to cut.
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) == 0 && !S_ISREG(info.st_mode)) return true;
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool OutputFile::close() {
    if (handle_ == kClosed) return true;
    const bool ok = ::close(static_cast<int>(handle_)) == 0;
    handle_ = kClosed;
    return ok;
}

}  // namespace platform
