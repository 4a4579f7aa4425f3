// Where a destination's datagrams go once it is connected: the tap's --to
// destinations and the maps' `to` alike. An interface, so that tests drive
// the forwarding with scripted links.
#pragma once

#include <cstddef>
#include <memory>

#include "common/multicast.hpp"
#include "osc/udp_sender.hpp"

namespace common {

class DatagramLink {
public:
    virtual ~DatagramLink() = default;
    virtual oscpkt::SendOutcome send(const unsigned char* data, std::size_t size) = 0;
    // The link's own end, to recognise its datagrams if they come back.
    virtual oscpkt::Endpoint local() const = 0;
};

// A connected UDP socket as a link: to one computer, or to a multicast group.
class UdpLink : public DatagramLink {
public:
    explicit UdpLink(std::unique_ptr<DestinationSender> sender) : sender_(std::move(sender)) {}
    oscpkt::SendOutcome send(const unsigned char* data, std::size_t size) override { return sender_->send(data, size); }
    oscpkt::Endpoint local() const override { return sender_->local(); }
    oscpkt::Endpoint remote() const { return sender_->remote(); }

private:
    std::unique_ptr<DestinationSender> sender_;
};

}  // namespace common
