// Linux: an eventfd, written without blocking, polled with a timeout.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "midi/wakeup.hpp"

namespace midi {

Wakeup::Wakeup() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

void Wakeup::ring() {
    const std::uint64_t one = 1;
    if (handle_ >= 0) {
        const ssize_t n = write(static_cast<int>(handle_), &one, sizeof one);
        (void)n;  // full only after 2^64 - 1 rings not taken: rung all the same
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
    if (poll(&p, 1, ms) > 0) {
        std::uint64_t rings = 0;
        const ssize_t n = read(static_cast<int>(handle_), &rings, sizeof rings);
        (void)n;
    }
}

}  // namespace midi
