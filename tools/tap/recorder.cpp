#include "tap/recorder.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/system/stop.hpp"
#include "platform/system/thread_name.hpp"
#include "stream/contract.hpp"

namespace tap {
namespace {

// The writer hands what it holds to the system this often, so an ended
// process loses at most this much of the stream.
constexpr auto kFlushEvery = std::chrono::seconds(1);
// The thread sleeps this long between looks at the queue; a fuller queue
// wakes it sooner. Long enough that an idle tap stays idle.
constexpr auto kLookEvery = std::chrono::milliseconds(100);
constexpr std::size_t kWakeAt = 32;

}  // namespace

Recorder::Recorder(common::pcap::Writer& writer, std::size_t slots) : writer_(writer), slots_(slots < 2 ? 2 : slots) {
    // Room for a bundle in every slot up front: the forwarding thread does
    // not allocate for the stream's own datagrams.
    for (Slot& s : slots_) s.bytes.reserve(trackosc::kBundleBytes);
}

Recorder::~Recorder() {
    if (thread_.joinable()) {
        if (!finish(1000000000)) thread_.detach();
    }
}

void Recorder::start() {
    platform::StopSignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
}

bool Recorder::push(const common::pcap::UdpPacket& packet) {
    if (failed_.load(std::memory_order_relaxed) || stopping_.load(std::memory_order_relaxed)) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head - tail >= slots_.size()) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Slot& slot = slots_[head % slots_.size()];
    slot.bytes.assign(packet.payload, packet.payload + packet.size);
    slot.packet = packet;
    slot.packet.payload = nullptr;
    head_.store(head + 1, std::memory_order_release);
    // Only a queue that fills wakes the thread early; otherwise it looks by
    // itself, and the forwarding thread makes no system call here.
    if (head + 1 - tail == kWakeAt) wake_.notify_one();
    return true;
}

bool Recorder::writeQueued() {
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
        Slot& slot = slots_[tail % slots_.size()];
        common::pcap::UdpPacket p = slot.packet;
        p.payload = slot.bytes.data();
        std::string error;
        if (!writer_.write(p, error)) {
            error_ = error;
            failed_.store(true);
            // What waited behind the failed record is lost with it.
            lost_.fetch_add(head - tail, std::memory_order_relaxed);
            tail_.store(head, std::memory_order_release);
            return false;
        }
        recorded_.fetch_add(1, std::memory_order_relaxed);
        tail_.store(tail + 1, std::memory_order_release);
    }
    return true;
}

void Recorder::run() {
    platform::nameThisThread("tap recorder");
    auto nextFlush = std::chrono::steady_clock::now() + kFlushEvery;
    bool ok = true;
    while (ok) {
        const bool last = stopping_.load();
        ok = writeQueued();
        if (ok && (last || std::chrono::steady_clock::now() >= nextFlush)) {
            std::string error;
            if (!writer_.flush(error)) {
                error_ = error;
                failed_.store(true);
                ok = false;
            }
            nextFlush = std::chrono::steady_clock::now() + kFlushEvery;
        }
        if (last) break;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kLookEvery, [this] { return stopping_.load(); });
    }
    std::string error;
    if (!writer_.close(error) && error_.empty()) {
        error_ = error;
        failed_.store(true);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_.store(true);
    finished_.notify_all();
}

bool Recorder::finish(std::int64_t limitNs) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_.store(true);
        wake_.notify_one();
        if (!finished_.wait_for(lock, std::chrono::nanoseconds(limitNs), [this] { return done_.load(); })) return false;
    }
    thread_.join();
    return true;
}

}  // namespace tap
