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

#include "common/posted_text.hpp"
#include "common/spsc_queue.hpp"
#include "midi/message.hpp"
#include "midi/port.hpp"
#include "midi/rule.hpp"
#include "midi/selection_memory.hpp"
#include "platform/system/wakeup.hpp"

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
    // One line for the view and the closing lines: the port by its real
    // name, its state, the counts.
    std::string status() const;
    // The port's name as the system gave it ("trackosc-01:out" in JACK),
    // the settings' name before it opens.
    std::string name() const { return name_.get(); }
    // For the page, from the forwarding thread, without waiting or
    // allocating: whether the port is open and connected where it is to
    // be, and its state and name as status() words them ("open",
    // "connected to X", "waiting for X: ...", "waiting: no JACK server
    // running: ..."), cut to fit `text` (common/posted_text.hpp). Read
    // the state before open(), so that the two agree.
    bool open() const { return open_.load(std::memory_order_acquire); }
    template <std::size_t N>
    void stateText(char (&text)[N]) const {
        state_.copyTo(text, N);
    }
    template <std::size_t N>
    void nameText(char (&text)[N]) const {
        name_.copyTo(text, N);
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
    void tryLink();
    void onLost();
    void deliver(const Message& m);
    void retryOwedOffs();
    void silence();
    void greet();
    void setState(const std::string& state, bool open);

    PortSettings settings_;
    PortMaker makePort_;
    Say say_;
    std::int64_t retryNs_;

    SpscQueue<Entry, 1024> queue_;
    std::atomic<std::uint64_t> queueDropped_{0};  // written by the producer only
    std::atomic<std::uint64_t> sent_{0}, portDropped_{0};

    platform::Wakeup wake_;
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // The output thread's own.
    std::unique_ptr<Port> port_;
    std::string lastSaid_;
    bool wasOpen_ = false;                // the port was open once: "open again" when it is back
    Link linked_ = Link::none;            // as link() said it last
    std::string linkWhy_;
    std::uint64_t sounding_[16][2] = {};  // notes switched on and not yet off, per channel
    std::uint64_t owed_[16][2] = {};      // of those, the ones whose note-off the port refused
    std::uint16_t channelsUsed_ = 0;
    SelectionMemory selection_;           // the parameters selected, as the port took them
    bool greeted_ = false;                // given to the receiver since the port opened
    bool silenceOwed_ = false;            // notes sounded when the port was lost
    std::int64_t settledNs_ = 0;          // when a receiver connected again may be taken to be running
    bool settling() const;                // what is owed to it, and all after, waits until then

    // Microseconds from arrival to hand-over, one bucket each up to 10 ms,
    // the last bucket for anything later: counted by the output's thread.
    std::vector<std::uint32_t> handed_ = std::vector<std::uint32_t>(10001, 0);  // kHandedBuckets

    common::PostedText state_{"not started"}, name_;
    std::atomic<bool> open_{false};
    common::PostedText handedText_;  // the latency, once stopped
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
