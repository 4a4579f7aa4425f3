// What a Doorbell rings with: from any thread, `raise` has `onRaise` run
// soon on the io_context's thread; raises close together may share a run.
// On POSIX an eventfd the io_context waits on; on Windows a post to the
// io_context's completion port.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace web {

class LoopWakeup {
public:
    LoopWakeup(boost::asio::io_context& ioc, std::function<void()> onRaise);
    ~LoopWakeup();
    LoopWakeup(const LoopWakeup&) = delete;
    LoopWakeup& operator=(const LoopWakeup&) = delete;

    bool open(std::string& error);
    void raise();
    // On the io_context's thread: `onRaise` runs no more.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
