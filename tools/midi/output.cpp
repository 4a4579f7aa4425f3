#include "midi/output.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace midi {
namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool testBit(const std::uint64_t (&bits)[16][2], int channel, int note) {
    return (bits[channel][note >> 6] >> (note & 63)) & 1u;
}
void setBit(std::uint64_t (&bits)[16][2], int channel, int note, bool on) {
    const std::uint64_t mask = std::uint64_t{1} << (note & 63);
    if (on)
        bits[channel][note >> 6] |= mask;
    else
        bits[channel][note >> 6] &= ~mask;
}

// How much of `text` fits in `most` bytes, cut between two characters of
// UTF-8: a device's name may have any, and the page's feed must stay UTF-8.
std::size_t utf8Prefix(const char* text, std::size_t size, std::size_t most) {
    if (size <= most) return size;
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return end;
}

// Without a message to wait for, the thread still looks at the port this
// often, to see a lost port and to retry on time.
constexpr std::int64_t kIdleLookNs = 50000000;

}  // namespace

PortWriter::PortWriter(PortSettings settings, PortMaker makePort, Say say, std::int64_t retryNs)
    : settings_(std::move(settings)), makePort_(std::move(makePort)), say_(std::move(say)), retryNs_(retryNs) {}

PortWriter::PortWriter(PortSettings settings)
    : PortWriter(settings, [api = settings.api](std::string& why) { return systemPort(api, why); },
             [](const std::string& line) { std::fprintf(stderr, "trackosc-tap: %s\n", line.c_str()); }) {}

PortWriter::~PortWriter() { stop(); }

void PortWriter::start() {
    if (thread_.joinable()) return;
    stopping_.store(false);
    thread_ = std::thread([this] { run(); });
}

void PortWriter::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    wake_.ring();
    thread_.join();
}

bool PortWriter::push(const Message& m, std::int64_t arrivalNs) {
    if (!queue_.push({m, arrivalNs})) {
        queueDropped_.store(queueDropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return false;
    }
    // A thread that waits is woken; one that is busy finds the message by itself.
    if (sleeping_.load()) wake_.ring();
    return true;
}

PortCounts PortWriter::counts() const {
    PortCounts c;
    c.sent = sent_.load(std::memory_order_relaxed);
    c.dropped = queueDropped_.load(std::memory_order_relaxed) + portDropped_.load(std::memory_order_relaxed);
    return c;
}

std::string PortWriter::status() const {
    const PortCounts c = counts();
    std::string state, handed;
    {
        // Held only to copy: copyState must rarely find it taken.
        std::lock_guard<std::mutex> lock(stateMutex_);
        state = state_;
        handed = handedText_;
    }
    std::string api = settings_.api.empty() ? std::string() : " (" + settings_.api + ")";
    return "MIDI " + settings_.name + api + ": " + state + ", " + std::to_string(c.sent) + " sent, " +
           std::to_string(c.dropped) + " dropped" + handed;
}

void PortWriter::setState(const std::string& state) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_ = state;
    open_.store(state == "open", std::memory_order_relaxed);
    stateSerial_.fetch_add(1, std::memory_order_release);
}

void PortWriter::copyState(char* text, std::size_t size) const {
    const std::uint32_t serial = stateSerial_.load(std::memory_order_acquire);
    if (serial != stateCopySerial_ && stateMutex_.try_lock()) {
        const std::size_t end = utf8Prefix(state_.data(), state_.size(), sizeof stateCopy_ - 1);
        std::memcpy(stateCopy_, state_.data(), end);
        stateCopy_[end] = '\0';
        stateCopySerial_ = stateSerial_.load(std::memory_order_relaxed);
        stateMutex_.unlock();
    }
    if (size == 0) return;
    const std::size_t end = utf8Prefix(stateCopy_, std::strlen(stateCopy_), size - 1);
    std::memcpy(text, stateCopy_, end);
    text[end] = '\0';
}

bool PortWriter::tryOpen() {
    std::string why;
    std::unique_ptr<Port> port = makePort_(why);
    if (port) why = port->open(settings_);
    if (port && why.empty()) {
        port_ = std::move(port);
        setState("open");
        if (!lastSaid_.empty()) say_("MIDI " + settings_.name + ": open again");
        lastSaid_.clear();
        if (silenceOwed_) silence();
        return true;
    }
    setState("waiting: " + why);
    // Once per fault, not once a second.
    if (why != lastSaid_) say_("MIDI " + settings_.name + ": " + why + "; trying again every second");
    lastSaid_ = why;
    return false;
}

void PortWriter::onLost() {
    port_->close();
    port_.reset();
    // What sounded may still sound in a receiver that outlived the port:
    // switched off once the port is back.
    for (auto& channel : sounding_)
        if (channel[0] | channel[1]) silenceOwed_ = true;
    const std::string why = "the port was lost";
    setState("waiting: " + why);
    say_("MIDI " + settings_.name + ": " + why + "; trying again every second");
    lastSaid_ = why;
}

void PortWriter::deliver(const Message& m) {
    const NoteEffect effect = noteEffect(m);
    const int channel = channelOf(m);
    const int note = m.size == 3 ? m.bytes[1] : 0;
    // A note switched off already (at a loss of the port) is not switched off twice.
    if (effect == NoteEffect::off && !testBit(sounding_, channel, note)) return;
    if (!port_) {
        portDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const Sent result = port_->send(m);
    if (result == Sent::ok) {
        sent_.fetch_add(1, std::memory_order_relaxed);
        channelsUsed_ = static_cast<std::uint16_t>(channelsUsed_ | (1u << channel));
        if (effect != NoteEffect::none) {
            setBit(sounding_, channel, note, effect == NoteEffect::on);
            setBit(owed_, channel, note, false);
        }
        return;
    }
    portDropped_.fetch_add(1, std::memory_order_relaxed);
    // A note-off that did not go out is owed: tried again until it does.
    if (effect == NoteEffect::off) setBit(owed_, channel, note, true);
    if (result == Sent::lost) onLost();
}

void PortWriter::retryOwedOffs() {
    for (int channel = 0; channel < 16 && port_; ++channel)
        for (int note = 0; note < 128 && port_; ++note)
            if (testBit(owed_, channel, note)) deliver(noteOff(channel, note));
}

void PortWriter::silence() {
    for (int channel = 0; channel < 16 && port_; ++channel)
        for (int note = 0; note < 128 && port_; ++note)
            if (testBit(sounding_, channel, note)) {
                setBit(owed_, channel, note, false);
                deliver(noteOff(channel, note));
                // Switched off or not, All Notes Off below covers it.
                setBit(sounding_, channel, note, false);
            }
    for (int channel = 0; channel < 16 && port_; ++channel)
        if (channelsUsed_ & (1u << channel)) deliver(controlChange(channel, kAllNotesOff, 0));
    silenceOwed_ = false;
}

void PortWriter::run() {
    std::int64_t nextTry = 0;
    for (;;) {
        const bool stopping = stopping_.load();
        if (port_ && port_->lost()) {
            onLost();
            nextTry = nowNs() + retryNs_;
        }
        if (!port_ && nowNs() >= nextTry) {
            if (!tryOpen()) nextTry = nowNs() + retryNs_;
        }
        Entry e;
        while (queue_.pop(e)) {
            const std::uint64_t before = sent_.load(std::memory_order_relaxed);
            deliver(e.message);
            if (sent_.load(std::memory_order_relaxed) != before && e.arrivalNs > 0) {
                const std::int64_t us = (nowNs() - e.arrivalNs) / 1000;
                ++handed_[static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(us, 0), 10000))];
            }
        }
        if (port_) retryOwedOffs();
        if (stopping) break;
        // Asleep first, then one more look: a message pushed in between
        // rings the bell, which the wait then finds rung.
        sleeping_.store(true);
        if (queue_.empty() && !stopping_.load()) {
            std::int64_t wait = kIdleLookNs;
            if (!port_) wait = std::min(wait, std::max<std::int64_t>(nextTry - nowNs(), 0));
            wake_.wait(wait);
        }
        sleeping_.store(false);
    }
    if (port_) {
        silence();
        port_->close();
        port_.reset();
    }
    setState("stopped");
    if (handedUs(0.5) >= 0) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        handedText_ = ", handed to the system " + std::to_string(handedUs(0.5)) + " us after the bundle (median), " +
                      std::to_string(handedUs(0.99)) + " us (99 %)";
    }
}

int PortWriter::handedUs(double q) const {
    std::uint64_t total = 0;
    for (std::uint32_t n : handed_) total += n;
    if (total == 0) return -1;
    const std::uint64_t want = static_cast<std::uint64_t>(q * static_cast<double>(total - 1));
    std::uint64_t seen = 0;
    for (std::size_t us = 0; us < handed_.size(); ++us) {
        seen += handed_[us];
        if (seen > want) return static_cast<int>(us);
    }
    return static_cast<int>(handed_.size() - 1);
}

}  // namespace midi
