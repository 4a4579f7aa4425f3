// One MIDI output of a map: a port, opened and kept open by a thread of its
// own, fed by the forwarding thread through a bounded queue that never
// makes it wait. A full queue, or a port that takes no more, costs MIDI
// messages, which are counted; never a forwarded datagram. The output
// keeps account of the notes it switched on, and switches them off when it
// stops and when its port comes back after being lost: no note is left
// sounding in a receiver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/message.hpp"
#include "midi/port.hpp"
#include "midi/rule.hpp"
#include "midi/spsc_queue.hpp"
#include "midi/wakeup.hpp"

namespace midi {

struct PortCounts {
    std::uint64_t sent = 0;     // messages the system took
    std::uint64_t dropped = 0;  // lost to a full queue, a port that took no more, or no port
};

class PortWriter {
public:
    using PortMaker = std::function<std::unique_ptr<Port>(std::string& why)>;
    using Say = std::function<void(const std::string& line)>;

    // `retryNs`: how long after a failed open or a lost port it tries again.
    PortWriter(PortSettings settings, PortMaker makePort, Say say, std::int64_t retryNs = 1000000000);
    // The system's port for the settings' api, lines on stderr.
    explicit PortWriter(PortSettings settings);
    ~PortWriter();
    PortWriter(const PortWriter&) = delete;
    PortWriter& operator=(const PortWriter&) = delete;

    void start();
    // Sends what is queued, switches every sounding note off and closes.
    void stop();

    // Forwarding thread: queues a message; false when the queue is full.
    bool push(const Message& m, std::int64_t arrivalNs);

    PortCounts counts() const;
    // One line for the view and the closing lines: the port, whether it is open, the counts.
    std::string status() const;
    // For the page, from the forwarding thread, without waiting or
    // allocating: whether the port is open, and its state as status()
    // words it ("open", "waiting: no JACK server running: ..."), cut to
    // fit `text`. The state changes rarely; where the output's thread is
    // changing it just now, this gives the one before.
    bool open() const { return open_.load(std::memory_order_relaxed); }
    template <std::size_t N>
    void stateText(char (&text)[N]) const {
        copyState(text, N);
    }
    const PortSettings& settings() const { return settings_; }

    // Once stopped: microseconds from a message's bundle arriving to the
    // message handed to the system, at the quantile q (0.5, 0.99); -1
    // before anything was sent.
    int handedUs(double q) const;

private:
    struct Entry {
        Message message;
        std::int64_t arrivalNs;
    };

    void run();
    bool tryOpen();
    void onLost();
    void deliver(const Message& m);
    void retryOwedOffs();
    void silence();
    void setState(const std::string& state);
    void copyState(char* text, std::size_t size) const;

    PortSettings settings_;
    PortMaker makePort_;
    Say say_;
    std::int64_t retryNs_;

    SpscQueue<Entry, 1024> queue_;
    std::atomic<std::uint64_t> queueDropped_{0};  // written by the producer only
    std::atomic<std::uint64_t> sent_{0}, portDropped_{0};

    Wakeup wake_;
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // The output thread's own.
    std::unique_ptr<Port> port_;
    std::string lastSaid_;
    std::uint64_t sounding_[16][2] = {};  // notes switched on and not yet off, per channel
    std::uint64_t owed_[16][2] = {};      // of those, the ones whose note-off the port refused
    std::uint16_t channelsUsed_ = 0;
    bool silenceOwed_ = false;            // notes sounded when the port was lost

    // Microseconds from arrival to hand-over, one bucket each up to 10 ms,
    // the last bucket for anything later: counted by the output's thread.
    std::vector<std::uint32_t> handed_ = std::vector<std::uint32_t>(10001, 0);

    mutable std::mutex stateMutex_;
    std::string state_ = "not started";
    std::atomic<bool> open_{false};
    std::atomic<std::uint32_t> stateSerial_{0};  // counts the changes of state_
    // The forwarding thread's copy of state_, for copyState.
    mutable char stateCopy_[160] = "not started";
    mutable std::uint32_t stateCopySerial_ = 0;
    std::string handedText_;  // the latency, once stopped
};

// The encoder's messages into an output's queue, stamped with the arrival
// of the bundle they come from.
class PortWriterSink : public Sink {
public:
    explicit PortWriterSink(PortWriter& output) : output_(output) {}
    void setArrival(std::int64_t ns) { arrivalNs_ = ns; }
    bool send(const Message& m) override { return output_.push(m, arrivalNs_); }

private:
    PortWriter& output_;
    std::int64_t arrivalNs_ = 0;
};

}  // namespace midi
