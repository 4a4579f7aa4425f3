// A line of state that one thread writes now and then (a port's state, a
// map's last reload) and others read: the view and the closing lines as a
// string, the forwarding thread into a fixed buffer without waiting or
// allocating.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace common {

class PostedText {
public:
    explicit PostedText(std::string first = "") : text_(std::move(first)) { refreshCopy(); }
    PostedText(const PostedText&) = delete;
    PostedText& operator=(const PostedText&) = delete;

    void set(std::string text);
    std::string get() const;
    // One reading thread only: the text, cut between two characters of
    // UTF-8 to fit `size` bytes with its zero. Where a writer is changing
    // it just now, this gives the one before.
    void copyTo(char* text, std::size_t size) const;

private:
    void refreshCopy() const;

    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<std::uint32_t> serial_{0};  // counts the changes of text_
    // The reading thread's copy of text_.
    mutable char copy_[256] = {};
    mutable std::uint32_t copySerial_ = 0;
};

// How much of `text` fits in `most` bytes, cut between two characters of
// UTF-8: a device's name may have any, and the page's feed must stay UTF-8.
std::size_t utf8Prefix(const char* text, std::size_t size, std::size_t most);

}  // namespace common
