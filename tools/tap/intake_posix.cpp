#include <arpa/inet.h>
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
#include "tap/intake.hpp"

namespace tap {
namespace {

constexpr std::size_t kControl = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo));

struct Headers {
    std::array<mmsghdr, Intake::kBatch> messages{};
    std::array<iovec, Intake::kBatch> parts{};
    std::array<sockaddr_in, Intake::kBatch> sources{};
    alignas(cmsghdr) unsigned char control[Intake::kBatch][kControl];
};

void readMessage(mmsghdr& m, const sockaddr_in& source, std::uint32_t bound, oscpkt::Datagram& out) {
    msghdr& h = m.msg_hdr;
    out = oscpkt::Datagram{};
    out.size = m.msg_len;
    out.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    out.sourceAddress = ntohl(source.sin_addr.s_addr);
    out.sourcePort = ntohs(source.sin_port);
    out.destinationAddress = bound;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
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
}

}  // namespace

Intake::Intake() : buffers_(new unsigned char[static_cast<std::size_t>(kBatch) * kCapacity]) {}

Intake::~Intake() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

bool Intake::open(const std::string& host, int port, std::string& error) {
    sockaddr_in address{};
    if (!oscpkt::detail::resolveListenAddress(host, port, address, error)) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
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
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundAddress_ = ntohl(address.sin_addr.s_addr);
    boundPort_ = ntohs(address.sin_port);
    socket_ = fd;
    return true;
}

int Intake::take(std::int64_t timeoutNs) {
    const int fd = static_cast<int>(socket_);
    if (timeoutNs != 0) {
        // The stop descriptor in the same wait: a Ctrl-C that comes just
        // before the wait begins still ends it.
        pollfd p[2] = {{fd, POLLIN, 0}, {platform::stopDescriptor(), POLLIN, 0}};
        timespec limit{};
        if (timeoutNs > 0) {
            limit.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
            limit.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
        }
        ++waits_;
        const int ready = ::ppoll(p, p[1].fd >= 0 ? 2 : 1, timeoutNs > 0 ? &limit : nullptr, nullptr);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0 || p[0].revents == 0) return 0;
    }
    // Made anew for each call: recvmmsg writes the lengths back into them.
    Headers h;
    for (int i = 0; i < kBatch; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        h.parts[k] = {buffers_.get() + k * kCapacity, kCapacity};
        msghdr& m = h.messages[k].msg_hdr;
        m.msg_name = &h.sources[k];
        m.msg_namelen = sizeof(sockaddr_in);
        m.msg_iov = &h.parts[k];
        m.msg_iovlen = 1;
        m.msg_control = h.control[k];
        m.msg_controllen = kControl;
    }
    const int n = ::recvmmsg(fd, h.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        readMessage(h.messages[k], h.sources[k], boundAddress_, taken_[k]);
    }
    return n;
}

}  // namespace tap
