// Winsock has no call that takes several datagrams: the listener's wait,
// then its receives without waiting until the queue is empty.
#include "tap/intake.hpp"

namespace tap {

Intake::Intake() : buffers_(new unsigned char[static_cast<std::size_t>(kBatch) * kCapacity]) {}

Intake::~Intake() = default;

bool Intake::open(const std::string& host, int port, std::string& error) {
    if (!windows_.open(host, port, error)) return false;
    boundAddress_ = windows_.boundAddress();
    boundPort_ = windows_.boundPort();
    return true;
}

int Intake::take(std::int64_t timeoutNs) {
    if (timeoutNs != 0) ++waits_;
    int n = 0;
    for (std::int64_t wait = timeoutNs; n < kBatch; wait = 0) {
        const oscpkt::ReceiveResult r =
            windows_.receive(buffers_.get() + static_cast<std::size_t>(n) * kCapacity, kCapacity, wait,
                             taken_[static_cast<std::size_t>(n)]);
        if (r == oscpkt::ReceiveResult::failed) return n > 0 ? n : -1;
        if (r != oscpkt::ReceiveResult::datagram) break;
        ++n;
    }
    return n;
}

}  // namespace tap
