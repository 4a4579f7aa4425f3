// Windows Sockets receiving socket. Winsock gives no receive time, so the
// precise wall clock is read right after each receive. The address each
// datagram was sent to comes with it (IP_PKTINFO, through WSARecvMsg), so a
// listener bound to all addresses records the real one.
#include <cstring>

#include "clock.hpp"
#include "udp_listener.hpp"

#include <mswsock.h>

namespace oscpkt {
namespace {

// WSARecvMsg is an extension of the provider: its address is asked for once
// per socket (the same provider answers for every IPv4 UDP socket).
LPFN_WSARECVMSG g_recvMsg = nullptr;

// Returns null when the provider does not offer the function; receive then uses recvfrom and gives
// the bound address as the destination.
LPFN_WSARECVMSG findRecvMsg(SOCKET s) {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD bytes = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes,
                   nullptr, nullptr) != 0)
        return nullptr;
    return function;
}

}  // namespace

UdpListener::~UdpListener() {
    if (handle_ != sys::kInvalidSocket) ::closesocket(handle_);
}

// Every failure returns false with the handle invalid or closed and reset, so the destructor has
// nothing to close twice. The socket options go on before bind, so the first datagram that can
// arrive already brings its destination address.
bool UdpListener::open(const std::string& host, int port, std::string& error) {
    sockaddr_in address{};
    if (!detail::resolveListenAddress(host, port, address, error)) return false;
    const std::string service = std::to_string(port);
    handle_ = sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (handle_ == INVALID_SOCKET) {
        error = "socket: error " + std::to_string(::WSAGetLastError());
        return false;
    }
    DWORD on = 1;
    // Without IP_PKTINFO there would be no address to collect, so the function is looked up only
    // when the option was accepted. The pointer is shared by all listeners of the process.
    if (::setsockopt(handle_, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) == 0)
        g_recvMsg = findRecvMsg(handle_);
    // Asks for 1 MiB. The result is not checked, as a smaller buffer still receives.
    int buffer = 1 << 20;
    ::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
    if (::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The error code is read before closesocket, which may replace it.
        error = "cannot listen on " + host + ":" + service + ": error " + std::to_string(::WSAGetLastError());
        ::closesocket(handle_);
        handle_ = sys::kInvalidSocket;
        return false;
    }
    // Read back because port 0 lets the system choose; the stored address and port are in host
    // byte order.
    int length = sizeof address;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length);
    boundAddress_ = ntohl(address.sin_addr.s_addr);
    boundPort_ = ntohs(address.sin_port);
    return true;
}

// Waits with select, takes one datagram, then describes it. `out` is written only after the
// receive call, so a timeout or failure of select leaves it as it was.
ReceiveResult UdpListener::receive(unsigned char* buffer, std::size_t capacity, std::int64_t timeoutNs,
                                   Datagram& out) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle_, &readable);
    timeval limit{};
    if (timeoutNs > 0) {
        limit.tv_sec = static_cast<long>(timeoutNs / 1000000000);
        // select counts in microseconds and the rest is cut off: 1500700 ns waits 1500 us, and
        // anything under 1000 ns becomes a plain check. A negative timeout passes no limit at all
        // and waits until something arrives.
        limit.tv_usec = static_cast<long>(timeoutNs % 1000000000 / 1000);
    }
    const int ready = ::select(0, &readable, nullptr, nullptr, timeoutNs < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? ReceiveResult::interrupted : ReceiveResult::failed;
    if (ready == 0) return ReceiveResult::timeout;
    sockaddr_in source{};
    int sourceLength = sizeof source;
    // Stands unless the control data below names the real destination.
    std::uint32_t destination = boundAddress_;
    int n = SOCKET_ERROR;
    bool cut = false;
    if (g_recvMsg != nullptr) {
        WSABUF part{static_cast<ULONG>(capacity), reinterpret_cast<char*>(buffer)};
        alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
        WSAMSG message{};
        message.name = reinterpret_cast<sockaddr*>(&source);
        message.namelen = sourceLength;
        message.lpBuffers = &part;
        message.dwBufferCount = 1;
        message.Control.buf = control;
        message.Control.len = sizeof control;
        DWORD got = 0;
        if (g_recvMsg(handle_, &message, &got, nullptr, nullptr) == 0) {
            n = static_cast<int>(got);
            // A datagram longer than the buffer can show up in two ways, as this flag on a
            // successful call or as the WSAEMSGSIZE error handled further down; both end in
            // `truncated`.
            cut = (message.dwFlags & MSG_TRUNC) != 0;
            for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr; c = WSA_CMSG_NXTHDR(&message, c)) {
                // The length is checked as well as the type, so the copy below stays within what
                // the message holds.
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                    c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
                    IN_PKTINFO info;
                    std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                    destination = ntohl(info.ipi_addr.s_addr);
                }
            }
        }
    } else {
        n = ::recvfrom(handle_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                       reinterpret_cast<sockaddr*>(&source), &sourceLength);
    }
    const std::int64_t stamp = platform::wallClockNs();
    out = Datagram{};
    if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code == WSAEMSGSIZE) {
            // The buffer was filled before the error was raised: a 1500-byte datagram read into
            // 1024 bytes is reported with size 1024 and marked as truncated.
            out.size = capacity;
            out.truncated = true;
        } else {
            // A port-unreachable report for an earlier send of this socket
            // (WSAECONNRESET) is not a datagram; there is nothing to take.
            return code == WSAEINTR ? ReceiveResult::interrupted : ReceiveResult::timeout;
        }
    } else {
        out.size = static_cast<std::size_t>(n);
        out.truncated = cut;
    }
    out.receivedNs = stamp;
    out.sourceAddress = ntohl(source.sin_addr.s_addr);
    out.sourcePort = ntohs(source.sin_port);
    out.destinationAddress = destination;
    return ReceiveResult::datagram;
}

}  // namespace oscpkt
