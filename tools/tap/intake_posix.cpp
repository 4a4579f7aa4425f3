/*
 * Waits for the socket to turn readable, then drains up to a batch with one recvmmsg, each
 * datagram into its own slot of one large buffer. The index ties things together: header, buffer
 * slot and taken datagram i belong to the same packet. A successful open() must come before
 * take(), which uses the descriptor stored there. The next take() writes over the slots, so a
 * caller has to be done with data(i) and datagram(i) by then.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "osc/listener_posix.hpp"
#include "tap/intake.hpp"

namespace tap {
namespace {

constexpr std::size_t kControl = oscpkt::detail::kListenControlSize;

struct Headers {
    std::array<mmsghdr, Intake::kBatch> messages{};
    std::array<iovec, Intake::kBatch> parts{};
    std::array<sockaddr_in, Intake::kBatch> sources{};
    alignas(cmsghdr) unsigned char control[Intake::kBatch][kControl];
};

}  // namespace

Intake::Intake() : buffers_(new unsigned char[static_cast<std::size_t>(kBatch) * kCapacity]) {}

Intake::~Intake() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

bool Intake::open(const std::string& host, int port, std::string& error) {
    const int fd = oscpkt::detail::openListeningSocket(host, port, boundAddress_, boundPort_, error);
    if (fd < 0) return false;
    socket_ = fd;
    return true;
}

int Intake::take(std::int64_t timeoutNs) {
    const int fd = static_cast<int>(socket_);
    // Zero skips the wait and leaves waits_ alone; MSG_DONTWAIT then makes an empty queue return
    // at once.
    if (timeoutNs != 0) {
        ++waits_;
        const oscpkt::ReceiveResult ready = oscpkt::detail::waitReadable(fd, timeoutNs);
        if (ready == oscpkt::ReceiveResult::failed) return -1;
        if (ready != oscpkt::ReceiveResult::datagram) return 0;
    }
    // Made anew for each call: recvmmsg writes the lengths back into them.
    Headers h;
    for (int i = 0; i < kBatch; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        // Slots do not overlap: at 65536 bytes each, datagram 2 starts at byte 131072.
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
    // An empty queue or a signal counts as zero datagrams, so the caller carries on; -1 is left
    // for other errors.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        oscpkt::detail::readReceived(h.messages[k].msg_hdr, h.messages[k].msg_len, h.sources[k], boundAddress_,
                                     taken_[k]);
    }
    return n;
}

}  // namespace tap
