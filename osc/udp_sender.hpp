// Sending for the companions: names resolved apart from the sending, and a
// connected datagram socket whose sends never wait. (The bridge's link,
// udp_socket.hpp, keeps the system's blocking sends; a program that serves
// several listeners from one thread cannot let a full buffer of one hold up
// the others.) sender_posix.cpp and sender_win32.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sockets.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#endif

namespace oscpkt {

// What the resolver said, as a kind: only `notFound` is final.
enum class ResolveError {
    none,
    notFound,   // the name does not exist, or has no IPv4 address
    temporary,  // no answer now (no network yet, the server did not reply): try again later
};

struct Endpoint {
    std::uint32_t address = 0;  // IPv4, host order
    std::uint16_t port = 0;
    bool operator==(const Endpoint& o) const { return address == o.address && port == o.port; }
};

struct Resolved {
    ResolveError error = ResolveError::none;
    std::string text;                // the resolver's words, for messages
    std::vector<Endpoint> endpoints;  // in the resolver's order
};

// Resolves `host` to its IPv4 addresses with `port`; may block on the
// network for seconds, so it is called off any path that must not wait.
Resolved resolveIPv4(const std::string& host, int port);

// True when `address` belongs to this computer (a socket can be bound to it).
bool isLocalAddress(std::uint32_t address);

enum class SendOutcome {
    sent,
    dropped,  // the socket's buffer was full: this datagram only is lost
    refused,  // the destination or the network turned it away (nobody listening, no route)
};

class UdpSender {
public:
    UdpSender() = default;
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Opens a non-blocking IPv4 datagram socket connected to `to`. Makes no
    // network traffic and does not wait. On failure `error` says why.
    bool open(const Endpoint& to, std::string& error);

    // One datagram; never waits.
    SendOutcome send(const unsigned char* data, std::size_t size);

    // Where the system put this socket's end: datagrams from here are ours.
    const Endpoint& local() const { return local_; }
    const Endpoint& remote() const { return remote_; }

private:
    sys::SocketsLayer layer_;
    sys::SocketHandle handle_ = sys::kInvalidSocket;
    Endpoint local_, remote_;
};

namespace detail {
sockaddr_in toSockaddr(const Endpoint& e);
}  // namespace detail

}  // namespace oscpkt
