// POSIX sockets for the link. There is no sockets layer to start.
#include "sockets.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// macOS has no SOCK_CLOEXEC; TRACKOSC_NO_SOCK_CLOEXEC builds the same
// fallback on Linux, so it is tested where it cannot be the default.
#if defined(SOCK_CLOEXEC) && !defined(TRACKOSC_NO_SOCK_CLOEXEC)
#define TRACKOSC_ATOMIC_CLOEXEC 1
#endif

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
#ifdef TRACKOSC_ATOMIC_CLOEXEC
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
    // Not atomic: a fork() by another thread between the two calls would
    // still inherit the socket. The bridge has one thread.
    const SocketHandle s = ::socket(family, type, protocol);
    if (s != kInvalidSocket && ::fcntl(s, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(s);
        return kInvalidSocket;
    }
    return s;
#endif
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
