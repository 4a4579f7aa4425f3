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
    // smooth on an angle that wraps (markTurns): its input is
    // turnScale * angle + turnOffset, and a turn is `turn` degrees.
    double turn = 0, turnScale = 1, turnOffset = 0;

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

// The values a rule's steps can give, from those its source can take: a
// bound, not what was seen. Not `known`: any value (a position, a
// distance), until a step bounds it.
struct ValueRange {
    bool known = false;
    double low = 0, high = 0;
};
ValueRange rangeAfter(const std::vector<Step>& steps, ValueRange source);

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

// Once a rule is read, for a source that is an angle in (-turn / 2,
// turn / 2] (0: a source that does not wrap): each `smooth` that only
// scale steps come before filters on the circle, and wraps its result into
// the range the source's own values scale to. After any other step the
// value no longer wraps, and is filtered as it is.
void markTurns(std::vector<Step>& steps, double turn);

// A reload of a rule with the same source: the filters and thresholds of
// `from` go on in `to`, the first smooth in the first smooth and so on,
// whatever their parameters. Where the steps before a filter changed, its
// value is taken into the new steps' units (back through the old scale
// steps, forward through the new ones); where that cannot be done (a dead
// zone, a curve or a threshold before it in the old steps), it starts afresh.
void carryState(std::vector<Step>& to, const std::vector<Step>& from);

}  // namespace map
