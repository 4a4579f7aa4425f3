#include "serve/wakeup_wait.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/system/wakeup.hpp"
#include "platform/system/windows_api.hpp"

namespace serve {

// The io_context is told of the event through a handle of its own, which it
// closes; a satisfied wait resets the event, so each wait takes the rings
// before it.
struct WakeupWait::Impl {
    Impl(boost::asio::io_context& ioc, std::function<void()> f) : bell(ioc), onRing(std::move(f)) {}

    void listen() {
        bell.async_wait([this](boost::system::error_code ec) {
            if (ec || closed) return;
            onRing();
            if (!closed) listen();
        });
    }

    platform::Wakeup wakeup;
    boost::asio::windows::object_handle bell;
    std::function<void()> onRing;
    bool closed = false;  // the io_context's thread only
};

WakeupWait::WakeupWait(boost::asio::io_context& ioc, std::function<void()> onRing)
    : impl_(std::make_unique<Impl>(ioc, std::move(onRing))) {}

WakeupWait::~WakeupWait() = default;

bool WakeupWait::open(std::string& error) {
    if (!impl_->wakeup.ready(error)) return false;
    HANDLE own = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(impl_->wakeup.handle()), process, &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        error = "DuplicateHandle: error " + std::to_string(GetLastError());
        return false;
    }
    boost::system::error_code ec;
    impl_->bell.assign(own, ec);
    if (ec) {
        CloseHandle(own);
        error = "event: " + ec.message();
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
