#include "web/loop_wakeup.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace web {

struct LoopWakeup::Impl {
    Impl(boost::asio::io_context& ioc, std::function<void()> f) : bell(ioc), onRaise(std::move(f)) {}

    void listen() {
        bell.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
            if (ec || closed) return;
            std::uint64_t count;
            while (::read(bell.native_handle(), &count, sizeof count) < 0 && errno == EINTR) {
            }
            onRaise();
            if (!closed) listen();
        });
    }

    boost::asio::posix::stream_descriptor bell;
    int fd = -1;  // the raisers' copy: it stays open until the wakeup goes
    std::function<void()> onRaise;
    bool closed = false;  // the io_context's thread only
};

LoopWakeup::LoopWakeup(boost::asio::io_context& ioc, std::function<void()> onRaise)
    : impl_(std::make_unique<Impl>(ioc, std::move(onRaise))) {}

LoopWakeup::~LoopWakeup() = default;

bool LoopWakeup::open(std::string& error) {
    // Non-blocking: a raise never waits, even with the counter full.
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

void LoopWakeup::raise() {
    if (impl_->fd < 0) return;
    const std::uint64_t one = 1;
    while (::write(impl_->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The descriptor itself is closed with the wakeup, so that a late raise can
// never write into a file that took its number.
void LoopWakeup::close() {
    impl_->closed = true;
    boost::system::error_code ignored;
    impl_->bell.cancel(ignored);
}

}  // namespace web
