#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service_notices.hpp"

namespace platform {
namespace {

// A decimal count of microseconds, nothing else; 0 for anything that is not.
std::int64_t microseconds(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    std::int64_t us = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || us > (INT64_MAX / 1000 - 9) / 10) return 0;
        us = us * 10 + (*c - '0');
    }
    return us * 1000;
}

}  // namespace

ServiceNotices::ServiceNotices() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // A path, or an abstract name; anything else (another family's address)
    // is not ours to reach.
    if (length < 2 || length >= sizeof a.sun_path || (name[0] != '/' && name[0] != '@')) return;
    std::memcpy(a.sun_path, name, length);
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (name[0] == '@')
        a.sun_path[0] = '\0';  // the abstract name is the bytes after it, without a terminator
    else
        size += 1;
    static_assert(sizeof a <= sizeof address_, "room for the address");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    std::memcpy(address_, &a, sizeof a);
    addressSize_ = size;
    socket_ = fd;
    // The watchdog is this process's only when WATCHDOG_PID, if given, names it.
    const char* pid = std::getenv("WATCHDOG_PID");
    if (pid == nullptr || std::to_string(::getpid()) == pid) watchdogNs_ = microseconds(std::getenv("WATCHDOG_USEC"));
}

ServiceNotices::~ServiceNotices() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

bool ServiceNotices::send(std::string_view text) {
    if (socket_ < 0) return false;
    sockaddr_un a;
    std::memcpy(&a, address_, sizeof a);
    ssize_t n;
    do
        n = ::sendto(static_cast<int>(socket_), text.data(), text.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&a), static_cast<socklen_t>(addressSize_));
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace platform
