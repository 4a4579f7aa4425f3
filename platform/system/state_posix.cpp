/*
 * Finds the state folder from the environment, creates it with its missing parents, and replaces a
 * small file by way of a temporary one beside it. A failure comes back as false or an empty string
 * with the reason in `error`, which success leaves untouched. The folder has to exist before
 * replaceFileWith runs, since that creates only the file.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state.hpp"

namespace platform {
namespace {

bool makeFolders(const std::string& path, std::string& error) {
    // Each missing parent in turn, as mkdir -p does.
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        // "/home/a/b" gives "/home", "/home/a", then the whole path once `slash` is npos.
        // Searching from 1 skips the root's slash, which would give an empty part.
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = part + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

std::string stateFolder(std::string& error) {
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    // The XDG rule: a relative path there is to be ignored.
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            // Without a usable HOME, the user's entry in the password database names the home
            // folder.
            const passwd* pw = ::getpwuid(::getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') {
            error = "no folder for the tap's state: neither XDG_STATE_HOME nor HOME is set";
            return std::string();
        }
        base = std::string(home) + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/trackosc";
}

bool makeStateFolder(const std::string& folder, std::string& error) { return makeFolders(folder, error); }

bool replaceFileWith(const std::string& utf8Path, const std::string& content, std::string& error) {
    const std::string temporary = utf8Path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        // write may take fewer bytes than asked, so the next round goes on from where it stopped.
        done += static_cast<std::size_t>(n);
    }
    // On the disk before it takes the name, so the name never leads to a
    // file cut short by a power loss.
    const bool synced = ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when fsync
    // failed; rename runs only if both succeeded.
    if (::close(fd) != 0 || !synced || ::rename(temporary.c_str(), utf8Path.c_str()) != 0) {
        error = utf8Path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace platform
