// A plain UDP receiver on 127.0.0.1 for tests: bind, then take datagrams
// with a timeout. POSIX sockets, or Windows Sockets under Wine (there
// without kernel receive times).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

class UdpReceiver {
public:
    // Port 0 lets the system choose; `port()` tells which.
    explicit UdpReceiver(std::uint16_t port = 0) {
#ifdef _WIN32
        WSADATA info;
        ::WSAStartup(0x0202, &info);  // its own reference, released below
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ == INVALID_SOCKET) throw std::runtime_error("socket");
#else
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Room for a few seconds of the stream, so a burst of catch-up cycles
        // is not lost here. Above the system's limit only root may go.
        int buffer = 16 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        int stamp = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
#endif
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closeSocket();
            throw std::runtime_error("bind to 127.0.0.1:" + std::to_string(port));
        }
        Length len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpReceiver() { closeSocket(); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::uint16_t port() const { return port_; }

#ifdef _WIN32
    bool receive(std::vector<std::uint8_t>& out, int timeoutMs) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd_, &readable);
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) return false;
        out.resize(65536);
        const int n = ::recv(fd_, reinterpret_cast<char*>(out.data()), static_cast<int>(out.size()), 0);
        if (n < 0) return false;
        out.resize(static_cast<std::size_t>(n));
        return true;
    }
#else
    int fd() const { return fd_; }

    // The receive buffer the system granted, in bytes.
    int bufferBytes() const {
        int size = 0;
        socklen_t len = sizeof size;
        ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
        return size;
    }

    // One datagram, or false when none arrives within `timeoutMs`. With
    // `kernelNs`, also the time the kernel received it (CLOCK_REALTIME, ns).
    bool receive(std::vector<std::uint8_t>& out, int timeoutMs, std::int64_t* kernelNs = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        out.resize(65536);
        iovec iov{out.data(), out.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0) return false;
        out.resize(static_cast<std::size_t>(n));
        if (kernelNs != nullptr) {
            *kernelNs = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    *kernelNs = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
                }
            }
        }
        return true;
    }

    // Everything waiting now, without blocking; returns how many datagrams.
    int drain() {
        std::vector<std::uint8_t> b;
        int n = 0;
        while (receive(b, 0)) ++n;
        return n;
    }
#endif

private:
#ifdef _WIN32
    using Length = int;
    void closeSocket() {
        ::closesocket(fd_);
        ::WSACleanup();
    }
    SOCKET fd_ = INVALID_SOCKET;
#else
    using Length = socklen_t;
    void closeSocket() { ::close(fd_); }
    int fd_ = -1;
#endif
    std::uint16_t port_ = 0;
};
