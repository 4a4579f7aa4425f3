// POSIX receiving socket: the kernel's receive time (SO_TIMESTAMPNS) and
// the destination address (IP_PKTINFO) come with each datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "clock.hpp"
#include "stop.hpp"
#include "listener_posix.hpp"
#include "udp_listener.hpp"

namespace oscpkt {

UdpListener::~UdpListener() {
    if (handle_ != sys::kInvalidSocket) ::close(handle_);
}

bool UdpListener::open(const std::string& host, int port, std::string& error) {
    // On failure the helper has closed what it opened and returns the invalid value, which the
    // destructor takes as nothing to close.
    handle_ = detail::openListeningSocket(host, port, boundAddress_, boundPort_, error);
    return handle_ != sys::kInvalidSocket;
}

ReceiveResult UdpListener::receive(unsigned char* buffer, std::size_t capacity, std::int64_t timeoutNs,
                                   Datagram& out) {
    // A zero timeout skips the poll: the receive below does not block, so it alone answers whether
    // a datagram is there.
    if (timeoutNs != 0) {
        const ReceiveResult ready = detail::waitReadable(handle_, timeoutNs);
        if (ready != ReceiveResult::datagram) return ready;
    }
    iovec part{buffer, capacity};
    sockaddr_in source{};
    alignas(cmsghdr) unsigned char control[detail::kListenControlSize];
    // Built anew for each call, because recvmsg overwrites the name and control lengths with what
    // it actually filled in.
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof source;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // Even after a successful wait the datagram can be gone, for instance dropped by the kernel
    // for a bad checksum. MSG_DONTWAIT turns that into a timeout instead of a block that a stop
    // request could not end.
    const ssize_t n = ::recvmsg(handle_, &header, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::timeout;
        return errno == EINTR ? ReceiveResult::interrupted : ReceiveResult::failed;
    }
    detail::readReceived(header, static_cast<std::size_t>(n), source, boundAddress_, out);
    return ReceiveResult::datagram;
}

namespace detail {

int openListeningSocket(const std::string& host, int port, std::uint32_t& boundAddress, std::uint16_t& boundPort,
                        std::string& error) {
    sockaddr_in address{};
    if (!resolveListenAddress(host, port, address, error)) return sys::kInvalidSocket;
    const int fd = sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd == sys::kInvalidSocket) {
        error = std::string("socket: ") + std::strerror(errno);
        return sys::kInvalidSocket;
    }
    // Both options go on before bind, ahead of the first datagram that can queue. Their results
    // are not checked, since readReceived has a fallback for a missing stamp and for a missing
    // address.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Room for seconds of the stream, so a burst of catch-up cycles or a
    // slow moment of ours loses nothing. Above the system's limit
    // (net.core.rmem_max) only a privileged process may go; others get less.
    int buffer = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The text is made before close, which may overwrite errno.
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return sys::kInvalidSocket;
    }
    // The address is read back from the socket because with port 0 the system picks the port. Both
    // results are stored in host byte order.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundAddress = ntohl(address.sin_addr.s_addr);
    boundPort = ntohs(address.sin_port);
    return fd;
}

// Callers must not pass zero: only a positive timeout sets a limit, so zero would wait without end
// just as a negative one does. A timeout of 1500000000 ns becomes 1 s and 500000000 ns.
ReceiveResult waitReadable(int fd, std::int64_t timeoutNs) {
    // The stop descriptor in the same wait: a Ctrl-C that comes just
    // before the wait begins still ends it.
    pollfd p[2] = {{fd, POLLIN, 0}, {platform::stopDescriptor(), POLLIN, 0}};
    timespec limit{};
    if (timeoutNs > 0) {
        limit.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
        limit.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
    }
    // A negative stop descriptor means there is none to watch, and only the socket is polled.
    const nfds_t count = p[1].fd >= 0 ? 2 : 1;
    const int ready = ::ppoll(p, count, timeoutNs > 0 ? &limit : nullptr, nullptr);
    if (ready < 0) return errno == EINTR ? ReceiveResult::interrupted : ReceiveResult::failed;
    if (ready == 0) return ReceiveResult::timeout;
    // The socket is looked at first, so a datagram wins when a stop request is pending too. Any
    // event on it counts, errors included, which leaves it to recvmsg to report them.
    if (p[0].revents == 0) return ReceiveResult::interrupted;
    return ReceiveResult::datagram;
}

void readReceived(const msghdr& header, std::size_t size, const sockaddr_in& source, std::uint32_t boundAddress,
                  Datagram& out) {
    // The reset matters for the stamp: a receivedNs still 0 after the loop is how a missing kernel
    // time is recognised.
    out = Datagram{};
    out.size = size;
    out.truncated = (header.msg_flags & MSG_TRUNC) != 0;
    out.sourceAddress = ntohl(source.sin_addr.s_addr);
    out.sourcePort = ntohs(source.sin_port);
    out.destinationAddress = boundAddress;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            // Copied out rather than read through a cast pointer, as control data need not be
            // aligned for the type it holds.
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            out.receivedNs = std::int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // This is the destination from the packet's own header. It replaces the bound address,
            // which for a listener on all addresses would say only 0.0.0.0.
            out.destinationAddress = ntohl(info.ipi_addr.s_addr);
        }
    }
    if (out.receivedNs == 0) out.receivedNs = platform::wallClockNs();
}

}  // namespace detail

}  // namespace oscpkt
