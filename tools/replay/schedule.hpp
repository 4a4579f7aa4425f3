// When each packet of a capture goes out in trackosc-replay: its capture
// time relative to the first packet of the pass, divided by the speed,
// from the moment the pass began; passes of --loop follow each other by
// one period of the capture. Capture time stamps may be anything a 64-bit
// number holds (going backwards, centuries apart): every step here
// saturates instead of overflowing, and a moment beyond kFarNs is
// "later than anybody waits".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace replay {

constexpr double kMinSpeed = 0.001;
constexpr double kMaxSpeed = 1000;

// About 146 years: no wait is longer, and no sum of two such moments and
// a monotonic clock reading overflows 64 bits.
constexpr std::int64_t kFarNs = std::int64_t{1} << 62;

// From kMinSpeed to kMaxSpeed; NaN and infinities are not.
bool speedInRange(double speed);

// a + b, held at the 64-bit limits.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

// (toNs - fromNs) / speed, exact for any two 64-bit times at speed 1,
// held to [-kFarNs, kFarNs].
std::int64_t scaledInterval(std::int64_t fromNs, std::int64_t toNs, double speed);

class Schedule {
public:
    explicit Schedule(double speed) : speed_(speed) {}

    // A pass whose first packet is due at `startNs` (monotonic clock).
    void beginPass(std::int64_t startNs);
    // When the packet captured at `captureNs` is due. The first packet of
    // the first pass also sets the period the passes are apart.
    std::int64_t due(std::int64_t captureNs);
    // Where the next pass begins: one period (as played) after the latest
    // packet of this pass was due, so a loop keeps the stream's cadence
    // and never sends in a tight loop, even when the capture is a single
    // packet or its time stamps are all the same.
    std::int64_t nextPassStart();

    // The capture's median period between packets, from its first pass
    // (positive intervals only); the stream's period when there is none.
    std::int64_t periodNs();

private:
    double speed_;
    std::int64_t passStartNs_ = 0, latestDueNs_ = 0;
    std::int64_t firstCaptureNs_ = 0, previousCaptureNs_ = 0;
    bool inPass_ = false, firstPass_ = true, havePeriod_ = false;
    std::int64_t periodNs_ = 0;
    std::vector<std::int64_t> intervals_;
};

}  // namespace replay
