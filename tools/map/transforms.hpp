// What a rule does to its value, step by step in the order the file gives
// them. Each step keeps what it needs between bundles (the filter, the
// threshold's side) in the step itself, so a reload that keeps a rule can
// keep its steps' state too.
#pragma once

#include <cstdint>
#include <vector>

#include "map/one_euro.hpp"

namespace map {

struct Step {
    enum class Kind { scale, clamp, deadZone, curve, threshold, smooth, fold, wrap, drop };
    Kind kind = Kind::scale;
    // scale: a[0..1] from, a[2..3] to. clamp: a[0..1] the bounds (either
    // order); fold, wrap and drop too. dead zone: a[0] centre, a[1] half-width. curve: a[0] the
    // exponent. threshold: a[0] switches on at or above, a[1] off below.
    double a[4] = {};
    OneEuroParameters smooth;

    // State.
    OneEuroFilter filter;
    bool on = false;
};

// Runs `steps` over `x` for a bundle received at `nowNs`. A NaN passes
// through every step but the filter and the threshold, which hold.
double applySteps(std::vector<Step>& steps, double x, std::int64_t nowNs);
// The same; `dropped` is set when a drop step found the value outside its
// range, and the steps after it did not run: nothing is sent for it.
double applySteps(std::vector<Step>& steps, double x, std::int64_t nowNs, bool& dropped);

// What a learn has seen of the value that enters a rule's first scale: its
// smallest and largest finite values.
struct LearnRange {
    double low = 0, high = 0;
    std::uint64_t seen = 0;
    void see(double x);
};

// The same, showing `learn` (when not null) the value as it enters the
// first scale step.
double applySteps(std::vector<Step>& steps, double x, std::int64_t nowNs, bool& dropped, LearnRange* learn);

// Same steps, same parameters: the state of one can go on in the other.
bool sameSteps(const std::vector<Step>& a, const std::vector<Step>& b);

}  // namespace map
