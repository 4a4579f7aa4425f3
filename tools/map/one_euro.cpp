/*
 * Smooths the speed first, derives the cutoff from it, then smooths the value with that cutoff.
 */
#include "map/one_euro.hpp"

#include <cmath>

namespace map {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// The smoothing factor of a first-order low-pass filter with cutoff
// `cutoff` Hz, sampled `interval` seconds apart.
double alpha(double cutoff, double interval) {
    // At 1 Hz and 0.01 s, tau is about 0.159 and the factor about 0.059.
    const double tau = 1.0 / (kTwoPi * cutoff);
    return 1.0 / (1.0 + tau / interval);
}

}  // namespace

void OneEuroFilter::takeOver(const OneEuroFilter& o, double x, double slope) {
    started_ = o.started_;
    x_ = x;
    dx_ = o.dx_ * slope;
    lastNs_ = o.lastNs_;
}

double OneEuroFilter::filter(double x, std::int64_t nowNs, const OneEuroParameters& p, double period) {
    if (!std::isfinite(x)) return started_ ? x_ : x;
    if (!started_) {
        started_ = true;
        x_ = x;
        dx_ = 0;
        lastNs_ = nowNs;
        return x;
    }
    // With period 360, a value of 179 and input -179 give 181, a step of 2.
    if (period > 0) x = x_ + std::remainder(x - x_, period);
    std::int64_t elapsed = nowNs - lastNs_;
    // Also keeps the division below from a zero or negative interval.
    if (elapsed < kMinIntervalNs) elapsed = kMinIntervalNs;
    lastNs_ = nowNs;
    const double interval = static_cast<double>(elapsed) * 1e-9;
    const double dx = (x - x_) / interval;
    dx_ = dx_ + alpha(p.dCutoff, interval) * (dx - dx_);
    const double cutoff = p.minCutoff + p.beta * std::fabs(dx_);
    x_ = x_ + alpha(cutoff, interval) * (x - x_);
    return x_;
}

}  // namespace map
