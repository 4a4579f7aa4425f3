// The tap's forwarding, without sockets or clocks of its own: each received
// datagram goes to every destination in the shape it asked for, capped ones
// get the newest bundle when their slot comes, and datagrams that come from
// the tap's own outputs are held back. Links and times come from the
// caller, so tests drive it with scripted ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/datagram_link.hpp"
#include "common/rate_cap.hpp"
#include "feature/sample.hpp"
#include "feature/sends.hpp"
#include "feature/shapes.hpp"
#include "osc/oscpkt.hpp"
#include "osc/udp_sender.hpp"
#include "tap/destination.hpp"

namespace tap {

class Target {
public:
    explicit Target(Destination where);

    const Destination& where() const { return where_; }
    bool connected() const { return link_ != nullptr; }
    void connect(std::unique_ptr<common::DatagramLink> link) { link_ = std::move(link); }
    const common::DatagramLink* link() const { return link_.get(); }
    const TargetCounts& counts() const { return counts_; }
    bool capped() const { return cap_ != nullptr; }

private:
    friend class Forwarder;
    bool send(const unsigned char* data, std::size_t size);
    void hold(const unsigned char* data, std::size_t size);

    Destination where_;
    std::unique_ptr<common::DatagramLink> link_;
    std::unique_ptr<common::RateCap> cap_;
    std::vector<unsigned char> held_;  // a capped raw destination's newest datagram
    Sample heldSample_{};              // a capped shaped one's newest bundle, shaped when sent
    bool holding_ = false;
    std::uint64_t heldSerial_ = 0;     // which datagram it is
    bool heldCounted_ = false;         // already counted as forwarded

    TargetCounts counts_;
};

struct ForwardCounts {
    std::uint64_t forwarded = 0;  // datagrams that at least one destination took
    std::uint64_t looped = 0;     // datagrams from the tap's own outputs, not forwarded
};

class Forwarder {
public:
    explicit Forwarder(const std::vector<Destination>& destinations);

    // True when the datagram's source is one of this tap's own outputs: a
    // destination that leads back to the tap. Such a datagram is neither
    // forwarded nor recorded.
    bool isOwnOutput(std::uint32_t sourceAddress, std::uint16_t sourcePort) const;

    // One datagram as it arrives: uncapped destinations get it now, capped
    // ones keep it as their newest. `sample` is null when the datagram is
    // not the bridge's bundle. `receivedNs`: its receipt, on the clock given
    // to timeSends. Returns false for a datagram of our own.
    bool onDatagram(const unsigned char* data, std::size_t size, const Sample* sample, std::uint32_t sourceAddress,
                    std::uint16_t sourcePort, std::int64_t receivedNs);
    // From now on each uncapped destination's send is timed: from the
    // datagram's receipt to the moment the send returned (capped ones hold
    // by design, and are not). Without a clock nothing is timed.
    void timeSends(std::int64_t (*clock)()) { clock_ = clock; }
    // The last datagram's holds, one for each send it had (lastHoldCount).
    const std::int64_t* lastHoldsNs() const { return lastHolds_.data(); }
    std::size_t lastHoldCount() const { return lastHoldCount_; }
    // Nothing more is waiting to be read: capped destinations whose slot
    // has come send the newest datagram they hold, so after a backlog it
    // is the newest of the backlog that goes out.
    void onQueueEmpty(std::int64_t nowNs);
    // The earliest slot of a capped destination that holds a datagram (0:
    // none), so that the newest bundle goes out when its slot comes even
    // if the stream has stopped meanwhile.
    std::int64_t nextHeldSlotNs() const;

    std::vector<Target>& outputs() { return outputs_; }
    const std::vector<Target>& outputs() const { return outputs_; }
    const ForwardCounts& counts() const { return counts_; }

private:
    std::vector<Target> outputs_;
    bool needed_[kShapes] = {};
    ForwardCounts counts_;
    // Datagrams are numbered as they arrive, so one that several
    // destinations take, now or from what they hold, counts once.
    std::uint64_t serial_ = 0;
    std::int64_t (*clock_)() = nullptr;
    std::vector<std::int64_t> lastHolds_;  // one place for each destination, made once
    std::size_t lastHoldCount_ = 0;
};

}  // namespace tap
