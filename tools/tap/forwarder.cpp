/*
 * Sends datagrams along two paths. onDatagram sends at once to uncapped targets and stores the
 * newest datagram or sample in capped ones; onQueueEmpty sends what those hold when their rate cap
 * grants a slot. Serial numbers tie the paths together, so a datagram that several targets take is
 * counted as forwarded once. The caller supplies the links and can use nextHeldSlotNs to time its
 * next onQueueEmpty.
 */
#include "tap/forwarder.hpp"

namespace tap {

Target::Target(Destination where) : where_(std::move(where)) {
    if (where_.maxRate > 0) cap_ = std::make_unique<common::RateCap>(where_.maxRate);
}

bool Target::send(const unsigned char* data, std::size_t size) {
    switch (link_->send(data, size)) {
        case oscpkt::SendOutcome::sent:
            ++counts_.sent;
            return true;
        case oscpkt::SendOutcome::dropped:
            ++counts_.dropped;
            return false;
        case oscpkt::SendOutcome::refused:
            ++counts_.refused;
            return false;
    }
    return false;
}

void Target::hold(const unsigned char* data, std::size_t size) { held_.assign(data, data + size); }

Forwarder::Forwarder(const std::vector<Destination>& destinations) {
    outputs_.reserve(destinations.size());
    lastHolds_.resize(destinations.size());
    for (const Destination& d : destinations) {
        outputs_.emplace_back(d);
        // Capped destinations are left out because their shape is built only when they send.
        if (d.maxRate <= 0) needed_[static_cast<int>(d.shape)] = true;
    }
}

bool Forwarder::isOwnOutput(std::uint32_t sourceAddress, std::uint16_t sourcePort) const {
    for (const Target& o : outputs_) {
        if (o.link_ == nullptr) continue;
        const oscpkt::Endpoint mine = o.link_->local();
        if (mine.port == sourcePort && mine.address == sourceAddress) return true;
    }
    return false;
}

bool Forwarder::onDatagram(const unsigned char* data, std::size_t size, const Sample* sample,
                           std::uint32_t sourceAddress, std::uint16_t sourcePort, std::int64_t receivedNs) {
    // Reset before the loop check, so a looped datagram reports no holds instead of the previous
    // one's.
    lastHoldCount_ = 0;
    if (isOwnOutput(sourceAddress, sourcePort)) {
        ++counts_.looped;
        return false;
    }
    ++serial_;
    oscpkt::PacketWriter shaped[kShapes];
    bool built = false;
    auto bytesFor = [&](const Target& o, std::size_t& n) -> const unsigned char* {
        if (o.where_.shape == Shape::raw) {
            n = size;
            return data;
        }
        const oscpkt::PacketWriter& w = shaped[static_cast<int>(o.where_.shape)];
        n = w.packetSize();
        return w.packetData();
    };
    // Shaped destinations want the bridge's bundles only.
    auto wants = [&](const Target& o) { return o.where_.shape == Shape::raw || sample != nullptr; };

    bool taken = false;
    // The raw destinations first: they wait for no shaping.
    for (const bool raw : {true, false}) {
        for (Target& o : outputs_) {
            if (o.cap_ != nullptr || o.link_ == nullptr || !wants(o) || (o.where_.shape == Shape::raw) != raw)
                continue;
            // Each shape that some destination wants is built once per datagram.
            if (!raw && !built) {
                // `sample` is not null here: wants() lets a shaped destination through only when
                // there is one.
                for (int k = 1; k < kShapes; ++k)
                    if (needed_[k]) writeShape(static_cast<Shape>(k), *sample, shaped[k]);
                built = true;
            }
            std::size_t n = 0;
            const unsigned char* bytes = bytesFor(o, n);
            if (o.send(bytes, n)) taken = true;
            // Recorded whatever the send's outcome. An uncapped target sends at most once per
            // datagram, so one place per destination is enough.
            if (clock_ != nullptr) lastHolds_[lastHoldCount_++] = clock_() - receivedNs;
        }
    }
    for (Target& o : outputs_) {
        // The link is not checked, so a capped destination that is still unconnected keeps the
        // newest datagram for when it connects.
        if (o.cap_ == nullptr || !wants(o)) continue;
        // Shaped when its slot comes: most of what a capped destination
        // holds is never sent.
        if (o.where_.shape == Shape::raw)
            o.hold(data, size);
        else
            o.heldSample_ = *sample;
        o.holding_ = true;
        o.heldSerial_ = serial_;
        // If an uncapped destination took this datagram, it is counted below, and the later held
        // send must not count it again.
        o.heldCounted_ = taken;
    }
    if (taken) ++counts_.forwarded;
    return true;
}

void Forwarder::onQueueEmpty(std::int64_t nowNs) {
    for (Target& o : outputs_) {
        if (o.cap_ == nullptr || !o.holding_ || o.link_ == nullptr) continue;
        // Asked only once there is something to send and a link to send it on, so no slot is used
        // up for nothing.
        if (!o.cap_->take(nowNs)) continue;
        // Cleared before the send, so a datagram that is dropped or refused is not tried again.
        o.holding_ = false;
        bool ok;
        if (o.where_.shape == Shape::raw) {
            ok = o.send(o.held_.data(), o.held_.size());
        } else {
            oscpkt::PacketWriter w;
            writeShape(o.where_.shape, o.heldSample_, w);
            ok = o.send(w.packetData(), w.packetSize());
        }
        if (!ok || o.heldCounted_) continue;
        ++counts_.forwarded;
        // If two capped targets hold datagram 7, the first successful send counts it and marks
        // both, so the second adds nothing.
        for (Target& other : outputs_)
            if (other.heldSerial_ == o.heldSerial_) other.heldCounted_ = true;
    }
}

}  // namespace tap

namespace tap {

// Held slots at 500 and 300 give 300. Since 0 means none, a slot at or below 0 is returned as 1.
std::int64_t Forwarder::nextHeldSlotNs() const {
    std::int64_t next = 0;
    for (const Target& o : outputs_)
        if (o.cap_ != nullptr && o.holding_ && o.link_ != nullptr && (next == 0 || o.cap_->nextSlotNs() < next))
            next = o.cap_->nextSlotNs() > 0 ? o.cap_->nextSlotNs() : 1;
    return next;
}

}  // namespace tap
