/*
 * Hands terminal output to one thread, so that callers only swap or queue text under a short lock.
 * show fills a single frame slot, say a bounded queue, and run empties both each round, writing
 * lines before the frame. Before start, show discards its frame while say writes directly. finish
 * raises the stop flag and waits for run to write what is left.
 */
#include "tap/console.hpp"

#include <chrono>
#include <utility>

#include "platform/system/stop.hpp"
#include "platform/system/thread_name.hpp"

namespace tap {
namespace {

constexpr std::size_t kMaxLines = 64;

}  // namespace

Console::~Console() {
    if (thread_.joinable() && !finish(100000000)) thread_.detach();
}

void Console::start() {
    platform::StopSignalsBlocked blocked;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Console::show(std::string frame) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame_.swap(frame);
        haveFrame_ = true;
    }
    wake_.notify_one();
    // The replaced frame is freed here, outside the lock.
}

void Console::say(std::string line) {
    if (!thread_.joinable()) {
        sayNow(line);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With 64 lines waiting, the new line is the one dropped.
        if (lines_.size() < kMaxLines) lines_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void Console::run() {
    platform::nameThisThread("tap console");
    std::string frame;
    std::deque<std::string> lines;
    for (;;) {
        bool write = false, last = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return haveFrame_ || !lines_.empty() || stopping_; });
            if (haveFrame_) {
                frame.swap(frame_);
                haveFrame_ = false;
                write = true;
            }
            lines.swap(lines_);
            // Read under the same lock as the swaps, so text queued before the stop flag is
            // already in this round's copies and is written before the loop ends.
            last = stopping_ && !haveFrame_ && lines_.empty();
        }
        // The writes, which may block for as long as the terminal is
        // stopped, happen outside the lock.
        for (const std::string& line : lines) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        // Must be empty before the next swap, or the old lines would return to the queue and be
        // written again.
        lines.clear();
        if (write) {
            std::fwrite(frame.data(), 1, frame.size(), stdout);
            std::fflush(stdout);
        }
        if (last) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    finished_.notify_all();
}

bool Console::finish(std::int64_t limitNs) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
        // The wait releases the mutex, which run needs to take the remaining text and set done_.
        if (!finished_.wait_for(lock, std::chrono::nanoseconds(limitNs), [this] { return done_; })) return false;
    }
    thread_.join();
    return true;
}

}  // namespace tap
