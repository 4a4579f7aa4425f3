// The forwarding thread's socket: one wait, then one call that takes every
// datagram queued (up to a batch), so that a datagram costs two system
// calls on its way in however the stream comes. intake_posix.cpp
// (recvmmsg) and intake_win32.cpp (Winsock, one at a time) implement it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "osc/udp_listener.hpp"

namespace tap {

class Intake {
public:
    // What one call takes at most; a catch-up burst of the bridge is 8.
    static constexpr int kBatch = 16;
    static constexpr std::size_t kCapacity = 65536;

    Intake();
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Binds to `host`:`port` as oscpkt::UdpListener does (a large receive
    // buffer, the kernel's receive stamps, the destination address).
    bool open(const std::string& host, int port, std::string& error);
    std::uint32_t boundAddress() const { return boundAddress_; }
    std::uint16_t boundPort() const { return boundPort_; }

    // Waits up to `timeoutNs` (0: not at all) for a datagram, ending early
    // at a stop, and takes what is queued. The number taken; -1 when
    // receiving failed.
    int take(std::int64_t timeoutNs);
    const unsigned char* data(int i) const { return buffers_.get() + static_cast<std::size_t>(i) * kCapacity; }
    const oscpkt::Datagram& datagram(int i) const { return taken_[static_cast<std::size_t>(i)]; }
    // Waits made that may have slept, since the start: each sleeps at most
    // once, which tells the thread's sleeps in its wait from those outside.
    std::uint64_t waits() const { return waits_; }

private:
    std::unique_ptr<unsigned char[]> buffers_;
    std::array<oscpkt::Datagram, kBatch> taken_{};
    std::uint64_t waits_ = 0;
    std::uint32_t boundAddress_ = 0;
    std::uint16_t boundPort_ = 0;
    std::intptr_t socket_ = -1;
    oscpkt::UdpListener windows_;  // Windows: the listener takes them one by one
};

}  // namespace tap
