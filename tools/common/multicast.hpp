// Destinations in 224.0.0.0/4 are groups: one datagram reaches every
// computer on the network that joined, so several machines of a show take
// the stream from one destination. A group's socket gets a hop limit (the
// TTL: 1 keeps it on the local network), an interface of the user's choice,
// and loopback delivery, so listeners on this computer receive it too.
// multicast_posix.cpp and multicast_win32.cpp implement the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "osc/udp_sender.hpp"

namespace common {

constexpr bool isMulticast(std::uint32_t address) { return (address >> 28) == 0xE; }
// A dotted quad ("239.255.0.1") and nothing else.
bool parseDottedQuad(const std::string& text, std::uint32_t& address);

struct MulticastSettings {
    int ttl = 1;
    std::uint32_t interfaceAddress = 0;  // IPv4, host order; 0: where the routing table says
};

// Set once at the start, before any destination opens; read by the threads
// that open them.
void setMulticastSettings(const MulticastSettings& settings);
const MulticastSettings& multicastSettings();

// --multicast-ttl and --multicast-interface as given made into settings;
// false with `error` (for one line after "trackosc-tap: ") when they cannot
// be used.
bool readMulticastSettings(int ttl, const std::string& interface, MulticastSettings& settings, std::string& error);

// A group's socket: connected, never waits, and never counts a datagram as
// refused for want of a listener, since a group has none to refuse it.
class GroupSender {
public:
    GroupSender() = default;
    ~GroupSender();
    GroupSender(const GroupSender&) = delete;
    GroupSender& operator=(const GroupSender&) = delete;

    bool open(const oscpkt::Endpoint& group, const MulticastSettings& settings, std::string& error);
    oscpkt::SendOutcome send(const unsigned char* data, std::size_t size);
    const oscpkt::Endpoint& local() const { return local_; }

private:
    oscpkt::sys::SocketsLayer layer_;
    oscpkt::sys::SocketHandle handle_ = oscpkt::sys::kInvalidSocket;
    oscpkt::Endpoint local_;
};

// What a destination sends through, whatever its address: a group's socket
// for a group, the companions' ordinary one for anything else.
class DestinationSender {
public:
    bool open(const oscpkt::Endpoint& to, std::string& error);
    oscpkt::SendOutcome send(const unsigned char* data, std::size_t size) {
        return group_ ? group_->send(data, size) : unicast_.send(data, size);
    }
    const oscpkt::Endpoint& local() const { return group_ ? group_->local() : unicast_.local(); }
    const oscpkt::Endpoint& remote() const { return remote_; }

private:
    oscpkt::UdpSender unicast_;
    std::unique_ptr<GroupSender> group_;
    oscpkt::Endpoint remote_;
};

}  // namespace common
