#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Through a symbolic link to the file it names: renaming over the link
// would put a plain file in its place.
std::string resolved(const std::string& utf8Path) {
    std::string target = utf8Path;
    if (char* real = ::realpath(utf8Path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    return target;
}

// The rename itself reaches the disk with the folder's own flush.
void flushFolder(const std::string& folder) {
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Write permission by the mode bits, as a person set them: root passes
// access() whatever they say, and a file no one may write is one its owner
// asked to be left alone.
bool lockedByMode(const struct stat& st) { return (st.st_mode & 0222) == 0; }

bool deniedToUs(const std::string& path, int mode) {
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0 &&
           (errno == EACCES || errno == EPERM || errno == EROFS);
}

}  // namespace

Writable writable(const std::string& utf8Path) {
    const std::string target = resolved(utf8Path);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && (lockedByMode(st) || deniedToUs(target, W_OK))) return Writable::fileReadOnly;
    const std::string folder = folderOf(target);
    const std::string dir = folder.empty() ? "." : folder;
    if (::stat(dir.c_str(), &st) == 0 && (lockedByMode(st) || deniedToUs(dir, W_OK | X_OK)))
        return Writable::folderReadOnly;
    return Writable::yes;
}

bool writeBeside(const std::string& utf8Path, std::string_view content, std::string& target, std::string& temp,
                 std::string& error) {
    target = resolved(utf8Path);
    const std::string folder = folderOf(target);
    // Hidden, beside the file: the same file system, so the rename is one
    // step, and no watcher of the folder takes it for a map.
    temp = folder + "." + target.substr(folder.size()) + ".XXXXXX";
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
    return true;
}

Swapped swapIn(const std::string& target, const std::string& from, std::string& kept, std::string& error) {
#if defined(SYS_renameat2)
    // The system call itself: a C library older than its wrapper still
    // runs on a kernel that has it.
    constexpr unsigned kExchange = 1u << 1;  // RENAME_EXCHANGE
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), kExchange) == 0) {
        kept = from;
        flushFolder(folderOf(target));
        return Swapped::kept;
    }
    if (errno == ENOENT) {
        error = std::strerror(errno);
        return ::access(from.c_str(), F_OK) == 0 ? Swapped::missing : Swapped::failed;
    }
    // A file system (or a kernel) without the exchange: a plain rename,
    // after the writer's last look at the old bytes.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        error = std::strerror(errno);
        return Swapped::failed;
    }
#endif
    if (::rename(from.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        return Swapped::failed;
    }
    kept.clear();
    flushFolder(folderOf(target));
    return Swapped::blind;
}

bool removeFile(const std::string& utf8Path) { return ::unlink(utf8Path.c_str()) == 0; }

bool replaceFile(const std::string& utf8Path, std::string_view content, std::string& error) {
    std::string target, temp;
    if (!writeBeside(utf8Path, content, target, temp, error)) return false;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    flushFolder(folderOf(target));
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
