// The tap's forwarding loop, on its own thread: receives, forwards, hands
// each datagram to the recorder and the features (none of which may hold
// it up), and draws the view. The terminal, the file, the resolver and the
// features each have a thread of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "feature/hold.hpp"
#include "platform/system/thread_waits.hpp"
#include "feature/feature.hpp"
#include "tap/connector.hpp"
#include "tap/console.hpp"
#include "tap/forwarder.hpp"
#include "tap/intake.hpp"
#include "tap/receive_wait.hpp"
#include "tap/recorder.hpp"
#include "tap/service.hpp"
#include "tap/watch.hpp"

namespace tap {

// What the loop is given: the parts it drives, and how it shows itself.
struct LoopParts {
    Forwarder& forwarder;
    Connector& connector;
    Console& console;
    Recorder* recorder = nullptr;  // null without --record
    // Each datagram, pass, view and end goes to each in turn.
    std::vector<Feature*> features{};
    bool view = false;     // redrawn in the terminal
    bool summary = false;  // one line a second where no terminal shows the view
    std::string listening{};  // where it listens, as given
    std::uint16_t listenPort = 0;
    bool realtime = true;  // asked for, unless --no-realtime
    ServiceReport* service = nullptr;  // null when no service manager started the tap
};

class ForwardingLoop {
public:
    explicit ForwardingLoop(LoopParts parts);
    // Until a stop is asked for; the exit status.
    int run(Intake& intake);

    const StreamStats& stats() const { return stats_; }
    const HoldFigures& hold() const { return hold_; }
    // The forwarding thread's scheduling, in words.
    const std::string& scheduling() const { return scheduling_[givenUp_ ? 1 : 0]; }
    bool recordingReported() const { return recordingReported_; }

private:
    void handle(const unsigned char* data, const oscpkt::Datagram& d);
    // How long the last datagram was held, counted.
    DatagramHold held(std::int64_t receivedNs);
    std::vector<std::string> actions() const;
    std::string ownOutputNamed(const oscpkt::Datagram& d) const;
    void takeConnections();
    void everySecond();
    // The run queue and the switches, read: once a second and after a long hold.
    void readMachine(std::int64_t nowNs);

    LoopParts p_;
    StreamStats stats_;
    bool loopReported_ = false, recordingReported_ = false;
    std::vector<bool> notFoundSaid_;
    // This thread's own figures: made on it, in run().
    const platform::OwnThreadWaits* waits_ = nullptr;
    HoldFigures hold_;
    RunQueueTrail runQueue_;
    // Sleeps of the thread's own accord and waits made, at the last reading.
    std::uint64_t sleepsRead_ = 0, waitsRead_ = 0;
    const Intake* intake_ = nullptr;
    // As granted, and as it is once given up: neither changes while a feature may read it.
    std::string scheduling_[2];
    bool givenUp_ = false;
};

// A destination's line in the view and at the end, one and the same.
std::string destinationText(const Target& t);

// The lines the tap ends with: what it received and did with it, each
// destination's counts, and the features' lines.
std::string closingLines(const ForwardingLoop& tap, const LoopParts& parts, std::uint64_t recorded);

}  // namespace tap
