// The link's behaviour on every platform: the first-failure rule, the walk
// over resolver entries and the checks before a send. The system calls
// themselves are in sockets_posix.cpp / sockets_win32.cpp.
#include "udp_socket.hpp"

#include <cstring>
#include <utility>

namespace oscpkt {
namespace {

int resolverFamily(int familyOption) {
    switch (familyOption) {
        case kIPv4Only: return AF_INET;
        case kIPv6Only: return AF_INET6;
        default: return AF_UNSPEC;
    }
}

}  // namespace

UdpSocket::UdpSocket() {
    if (!layer_.started()) setError("winsock failed to initialise");
}

UdpSocket::~UdpSocket() { close(); }

// Exchanging the handle for the invalid one leaves the source with nothing to close, so its
// destructor cannot close the socket now held here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : layer_(other.layer_),
      error_(std::move(other.error_)),
      handle_(std::exchange(other.handle_, sys::kInvalidSocket)),
      destination_(std::exchange(other.destination_, sockaddr_storage{})) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test, a self-move would close the very socket it is meant to keep.
    if (this != &other) {
        close();
        error_ = std::move(other.error_);
        handle_ = std::exchange(other.handle_, sys::kInvalidSocket);
        destination_ = std::exchange(other.destination_, sockaddr_storage{});
    }
    return *this;
}

// An error already held wins over later ones, so after a failed resolve the "not opened.." of a
// later send does not hide the cause.
void UdpSocket::setError(const char* text) {
    if (error_.empty()) error_ = text;
}

// Resetting both fields makes a second call harmless, and connectTo relies on it to start from an
// invalid handle and a zeroed address.
void UdpSocket::close() {
    if (handle_ != sys::kInvalidSocket) sys::closeSocket(handle_);
    handle_ = sys::kInvalidSocket;
    destination_ = sockaddr_storage{};
}

bool UdpSocket::connectTo(const std::string& host, int port, int familyOption) {
    close();
    error_.clear();

    // The resolver judges the port text; an out-of-range port fails there.
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = resolverFamily(familyOption);
    // Without a socket type the resolver may also list stream entries for the same address.
    hints.ai_socktype = SOCK_DGRAM;

    addrinfo* entries = nullptr;
    const int rc = sys::resolve(host.c_str(), service.c_str(), &hints, &entries);
    if (rc != 0) {
        const char* text = sys::resolveErrorText(rc);
        setError(text != nullptr ? text : "");
        return false;
    }

    for (const addrinfo* entry = entries; entry != nullptr; entry = entry->ai_next) {
        const sys::SocketHandle s =
            sys::openSocket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (s == sys::kInvalidSocket) continue;
        // Connecting a datagram socket only fixes its peer, so success does not show that anyone
        // is listening.
        if (!sys::connectSocket(s, entry->ai_addr, static_cast<sys::AddressLength>(entry->ai_addrlen))) {
            sys::closeSocket(s);
            continue;
        }
        handle_ = s;
        std::size_t length = entry->ai_addrlen;
        // Bounds the copy to the storage; a 16-byte IPv4 address leaves the rest zero from
        // close().
        if (length > sizeof destination_) length = sizeof destination_;
        std::memcpy(&destination_, entry->ai_addr, length);
        break;
    }
    sys::freeResolved(entries);

    // Still invalid after the walk means no entry could be both opened and connected.
    if (handle_ == sys::kInvalidSocket) {
        setError("connect failed");
        return false;
    }
    return true;
}

bool UdpSocket::sendPacket(const void* data, std::uint32_t size) {
    if (!error_.empty() || handle_ == sys::kInvalidSocket) {
        setError("not opened..");
        return false;
    }
    // A writer in its error state hands over null and 0: nothing to send.
    if (data == nullptr || size == 0) return false;
    // A failed send records no error, so the link stays usable and the next packet is tried as
    // usual.
    return sys::sendDatagram(handle_, data, size) == sys::SendResult::sent;
}

}  // namespace oscpkt
