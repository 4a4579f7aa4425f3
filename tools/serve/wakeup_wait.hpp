// What a Doorbell rings with: a platform::Wakeup (platform/system/wakeup.hpp)
// that the io_context waits on, so that a ring from any thread has `onRing`
// run soon on the io_context's thread; rings close together may share a
// run. On POSIX the wakeup's eventfd is a descriptor the io_context polls;
// on Windows its event is an object handle the io_context is told of.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace serve {

class WakeupWait {
public:
    WakeupWait(boost::asio::io_context& ioc, std::function<void()> onRing);
    ~WakeupWait();
    WakeupWait(const WakeupWait&) = delete;
    WakeupWait& operator=(const WakeupWait&) = delete;

    bool open(std::string& error);
    // From any thread.
    void ring();
    // On the io_context's thread: `onRing` runs no more.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace serve
