// The control port: OSC messages from a phone, a tablet or a script that
// drive the maps' actions (control/commands.hpp). Its socket is its own,
// apart from the stream's, so that nothing sent to it is ever forwarded
// as stream data; its thread receives, reads and posts into the actions'
// queue, and the forwarding thread takes them between two bundles. It
// answers nothing: what it took and refused is counted for the view and
// the closing lines, and said on stderr, each kind of refusal at most
// once a second.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "control/commands.hpp"
#include "feature/sides.hpp"
#include "map/actions.hpp"
#include "osc/udp_listener.hpp"

namespace control {

class ControlPort {
public:
    ControlPort() = default;
    ~ControlPort() { stop(); }
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;

    // Binds HOST:PORT before the run; false with `error`.
    bool open(const std::string& host, int port, std::string& error);
    // A destination at `to` would send into this port.
    bool receives(const oscpkt::Endpoint& to) const;
    // Then its thread posts what it reads into `actions`.
    void start(map::Actions& actions, tap::Say say);
    void stop();
    // "control HOST:PORT: N taken, M refused (...)"
    std::string status() const;

private:
    void run();
    void take(const unsigned char* data, const oscpkt::Datagram& d, std::int64_t nowNs);
    void sayAtMostEverySecond(Refusal why, const std::string& text, std::int64_t nowNs);
    void noticeRefusedByMaps(std::int64_t nowNs);

    oscpkt::UdpListener socket_;
    std::string where_;
    map::Actions* actions_ = nullptr;
    tap::Say say_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> posted_{0}, dropped_{0};
    std::array<std::atomic<std::uint64_t>, kRefusalKinds> refused_{};
    // The port's thread's own.
    std::array<std::int64_t, kRefusalKinds> lastSaid_{};
    std::uint64_t mapsRefusedSeen_ = 0;
};

}  // namespace control
