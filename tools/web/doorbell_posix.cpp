#include "web/doorbell.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace web {

struct Doorbell::Impl {
    Impl(boost::asio::io_context& ioc, std::function<void()> f) : bell(ioc), onRing(std::move(f)) {}

    void listen() {
        bell.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
            if (ec) return;
            std::uint64_t count;
            while (::read(bell.native_handle(), &count, sizeof count) < 0 && errno == EINTR) {
            }
            // Taken before the work, so that a ring from now on rings again;
            // the exchange also makes what the ringer did before visible.
            pending.exchange(false, std::memory_order_acq_rel);
            onRing();
            if (!closed) listen();
        });
    }

    boost::asio::posix::stream_descriptor bell;
    int fd = -1;  // the ringers' copy: it stays open until the bell goes
    std::function<void()> onRing;
    // Rung and not answered yet: further rings need no system call.
    std::atomic<bool> pending{false};
    bool closed = false;  // the io_context's thread only
};

Doorbell::Doorbell(boost::asio::io_context& ioc, std::function<void()> onRing)
    : impl_(std::make_unique<Impl>(ioc, std::move(onRing))) {}

Doorbell::~Doorbell() = default;

bool Doorbell::open(std::string& error) {
    // Non-blocking: a ring never waits, even with the counter full.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    boost::system::error_code ec;
    impl_->bell.assign(fd, ec);
    if (ec) {
        ::close(fd);
        error = "eventfd: " + ec.message();
        return false;
    }
    impl_->fd = fd;
    impl_->listen();
    return true;
}

void Doorbell::ring() {
    Impl& m = *impl_;
    if (m.fd < 0 || m.pending.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    while (::write(m.fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The descriptor itself is closed with the bell, so that a late ring can
// never write into a file that took its number.
void Doorbell::close() {
    impl_->closed = true;
    boost::system::error_code ignored;
    impl_->bell.cancel(ignored);
}

}  // namespace web
