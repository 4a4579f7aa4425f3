// A plain POSIX UDP receiver on 127.0.0.1 for tests: bind, then take
// datagrams with a timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The object owns its socket from construction to destruction, and copying is disabled because two
// copies would close the same descriptor twice. A constructed receiver is already bound, so
// datagrams sent before the first receive() wait in the kernel's buffer.
class UdpReceiver {
public:
    // Port 0 lets the system choose; `port()` tells which.
    explicit UdpReceiver(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int buffer = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor that throws never gets its destructor run, so the descriptor is closed
        // here by hand.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind to 127.0.0.1:" + std::to_string(port));
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpReceiver() { ::close(fd_); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // One datagram, or false when none arrives within `timeoutMs`.
    bool receive(std::vector<std::uint8_t>& out, int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        // 65536 bytes exceed the largest UDP payload, so recv() cannot cut a datagram short. The
        // vector then shrinks to what came; an empty datagram gives true with an empty `out`.
        out.resize(65536);
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n < 0) return false;
        out.resize(static_cast<std::size_t>(n));
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
