// Windows Sockets receiving socket. Winsock gives no receive time, so the
// precise wall clock is read right after each receive.
#include <cstring>

#include "clock.hpp"
#include "udp_listener.hpp"

namespace oscpkt {

UdpListener::~UdpListener() {
    if (handle_ != sys::kInvalidSocket) ::closesocket(handle_);
}

bool UdpListener::open(const std::string& host, int port, std::string& error) {
    sockaddr_in address{};
    if (!detail::resolveListenAddress(host, port, address, error)) return false;
    const std::string service = std::to_string(port);
    handle_ = sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (handle_ == INVALID_SOCKET) {
        error = "socket: error " + std::to_string(::WSAGetLastError());
        return false;
    }
    int buffer = 1 << 20;
    ::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
    if (::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot listen on " + host + ":" + service + ": error " + std::to_string(::WSAGetLastError());
        ::closesocket(handle_);
        handle_ = sys::kInvalidSocket;
        return false;
    }
    int length = sizeof address;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length);
    boundAddress_ = ntohl(address.sin_addr.s_addr);
    boundPort_ = ntohs(address.sin_port);
    return true;
}

ReceiveResult UdpListener::receive(unsigned char* buffer, std::size_t capacity, std::int64_t timeoutNs,
                                   Datagram& out) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle_, &readable);
    timeval limit{};
    if (timeoutNs > 0) {
        limit.tv_sec = static_cast<long>(timeoutNs / 1000000000);
        limit.tv_usec = static_cast<long>(timeoutNs % 1000000000 / 1000);
    }
    const int ready = ::select(0, &readable, nullptr, nullptr, timeoutNs < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? ReceiveResult::interrupted : ReceiveResult::failed;
    if (ready == 0) return ReceiveResult::timeout;
    sockaddr_in source{};
    int sourceLength = sizeof source;
    const int n = ::recvfrom(handle_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                             reinterpret_cast<sockaddr*>(&source), &sourceLength);
    const std::int64_t stamp = platform::wallClockNs();
    out = Datagram{};
    if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code == WSAEMSGSIZE) {
            out.size = capacity;
            out.truncated = true;
        } else {
            // A port-unreachable report for an earlier send of this socket
            // (WSAECONNRESET) is not a datagram; there is nothing to take.
            return code == WSAEINTR ? ReceiveResult::interrupted : ReceiveResult::timeout;
        }
    } else {
        out.size = static_cast<std::size_t>(n);
    }
    out.receivedNs = stamp;
    out.sourceAddress = ntohl(source.sin_addr.s_addr);
    out.sourcePort = ntohs(source.sin_port);
    out.destinationAddress = boundAddress_;
    return ReceiveResult::datagram;
}

}  // namespace oscpkt
