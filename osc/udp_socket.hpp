// The UDP output link: one datagram socket, connected once, that sends each
// packet as exactly one datagram. It never receives, never binds and never
// reconnects by itself.
//
// Failures never throw: each call reports through its boolean result, and the
// first failure text is kept (`errorMessage`) until the next `connectTo`.
#pragma once

#include <cstdint>
#include <string>

#include "sockets.hpp"

namespace oscpkt {

// Address family asked of the resolver by `connectTo`.
enum FamilyOption : int {
    kAnyFamily = 0,  // any value other than 1 and 2 means the same
    kIPv4Only = 1,
    kIPv6Only = 2,
};

class UdpSocket {
public:
    // Starts the system's sockets layer (a no-op outside Windows).
    UdpSocket();
    // Closes the socket, if open, and releases the sockets layer.
    ~UdpSocket();

    // One owner per socket: copying would close it twice.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;

    // Closes any socket held, clears the error, resolves `host`:`port` and
    // connects to the first resolver entry that accepts. True when connected.
    bool connectTo(const std::string& host, int port, int familyOption = kAnyFamily);

    // Sends `size` bytes from `data` as one datagram. `data` is not kept.
    // True when the system took the whole datagram.
    bool sendPacket(const void* data, std::uint32_t size);

    bool isOk() const { return error_.empty(); }
    bool isOpen() const { return handle_ != sys::kInvalidSocket; }
    const std::string& errorMessage() const { return error_; }

    // For inspection (local address, family); the link keeps ownership.
    sys::SocketHandle nativeHandle() const { return handle_; }
    // The resolved address the socket is connected to; all zero otherwise.
    const sockaddr_storage& destination() const { return destination_; }

private:
    void setError(const char* text);
    void close();

    sys::SocketsLayer layer_;
    std::string error_;
    sys::SocketHandle handle_ = sys::kInvalidSocket;
    sockaddr_storage destination_{};
};

}  // namespace oscpkt
