#include "web/doorbell.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace web {

// On Windows the io_context is an I/O completion port: a post is a
// PostQueuedCompletionStatus, which takes no lock of the web thread's.
struct Doorbell::Impl {
    Impl(boost::asio::io_context& c, std::function<void()> f) : ioc(c), onRing(std::move(f)) {}

    boost::asio::io_context& ioc;
    std::function<void()> onRing;
    std::atomic<bool> pending{false};
    std::atomic<bool> closed{false};
};

Doorbell::Doorbell(boost::asio::io_context& ioc, std::function<void()> onRing)
    : impl_(std::make_unique<Impl>(ioc, std::move(onRing))) {}

Doorbell::~Doorbell() = default;

bool Doorbell::open(std::string&) { return true; }

void Doorbell::ring() {
    Impl& m = *impl_;
    if (m.pending.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::post(m.ioc, [&m] {
        m.pending.exchange(false, std::memory_order_acq_rel);
        if (!m.closed.load(std::memory_order_relaxed)) m.onRing();
    });
}

void Doorbell::close() { impl_->closed.store(true, std::memory_order_relaxed); }

}  // namespace web
