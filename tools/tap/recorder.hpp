// Recording off the forwarding path. The forwarding thread hands each
// datagram to a bounded queue and never waits; a thread of its own writes
// them to the capture file. A disk or a pipe that stalls fills the queue,
// and what does not fit is counted as lost, never waited for. A write that
// fails (a full disk) ends the recording on its last whole record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/pcap.hpp"
#include "osc/udp_sender.hpp"

namespace tap {

class Recorder {
public:
    // Writes into `writer`, which is open; `slots` datagrams may wait.
    Recorder(common::pcap::Writer& writer, std::size_t slots);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start();

    // Forwarding thread. Never blocks; false when the datagram is lost
    // because the queue is full or the recording has ended (counted in
    // `lost` either way, so received = recorded + lost).
    bool push(const common::pcap::UdpPacket& packet);

    // Writes what is queued, closes the file and ends the thread, waiting
    // at most `limitNs`. False when the thread did not finish in time (a
    // pipe whose reader stopped): it is then left behind, and what it had
    // not written is lost.
    bool finish(std::int64_t limitNs);

    std::uint64_t recorded() const { return recorded_.load(); }
    std::uint64_t lost() const { return lost_.load(); }
    // The file could not be written; `error` says why (once finished or failed).
    bool failed() const { return failed_.load(); }
    const std::string& error() const { return error_; }

private:
    struct Slot {
        common::pcap::UdpPacket packet;
        std::vector<unsigned char> bytes;
    };
    void run();
    bool writeQueued();

    common::pcap::Writer& writer_;
    std::vector<Slot> slots_;
    // One producer, one consumer: head is written by push, tail by run.
    std::atomic<std::size_t> head_{0}, tail_{0};
    std::atomic<std::uint64_t> recorded_{0}, lost_{0};
    std::atomic<bool> failed_{false}, stopping_{false}, done_{false};
    std::string error_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::thread thread_;
};

}  // namespace tap
