// POSIX sends that never wait: MSG_DONTWAIT on each send, so the socket
// itself stays as the system made it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "udp_sender.hpp"

namespace oscpkt {

UdpSender::~UdpSender() {
    if (handle_ != sys::kInvalidSocket) ::close(handle_);
}

bool UdpSender::open(const Endpoint& to, std::string& error) {
    handle_ = sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (handle_ == sys::kInvalidSocket) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const sockaddr_in a = detail::toSockaddr(to);
    // Connecting a datagram socket sends nothing: it fixes the peer, so send() needs no address,
    // and has the system choose the local address that getsockname reads below.
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // errno is read before close(), which may overwrite it.
        error = std::strerror(errno);
        ::close(handle_);
        // Back to the invalid value, so the destructor does not close the descriptor a second
        // time.
        handle_ = sys::kInvalidSocket;
        return false;
    }
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&mine), &length);
    local_ = {ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port)};
    remote_ = to;
    return true;
}

SendOutcome UdpSender::send(const unsigned char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(handle_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) return SendOutcome::sent;
        // A short count is not retried: the remainder would go out as a datagram of its own.
        if (n >= 0) return SendOutcome::dropped;
        if (errno == EINTR) continue;
        // A full buffer or lack of kernel memory costs this datagram only; other errors, such as
        // ECONNREFUSED, give refused.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM) return SendOutcome::dropped;
        return SendOutcome::refused;
    }
}

}  // namespace oscpkt
