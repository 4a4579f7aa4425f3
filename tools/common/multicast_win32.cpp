// A group's socket on Windows: non-blocking once, as for the companions'
// other destinations. Winsock takes a DWORD for each of these options.
#include "common/multicast.hpp"

#include <string>

namespace common {
namespace {

// The DWORD parameter converts each caller's argument to the size Winsock reads. The error number
// is fetched at once, before another socket call can replace it.
bool option(SOCKET handle, int name, DWORD value, const char* what, std::string& error) {
    if (::setsockopt(handle, IPPROTO_IP, name, reinterpret_cast<const char*>(&value), sizeof value) == 0)
        return true;
    error = std::string(what) + ": error " + std::to_string(::WSAGetLastError());
    return false;
}

}  // namespace

GroupSender::~GroupSender() {
    if (handle_ != oscpkt::sys::kInvalidSocket) ::closesocket(handle_);
}

bool GroupSender::open(const oscpkt::Endpoint& group, const MulticastSettings& settings, std::string& error) {
    handle_ = oscpkt::sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (handle_ == INVALID_SOCKET) {
        error = "socket: error " + std::to_string(::WSAGetLastError());
        return false;
    }
    // send() relies on this: with a full buffer it gets WSAEWOULDBLOCK and drops the datagram
    // instead of holding up its thread.
    u_long nonBlocking = 1;
    ::ioctlsocket(handle_, FIONBIO, &nonBlocking);
    const sockaddr_in a = oscpkt::detail::toSockaddr(group);
    // The chain stops at the first failure, so `error` names that option. The options come before
    // connect(), because the chosen interface bears on the local address that connect() settles
    // and getsockname() reads below.
    bool ok = option(handle_, IP_MULTICAST_TTL, static_cast<DWORD>(settings.ttl), "IP_MULTICAST_TTL", error) &&
              option(handle_, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP", error) &&
              (settings.interfaceAddress == 0 ||
               option(handle_, IP_MULTICAST_IF, htonl(settings.interfaceAddress), "IP_MULTICAST_IF", error));
    if (ok && ::connect(handle_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        error = "connect: error " + std::to_string(::WSAGetLastError());
        ok = false;
    }
    if (!ok) {
        ::closesocket(handle_);
        // Marks the handle as closed, so the destructor does not close it a second time.
        handle_ = oscpkt::sys::kInvalidSocket;
        return false;
    }
    sockaddr_in mine{};
    int length = sizeof mine;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&mine), &length);
    local_ = {ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port)};
    return true;
}

// Sorts the result into three outcomes: dropped for a passing shortage, sent when the datagram
// went out, refused for the remaining errors. A dropped datagram is not tried again here.
oscpkt::SendOutcome GroupSender::send(const unsigned char* data, std::size_t size) {
    const int n = ::send(handle_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
    if (n == static_cast<int>(size)) return oscpkt::SendOutcome::sent;
    if (n >= 0) return oscpkt::SendOutcome::dropped;
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return oscpkt::SendOutcome::dropped;
    // One computer's port-unreachable says nothing of the group's others.
    if (code == WSAECONNRESET || code == WSAECONNREFUSED) return oscpkt::SendOutcome::sent;
    return oscpkt::SendOutcome::refused;
}

}  // namespace common
