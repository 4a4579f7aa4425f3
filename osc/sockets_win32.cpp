// Windows Sockets 2 for the link.
#include "sockets.hpp"

namespace oscpkt {
namespace sys {
namespace {

constexpr WORD kWinsockVersion = 0x0202;  // 2.2: major in the low byte

bool startWinsock() {
    WSADATA info;
    return ::WSAStartup(kWinsockVersion, &info) == 0;
}

}  // namespace

// Every successful WSAStartup is matched by exactly one WSACleanup: Winsock
// counts them, and an unmatched cleanup would tear the layer down under
// another link of the same process.
SocketsLayer::SocketsLayer() : started_(startWinsock()) {}
SocketsLayer::SocketsLayer(const SocketsLayer&) : started_(startWinsock()) {}
SocketsLayer::~SocketsLayer() {
    if (started_) ::WSACleanup();
}

int resolve(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    return ::getaddrinfo(node, service, hints, result);
}

void freeResolved(addrinfo* list) {
    if (list != nullptr) ::freeaddrinfo(list);
}

const char* resolveErrorText(int code) { return ::gai_strerrorA(code); }

SocketHandle openSocket(int family, int type, int protocol) {
    // What socket() does (an overlapped socket), and not inheritable: the
    // link must not leak into programs the host process might start.
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool connectSocket(SocketHandle socket, const sockaddr* address, AddressLength length) {
    return ::connect(socket, address, length) == 0;
}

void closeSocket(SocketHandle socket) { ::closesocket(socket); }

SendResult sendDatagram(SocketHandle socket, const void* data, std::uint32_t size) {
    // WSAEINTR (10004) means the blocking call was cancelled before the
    // datagram was queued, so sending it again cannot duplicate it. The retry
    // is bounded because Winsock 2 only reports it for a cancelled call,
    // and a link that keeps being cancelled must still return promptly.
    constexpr int kAttempts = 3;
    int sent = SOCKET_ERROR;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        sent = ::send(socket, static_cast<const char*>(data), static_cast<int>(size), 0);
        if (sent != SOCKET_ERROR || ::WSAGetLastError() != WSAEINTR) break;
    }
    if (sent == SOCKET_ERROR) return SendResult::failed;
    return static_cast<std::uint32_t>(sent) == size ? SendResult::sent : SendResult::shortCount;
}

}  // namespace sys
}  // namespace oscpkt
