// The One Euro filter (Casiez, Roussel and Vogel, "1€ Filter: A Simple
// Speed-based Low-pass Filter for Noisy Input in Interactive Systems",
// CHI 2012): a low-pass filter whose cutoff rises with the speed of the
// value, so that a hand at rest is steady and a fast move does not lag.
//
// Its time is each bundle's receive time. Two things the paper's input
// never has are handled here:
//   - a catch-up burst: bundles that arrive microseconds apart would make
//     the derivative (difference over time) explode, so no interval counts
//     as shorter than kMinIntervalNs;
//   - a NaN or infinity from the tracker: it is not filtered. The filter
//     gives its last value again and leaves its state as it was, so the
//     next finite value takes up from there. Before the first finite value
//     there is nothing to give but the input itself.
#pragma once

#include <cstdint>

namespace map {

struct OneEuroParameters {
    double minCutoff = 1.0;  // Hz: the cutoff at rest; lower is steadier
    double beta = 0.0;       // how fast the cutoff rises with speed; higher lags less
    double dCutoff = 1.0;    // Hz: the cutoff of the speed's own smoothing
};

class OneEuroFilter {
public:
    static constexpr std::int64_t kMinIntervalNs = 1000000;

    // `period` > 0: the value is an angle, one turn `period` long. Each
    // input counts as the turn nearest the filter's value, so a step across
    // the wrap is the short step it is; the value returned may lie a whole
    // number of turns outside the input's range.
    double filter(double x, std::int64_t nowNs, const OneEuroParameters& p, double period = 0);
    void reset() { started_ = false; }
    // Whole turns: the same angle, kept near the range the caller wraps into.
    void shift(double by) { x_ += by; }
    // A reload: `o`'s state goes on, its value `x` and speed times `slope`
    // in this filter's units.
    void takeOver(const OneEuroFilter& o, double x, double slope);
    bool started() const { return started_; }
    double value() const { return x_; }

private:
    bool started_ = false;
    double x_ = 0, dx_ = 0;
    std::int64_t lastNs_ = 0;
};

}  // namespace map
