// The one rule for a capped rate, used wherever the companions cap one: a
// --to destination, a map's [[output]], a MIDI message, a web client's feed.
#pragma once

#include <cstdint>
#include <string>

namespace common {

// Datagrams (or messages) a second that a cap may ask for.
constexpr double kMinRate = 0.1;
constexpr double kMaxRate = 10000;

// Whether `hz` is a rate a cap may ask for (NaN is not); and the bound in
// words, for the line that refuses one: "from 0.1 to 10000 (a second)".
inline bool rateInBounds(double hz) { return hz >= kMinRate && hz <= kMaxRate; }
extern const char* const kRateBounds;

// A number from kMinRate to kMaxRate, as "@HZ" and a map's `rate` write it.
bool parseRate(const std::string& text, double& hz);

// Slots one period apart, on a grid that does not drift with the moments
// values happen to arrive; after a pause the grid starts again from now, so
// the first value after a still moment goes out at once instead of a burst
// catching up.
class RateCap {
public:
    explicit RateCap(double perSecond);
    // True when a slot has come by `nowNs`.
    bool due(std::int64_t nowNs) const { return nowNs >= next_; }
    // Uses the slot that has come: the next one follows it by a period.
    void advance(std::int64_t nowNs) { next_ = next_ + period_ > nowNs ? next_ + period_ : nowNs + period_; }
    // Both at once, for a caller whose send cannot fail.
    bool take(std::int64_t nowNs) {
        if (!due(nowNs)) return false;
        advance(nowNs);
        return true;
    }
    // A reload: the next slot stays where `o` had it.
    void continueFrom(const RateCap& o) { next_ = o.next_; }
    std::int64_t nextSlotNs() const { return next_; }
    std::int64_t periodNs() const { return period_; }

private:
    std::int64_t period_;
    std::int64_t next_ = 0;
};

}  // namespace common
