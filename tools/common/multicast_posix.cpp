// A group's socket on POSIX: MSG_DONTWAIT on each send, as for the
// companions' other destinations.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/multicast.hpp"

namespace common {
namespace {

bool option(int handle, int name, const void* value, socklen_t size, const char* what, std::string& error) {
    if (::setsockopt(handle, IPPROTO_IP, name, value, size) == 0) return true;
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

GroupSender::~GroupSender() {
    if (handle_ != oscpkt::sys::kInvalidSocket) ::close(handle_);
}

bool GroupSender::open(const oscpkt::Endpoint& group, const MulticastSettings& settings, std::string& error) {
    handle_ = oscpkt::sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (handle_ == oscpkt::sys::kInvalidSocket) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Linux takes an int for both; the BSDs and macOS want one byte.
#ifdef __linux__
    const int ttl = settings.ttl, loop = 1;
#else
    const unsigned char ttl = static_cast<unsigned char>(settings.ttl), loop = 1;
#endif
    in_addr via{};
    via.s_addr = htonl(settings.interfaceAddress);
    const sockaddr_in a = oscpkt::detail::toSockaddr(group);
    bool ok = option(handle_, IP_MULTICAST_TTL, &ttl, sizeof ttl, "IP_MULTICAST_TTL", error) &&
              option(handle_, IP_MULTICAST_LOOP, &loop, sizeof loop, "IP_MULTICAST_LOOP", error) &&
              (settings.interfaceAddress == 0 ||
               option(handle_, IP_MULTICAST_IF, &via, sizeof via, "IP_MULTICAST_IF", error));
    if (ok && ::connect(handle_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::close(handle_);
        handle_ = oscpkt::sys::kInvalidSocket;
        return false;
    }
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&mine), &length);
    local_ = {ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port)};
    return true;
}

oscpkt::SendOutcome GroupSender::send(const unsigned char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(handle_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) return oscpkt::SendOutcome::sent;
        if (n >= 0) return oscpkt::SendOutcome::dropped;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM)
            return oscpkt::SendOutcome::dropped;
        // A port-unreachable answer from one computer of the group says
        // nothing of the others: the datagram went out.
        if (errno == ECONNREFUSED) return oscpkt::SendOutcome::sent;
        return oscpkt::SendOutcome::refused;  // no route to the group, no interface up
    }
}

}  // namespace common
