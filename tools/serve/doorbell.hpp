// How the forwarding thread wakes the web thread. Posting to the web
// thread's io_context would take the lock of its scheduler, which the web
// thread holds now and then and can be preempted holding on a busy machine,
// and would allocate the posted handler; a ring does neither, never waits,
// and costs one system call when the web thread is not already due to run,
// none while it rests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace serve {

class Doorbell {
public:
    // `onRing` runs on the io_context's thread, once after any number of
    // rings; a ring during it makes it run again, after `rest`: rings in
    // the meantime wait for it, and cost their ringer nothing after the
    // first.
    Doorbell(boost::asio::io_context& ioc, std::function<void()> onRing,
             std::chrono::nanoseconds rest = std::chrono::nanoseconds(0));
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Before the io_context runs. On failure `error` says why.
    bool open(std::string& error);
    // From any thread.
    void ring();
    // On the io_context's thread: no more rings are answered. The bell is
    // destroyed before its io_context.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace serve
