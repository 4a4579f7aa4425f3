// Writing to the terminal, and to stdout and stderr at all, off the
// forwarding path. A terminal stopped with Ctrl-S, a slow SSH session, a
// Windows console in selection mode or a pipe nobody reads blocks this
// thread only. A frame not yet written is replaced by the newer one; lines
// wait in a short queue, and what does not fit is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "feature/say.hpp"

namespace tap {

class Console {
public:
    Console() = default;
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void start();

    // The newest view or summary for stdout; one still waiting is dropped.
    void show(std::string frame);
    // A line for stderr (with its newline).
    void say(std::string line);

    // Writes what waits, then ends the thread, waiting at most `limitNs`.
    // False when the console did not take it in time; the thread is then
    // left behind.
    bool finish(std::int64_t limitNs);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::string frame_;
    bool haveFrame_ = false;
    std::deque<std::string> lines_;
    bool stopping_ = false, done_ = false;
    std::thread thread_;
};

}  // namespace tap
