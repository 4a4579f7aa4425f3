// Windows Sockets sends that never wait: the socket is put in non-blocking
// mode once, since Winsock has no per-call flag for it.
#include <cstring>

#include "udp_sender.hpp"

namespace oscpkt {

UdpSender::~UdpSender() {
    if (handle_ != sys::kInvalidSocket) ::closesocket(handle_);
}

bool UdpSender::open(const Endpoint& to, std::string& error) {
    handle_ = sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (handle_ == INVALID_SOCKET) {
        error = "socket: error " + std::to_string(::WSAGetLastError());
        return false;
    }
    // Set before any send: the send below passes flags 0, so this mode is what makes a full buffer
    // return WSAEWOULDBLOCK instead of blocking.
    u_long nonBlocking = 1;
    ::ioctlsocket(handle_, FIONBIO, &nonBlocking);
    const sockaddr_in a = detail::toSockaddr(to);
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // The error code is read before closesocket, which may replace it.
        error = "connect: error " + std::to_string(::WSAGetLastError());
        ::closesocket(handle_);
        handle_ = sys::kInvalidSocket;
        return false;
    }
    // Asked for after connect, once the system has chosen the local address and port for this
    // peer; both are stored in host order.
    sockaddr_in mine{};
    int length = sizeof mine;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&mine), &length);
    local_ = {ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port)};
    remote_ = to;
    return true;
}

SendOutcome UdpSender::send(const unsigned char* data, std::size_t size) {
    const int n = ::send(handle_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
    if (n == static_cast<int>(size)) return SendOutcome::sent;
    // SOCKET_ERROR is negative, so a failed call passes both count tests and reaches the error
    // lookup.
    if (n >= 0) return SendOutcome::dropped;
    const int code = ::WSAGetLastError();
    // Only these two codes count as a passing shortage of buffers; every other code, WSAEINTR
    // included, gives refused without a retry.
    if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return SendOutcome::dropped;
    return SendOutcome::refused;
}

}  // namespace oscpkt
