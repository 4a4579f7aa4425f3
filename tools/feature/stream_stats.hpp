// What the tap counts of the stream, for its view and the page alike:
// counts and rates, the cadence from the receive times, the senders, and
// the newest values of both hands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "feature/sample.hpp"

namespace tap {

class StreamStats {
public:
    // Every datagram received, whether it is the bridge's bundle or not.
    void add(std::int64_t receivedNs, std::uint32_t address, std::uint16_t port, bool isBundle, const Sample* sample);

    struct Second {
        double bundlesPerSecond = 0, messagesPerSecond = 0;
        double deviationP50Us = 0, deviationP99Us = 0;  // |period - 4 ms| over the last second
        std::size_t senders = 0;                        // distinct senders within the last second
    };
    Second lastSecond(std::int64_t nowNs) const;

    std::uint64_t received() const { return received_; }
    std::uint64_t bundles() const { return bundles_; }
    std::uint64_t malformed() const { return malformed_; }
    std::uint64_t gapsOver8ms() const { return gaps_; }
    std::size_t longestBurst() const { return longestBurst_; }
    bool haveSample() const { return haveSample_; }
    const Sample& newest() const { return newest_; }
    std::uint32_t senderAddress() const { return senderAddress_; }
    std::uint16_t senderPort() const { return senderPort_; }

private:
    struct Arrival {
        std::int64_t ns;
        bool bundle;
    };
    struct Sender {
        std::uint32_t address;
        std::uint16_t port;
        std::int64_t lastNs;
    };

    std::vector<Arrival> arrivals_;  // the last few seconds, oldest first
    std::vector<Sender> senders_;
    std::uint64_t received_ = 0, bundles_ = 0, malformed_ = 0, gaps_ = 0;
    std::size_t burst_ = 0, longestBurst_ = 0;
    std::int64_t lastBundleNs_ = 0;
    bool haveSample_ = false;
    Sample newest_{};
    std::uint32_t senderAddress_ = 0;
    std::uint16_t senderPort_ = 0;
};

std::string ipv4Text(std::uint32_t address);

}  // namespace tap
