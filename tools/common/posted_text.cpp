/*
 * Hands a text from writers to readers: set swaps it in and bumps a serial under the lock, get
 * copies it under the same lock, and copyTo serves one thread from a fixed copy.
 */
#include "common/posted_text.hpp"

#include <cstring>

namespace common {

std::size_t utf8Prefix(const char* text, std::size_t size, std::size_t most) {
    if (size <= most) return size;
    // text[end] is the first byte left out; a continuation byte there means a split character, so
    // a two-byte one at 3 and 4 with most 4 gives 3.
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return end;
}

void PostedText::set(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.swap(text);
        serial_.fetch_add(1, std::memory_order_release);
    }
    // The old text is freed here, outside the lock.
}

std::string PostedText::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void PostedText::refreshCopy() const {
    const std::size_t end = utf8Prefix(text_.data(), text_.size(), sizeof copy_ - 1);
    std::memcpy(copy_, text_.data(), end);
    copy_[end] = '\0';
    copySerial_ = serial_.load(std::memory_order_relaxed);
}

void PostedText::copyTo(char* text, std::size_t size) const {
    // If the lock is taken, copySerial_ stays behind and the next call tries again.
    if (serial_.load(std::memory_order_acquire) != copySerial_ && mutex_.try_lock()) {
        refreshCopy();
        mutex_.unlock();
    }
    if (size == 0) return;
    const std::size_t end = utf8Prefix(copy_, std::strlen(copy_), size - 1);
    std::memcpy(text, copy_, end);
    text[end] = '\0';
}

}  // namespace common
