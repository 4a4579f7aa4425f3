#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

bool replaceFile(const std::string& utf8Path, std::string_view content, std::string& error) {
    // Through a symbolic link to the file it names: renaming over the link
    // would put a plain file in its place.
    std::string target = utf8Path;
    if (char* real = ::realpath(utf8Path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // Hidden, beside the file: the same file system, so the rename is one
    // step, and no watcher of the folder takes it for a map.
    std::string temp = folder + "." + target.substr(folder.size()) + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    auto failed = [&](int code) {
        error = std::strerror(code);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    // The owner too (root tuning a performer's file keeps it theirs).
    if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not this process's to give: the file is its writer's, as after
        // an editor's save.
    }
    if (::fchmod(fd, existed ? (old.st_mode & 07777) : 0644) != 0) return failed(errno);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return failed(errno);
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder's own flush.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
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
