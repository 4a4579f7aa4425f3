#include "serve/wakeup_wait.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/system/wakeup.hpp"

namespace serve {

struct WakeupWait::Impl {
    Impl(boost::asio::io_context& ioc, std::function<void()> f) : bell(ioc), onRing(std::move(f)) {}
    // The descriptor is the wakeup's: it is closed with the wakeup, so that a
    // late ring can never write into a file that took its number.
    ~Impl() {
        if (bell.is_open()) bell.release();
    }

    void listen() {
        bell.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
            if (ec || closed) return;
            wakeup.take();
            onRing();
            if (!closed) listen();
        });
    }

    platform::Wakeup wakeup;
    boost::asio::posix::stream_descriptor bell;
    std::function<void()> onRing;
    bool closed = false;  // the io_context's thread only
};

WakeupWait::WakeupWait(boost::asio::io_context& ioc, std::function<void()> onRing)
    : impl_(std::make_unique<Impl>(ioc, std::move(onRing))) {}

WakeupWait::~WakeupWait() = default;

bool WakeupWait::open(std::string& error) {
    if (!impl_->wakeup.ready(error)) return false;
    boost::system::error_code ec;
    impl_->bell.assign(static_cast<int>(impl_->wakeup.handle()), ec);
    if (ec) {
        error = "eventfd: " + ec.message();
        return false;
    }
    impl_->listen();
    return true;
}

void WakeupWait::ring() { impl_->wakeup.ring(); }

void WakeupWait::close() {
    impl_->closed = true;
    boost::system::error_code ignored;
    impl_->bell.cancel(ignored);
}

}  // namespace serve
