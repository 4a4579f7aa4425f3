// Linux: an eventfd, written without blocking, polled with a timeout.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "wakeup.hpp"

namespace platform {

Wakeup::Wakeup() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (handle_ < 0) failure_ = errno;
}

Wakeup::~Wakeup() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool Wakeup::ready(std::string& error) const {
    if (handle_ >= 0) return true;
    error = std::string("eventfd: ") + std::strerror(failure_);
    return false;
}

void Wakeup::ring() {
    if (handle_ < 0) return;
    const std::uint64_t one = 1;
    // Full only after 2^64 - 1 rings not taken: rung all the same. A signal
    // that comes first must not lose the ring.
    while (write(static_cast<int>(handle_), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Wakeup::wait(std::int64_t ns) {
    const int ms = static_cast<int>((ns + 999999) / 1000000);
    if (handle_ < 0) {
        // No eventfd: the caller's timeout alone, short, so messages still go.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < 1 ? 0 : 1));
        return;
    }
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    if (poll(&p, 1, ms) > 0) take();
}

void Wakeup::take() {
    if (handle_ < 0) return;
    std::uint64_t rings = 0;
    while (read(static_cast<int>(handle_), &rings, sizeof rings) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
