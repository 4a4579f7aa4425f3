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
#include "udp_listener.hpp"

namespace oscpkt {

UdpListener::~UdpListener() {
    if (handle_ != sys::kInvalidSocket) ::close(handle_);
}

bool UdpListener::open(const std::string& host, int port, std::string& error) {
    sockaddr_in address{};
    if (!detail::resolveListenAddress(host, port, address, error)) return false;
    const std::string service = std::to_string(port);
    handle_ = sys::openSocket(AF_INET, SOCK_DGRAM, 0);
    if (handle_ == sys::kInvalidSocket) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    ::setsockopt(handle_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(handle_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Room for seconds of the stream, so a burst of catch-up cycles or a
    // slow moment of ours loses nothing. Above the system's limit
    // (net.core.rmem_max) only a privileged process may go; others get less.
    int buffer = 4 << 20;
    if (::setsockopt(handle_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        ::close(handle_);
        handle_ = sys::kInvalidSocket;
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length);
    boundAddress_ = ntohl(address.sin_addr.s_addr);
    boundPort_ = ntohs(address.sin_port);
    return true;
}

ReceiveResult UdpListener::receive(unsigned char* buffer, std::size_t capacity, std::int64_t timeoutNs,
                                   Datagram& out) {
    if (timeoutNs != 0) {
        // The stop descriptor in the same wait: a Ctrl-C that comes just
        // before the wait begins still ends it.
        pollfd p[2] = {{handle_, POLLIN, 0}, {platform::stopDescriptor(), POLLIN, 0}};
        timespec limit{};
        if (timeoutNs > 0) {
            limit.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
            limit.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
        }
        const nfds_t count = p[1].fd >= 0 ? 2 : 1;
        const int ready = ::ppoll(p, count, timeoutNs > 0 ? &limit : nullptr, nullptr);
        if (ready < 0) return errno == EINTR ? ReceiveResult::interrupted : ReceiveResult::failed;
        if (ready == 0) return ReceiveResult::timeout;
        if (p[0].revents == 0) return ReceiveResult::interrupted;
    }
    iovec part{buffer, capacity};
    sockaddr_in source{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof source;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(handle_, &header, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::timeout;
        return errno == EINTR ? ReceiveResult::interrupted : ReceiveResult::failed;
    }
    out = Datagram{};
    out.size = static_cast<std::size_t>(n);
    out.truncated = (header.msg_flags & MSG_TRUNC) != 0;
    out.sourceAddress = ntohl(source.sin_addr.s_addr);
    out.sourcePort = ntohs(source.sin_port);
    out.destinationAddress = boundAddress_;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            out.receivedNs = std::int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.destinationAddress = ntohl(info.ipi_addr.s_addr);
        }
    }
    if (out.receivedNs == 0) out.receivedNs = platform::wallClockNs();
    return ReceiveResult::datagram;
}

}  // namespace oscpkt
