// POSIX sockets for the link. There is no sockets layer to start.
#include "sockets.hpp"

#include <cerrno>
#include <unistd.h>

namespace oscpkt {
namespace sys {

SocketsLayer::SocketsLayer() : started_(true) {}
SocketsLayer::SocketsLayer(const SocketsLayer&) : started_(true) {}
SocketsLayer::~SocketsLayer() = default;

int resolve(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    return ::getaddrinfo(node, service, hints, result);
}

void freeResolved(addrinfo* list) {
    if (list != nullptr) ::freeaddrinfo(list);
}

const char* resolveErrorText(int code) { return ::gai_strerror(code); }

SocketHandle openSocket(int family, int type, int protocol) {
    // Close-on-exec: the link must not leak into programs the host process
    // might start.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

bool connectSocket(SocketHandle socket, const sockaddr* address, AddressLength length) {
    // connect() on a datagram socket only records the peer, so an interrupt
    // cannot leave it half done: repeating it is safe.
    int rc;
    do {
        rc = ::connect(socket, address, length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void closeSocket(SocketHandle socket) { ::close(socket); }

SendResult sendDatagram(SocketHandle socket, const void* data, std::uint32_t size) {
    // A signal that arrives while send() blocks for buffer space interrupts it
    // before any byte is queued, so sending again cannot duplicate the
    // datagram; the bound keeps a storm of signals from holding up the cycle.
    // Anything else (ECONNREFUSED after an ICMP port unreachable, ENOBUFS) is
    // this datagram's loss only; the next cycle sends as usual.
    constexpr int kAttempts = 3;
    ssize_t sent = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        sent = ::send(socket, data, size, 0);
        if (sent >= 0 || errno != EINTR) break;
    }
    if (sent < 0) return SendResult::failed;
    return static_cast<std::size_t>(sent) == size ? SendResult::sent : SendResult::shortCount;
}

}  // namespace sys
}  // namespace oscpkt
