#include "replay/schedule.hpp"

#include <algorithm>
#include <limits>

#include "stream/contract.hpp"

namespace replay {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The median comes from this many intervals at most (over four minutes of
// the stream): the period of a capture is the same in its first minutes as
// in its last, and an hour-long capture need not be held in memory.
constexpr std::size_t kIntervalSamples = 65536;

std::int64_t clampFar(std::int64_t v) { return v > kFarNs ? kFarNs : v < -kFarNs ? -kFarNs : v; }

}  // namespace

bool speedInRange(double speed) { return speed >= kMinSpeed && speed <= kMaxSpeed; }

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > kMax - b) return kMax;
    if (b < 0 && a < kMin - b) return kMin;
    return a + b;
}

std::int64_t scaledInterval(std::int64_t fromNs, std::int64_t toNs, double speed) {
    // The distance as an unsigned magnitude: two's complement subtraction
    // modulo 2^64 is exact for any pair, and the magnitude fits.
    const bool negative = toNs < fromNs;
    const std::uint64_t magnitude = negative ? static_cast<std::uint64_t>(fromNs) - static_cast<std::uint64_t>(toNs)
                                             : static_cast<std::uint64_t>(toNs) - static_cast<std::uint64_t>(fromNs);
    std::int64_t scaled;
    if (speed == 1 && magnitude <= static_cast<std::uint64_t>(kFarNs)) {
        scaled = static_cast<std::int64_t>(magnitude);
    } else {
        const double v = static_cast<double>(magnitude) / speed;
        // Written so that a NaN lands on the far limit too.
        scaled = v < static_cast<double>(kFarNs) ? static_cast<std::int64_t>(v) : kFarNs;
    }
    return negative ? -scaled : scaled;
}

void Schedule::beginPass(std::int64_t startNs) {
    passStartNs_ = startNs;
    latestDueNs_ = startNs;
    inPass_ = false;
}

std::int64_t Schedule::due(std::int64_t captureNs) {
    if (!inPass_) {
        inPass_ = true;
        firstCaptureNs_ = captureNs;
    } else if (firstPass_ && captureNs > previousCaptureNs_ && intervals_.size() < kIntervalSamples) {
        intervals_.push_back(scaledInterval(previousCaptureNs_, captureNs, 1));
    }
    previousCaptureNs_ = captureNs;
    const std::int64_t at = saturatingAdd(passStartNs_, scaledInterval(firstCaptureNs_, captureNs, speed_));
    latestDueNs_ = std::max(latestDueNs_, at);
    return at;
}

std::int64_t Schedule::periodNs() {
    if (!havePeriod_) {
        periodNs_ = trackosc::kPeriodNs;
        if (!intervals_.empty()) {
            const auto middle = intervals_.begin() + static_cast<std::ptrdiff_t>(intervals_.size() / 2);
            std::nth_element(intervals_.begin(), middle, intervals_.end());
            periodNs_ = clampFar(*middle);
        }
        havePeriod_ = true;
        intervals_.clear();
        intervals_.shrink_to_fit();
    }
    return periodNs_;
}

std::int64_t Schedule::nextPassStart() {
    firstPass_ = false;
    return saturatingAdd(latestDueNs_, scaledInterval(0, periodNs(), speed_));
}

}  // namespace replay
