// A bound UDP socket that receives datagrams, for programs that listen to
// the stream (the bridge itself never receives). Each datagram comes with
// the time the system received it and the addresses it travelled between.
// listener_posix.cpp and listener_win32.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sockets.hpp"

namespace oscpkt {

struct Datagram {
    std::size_t size = 0;         // bytes received; longer datagrams are cut to the buffer
    bool truncated = false;       // the datagram was longer than the buffer
    std::int64_t receivedNs = 0;  // receive time, ns since the Unix epoch: the kernel's
                                  // stamp where there is one, else read right after
    std::uint32_t sourceAddress = 0;  // IPv4, host order
    std::uint16_t sourcePort = 0;
    std::uint32_t destinationAddress = 0;  // the address it was sent to, host order
};

enum class ReceiveResult { datagram, timeout, interrupted, failed };

class UdpListener {
public:
    UdpListener() = default;
    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    // Binds an IPv4 socket to `host`:`port` (a numeric address or a name the
    // resolver gives IPv4 for). On failure `error` says why.
    bool open(const std::string& host, int port, std::string& error);

    // Waits up to `timeoutNs` (negative: without limit; 0: not at all) for a
    // datagram and takes it into `buffer`. A signal, or a stop requested
    // through platform/stop.hpp, ends the wait early with `interrupted`.
    ReceiveResult receive(unsigned char* buffer, std::size_t capacity, std::int64_t timeoutNs, Datagram& out);

    std::uint32_t boundAddress() const { return boundAddress_; }
    std::uint16_t boundPort() const { return boundPort_; }

private:
    sys::SocketsLayer layer_;
    sys::SocketHandle handle_ = sys::kInvalidSocket;
    std::uint32_t boundAddress_ = 0;
    std::uint16_t boundPort_ = 0;
};

namespace detail {
// The IPv4 address to bind for `host` (empty: any) and `port`.
bool resolveListenAddress(const std::string& host, int port, sockaddr_in& out, std::string& error);
}  // namespace detail

}  // namespace oscpkt
