#include "serve/doorbell.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "serve/wakeup_wait.hpp"

namespace serve {

struct Doorbell::Impl {
    Impl(boost::asio::io_context& ioc, std::function<void()> f, std::chrono::nanoseconds r)
        : onRing(std::move(f)), rest(r), resting(ioc), wakeup(ioc, [this] { answer(); }) {}

    // On the io_context's thread. While the bell rests, a wake-up is one
    // that crossed the rest's end: what it rang is answered there.
    void answer() {
        if (closed || asleep.load()) return;
        if (rest.count() != 0) asleep.store(true);
        // Taken before the work, so that a ring from now on rings again;
        // the exchange also makes what the ringer did before visible.
        pending.exchange(false);
        onRing();
        if (rest.count() == 0) return;
        resting.expires_after(rest);
        resting.async_wait([this](boost::system::error_code ec) {
            if (ec || closed) return;
            // Against ring(): either it sees the bell awake and raises, or
            // this sees what it rang; when both, its wake-up finds the bell
            // resting again and lets it be.
            asleep.store(false);
            if (pending.load()) answer();
        });
    }

    std::function<void()> onRing;
    std::chrono::nanoseconds rest;
    boost::asio::steady_timer resting;
    WakeupWait wakeup;
    // Rung and not answered yet: further rings need no system call.
    std::atomic<bool> pending{false};
    // Resting: what rings waits for the rest to end, and wakes nobody.
    std::atomic<bool> asleep{false};
    bool closed = false;  // the io_context's thread only
};

Doorbell::Doorbell(boost::asio::io_context& ioc, std::function<void()> onRing, std::chrono::nanoseconds rest)
    : impl_(std::make_unique<Impl>(ioc, std::move(onRing), rest)) {}

Doorbell::~Doorbell() = default;

bool Doorbell::open(std::string& error) { return impl_->wakeup.open(error); }

void Doorbell::ring() {
    Impl& m = *impl_;
    if (m.pending.exchange(true) || m.asleep.load()) return;
    m.wakeup.ring();
}

void Doorbell::close() {
    Impl& m = *impl_;
    m.closed = true;
    m.wakeup.close();
    m.resting.cancel();
}

}  // namespace serve
