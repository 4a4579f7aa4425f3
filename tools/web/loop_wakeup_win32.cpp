#include "web/loop_wakeup.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace web {

// The io_context is an I/O completion port: a post is a
// PostQueuedCompletionStatus, which takes no lock of the io_context's thread.
struct LoopWakeup::Impl {
    Impl(boost::asio::io_context& c, std::function<void()> f) : ioc(c), onRaise(std::move(f)) {}

    boost::asio::io_context& ioc;
    std::function<void()> onRaise;
    std::atomic<bool> closed{false};
};

LoopWakeup::LoopWakeup(boost::asio::io_context& ioc, std::function<void()> onRaise)
    : impl_(std::make_unique<Impl>(ioc, std::move(onRaise))) {}

LoopWakeup::~LoopWakeup() = default;

bool LoopWakeup::open(std::string&) { return true; }

void LoopWakeup::raise() {
    Impl& m = *impl_;
    boost::asio::post(m.ioc, [&m] {
        if (!m.closed.load(std::memory_order_relaxed)) m.onRaise();
    });
}

void LoopWakeup::close() { impl_->closed.store(true, std::memory_order_relaxed); }

}  // namespace web
