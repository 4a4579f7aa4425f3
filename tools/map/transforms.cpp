#include "map/transforms.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace map {
namespace {

double scale(double x, const double* a) {
    if (a[1] == a[0]) return a[2];
    return a[2] + (x - a[0]) * (a[3] - a[2]) / (a[1] - a[0]);
}

double clamp(double x, double low, double high) {
    if (low > high) {
        const double t = low;
        low = high;
        high = t;
    }
    if (std::isnan(x)) return x;
    return x < low ? low : x > high ? high : x;
}

// Beyond an end, mirrored back at it, as often as the distance takes:
// a triangle wave with the range as its half period.
double fold(double x, double low, double high) {
    if (low > high) std::swap(low, high);
    if (x >= low && x <= high) return x;
    const double width = high - low;
    if (width == 0) return low;
    double t = std::fmod(x - low, 2 * width);
    if (t < 0) t += 2 * width;
    return t <= width ? low + t : low + 2 * width - t;
}

// Inside the range, ends included, as it is; beyond, modulo the range, so
// that one step past the top is one step above the bottom.
double wrap(double x, double low, double high) {
    if (low > high) std::swap(low, high);
    if (x >= low && x <= high) return x;
    const double width = high - low;
    if (width == 0) return low;
    double t = std::fmod(x - low, width);
    if (t < 0) t += width;
    return low + t;
}

bool outside(double x, double low, double high) {
    if (low > high) std::swap(low, high);
    return x < low || x > high;
}

// Inside the zone: the centre. Outside: moved towards the centre by the
// zone's width, so the value leaves the zone without a jump.
double deadZone(double x, double centre, double width) {
    const double d = x - centre;
    if (std::isnan(d)) return x;
    if (std::fabs(d) <= width) return centre;
    return d > 0 ? x - width : x + width;
}

// Symmetric about 0, so a joystick's -1 … 1 curves the same both ways.
double curve(double x, double exponent) { return x < 0 ? -std::pow(-x, exponent) : std::pow(x, exponent); }

double slopeOf(const double* a) { return (a[3] - a[2]) / (a[1] - a[0]); }

// An angle filtered on its circle, then put back into its range: the
// filter's value is in the step's units, a turn being turn * |turnScale|.
double smoothTurn(Step& s, double x, std::int64_t nowNs) {
    const double period = s.turn * std::fabs(s.turnScale);
    const double v = s.filter.filter(x, nowNs, s.smooth, period);
    if (!std::isfinite(v)) return v;
    // Into (-turn / 2, turn / 2] in the source's degrees, as the source gives it.
    double angle = (v - s.turnOffset) / s.turnScale;
    angle -= s.turn * std::ceil(angle / s.turn - 0.5);
    const double wrapped = s.turnScale * angle + s.turnOffset;
    s.filter.shift(wrapped - v);
    return wrapped;
}

// The value `x` after steps `b` … `e` stands for, taken back through them
// (false: a step that cannot be undone). Clamps and filters count as
// leaving a value as it is.
bool undo(const Step* b, const Step* e, double& x, double& slope) {
    while (e != b) {
        --e;
        switch (e->kind) {
            case Step::Kind::scale: {
                if (e->a[1] == e->a[0] || e->a[3] == e->a[2]) return false;
                const double k = slopeOf(e->a);
                x = e->a[0] + (x - e->a[2]) / k;
                slope /= k;
                break;
            }
            case Step::Kind::clamp:
            case Step::Kind::smooth: break;
            default: return false;
        }
    }
    return true;
}

// Forward through steps `b` … `e`, filters as they stand.
bool redo(const Step* b, const Step* e, double& x, double& slope) {
    for (; b != e; ++b) {
        switch (b->kind) {
            case Step::Kind::scale:
                x = scale(x, b->a);
                slope *= b->a[1] == b->a[0] ? 0.0 : slopeOf(b->a);
                break;
            case Step::Kind::clamp: x = clamp(x, b->a[0], b->a[1]); break;
            case Step::Kind::deadZone: x = deadZone(x, b->a[0], b->a[1]); break;
            case Step::Kind::curve: x = curve(x, b->a[0]); break;
            case Step::Kind::smooth: break;
            // A fold or a wrap has no one slope to carry a filter through.
            case Step::Kind::fold:
            case Step::Kind::wrap:
            case Step::Kind::drop:
            case Step::Kind::threshold: return false;
        }
    }
    return std::isfinite(x);
}

bool sameStep(const Step& a, const Step& b) {
    if (a.kind != b.kind) return false;
    for (int j = 0; j < 4; ++j)
        if (a.a[j] != b.a[j]) return false;
    return a.smooth.minCutoff == b.smooth.minCutoff && a.smooth.beta == b.smooth.beta &&
           a.smooth.dCutoff == b.smooth.dCutoff;
}

bool sameSteps(const Step* a, const Step* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!sameStep(a[i], b[i])) return false;
    return true;
}

// Where the `n`th step of `kind` is in `steps`; steps.size(): none.
std::size_t nth(const std::vector<Step>& steps, Step::Kind kind, std::size_t n) {
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].kind == kind && n-- == 0) return i;
    return steps.size();
}

}  // namespace

double applySteps(std::vector<Step>& steps, double x, std::int64_t nowNs) {
    bool dropped = false;
    return applySteps(steps, x, nowNs, dropped);
}

double applySteps(std::vector<Step>& steps, double x, std::int64_t nowNs, bool& dropped) {
    return applySteps(steps, x, nowNs, dropped, nullptr);
}

void LearnRange::see(double x) {
    if (!std::isfinite(x)) return;
    if (seen++ == 0) low = high = x;
    if (x < low) low = x;
    if (x > high) high = x;
}

double applySteps(std::vector<Step>& steps, double x, std::int64_t nowNs, bool& dropped, LearnRange* learn) {
    dropped = false;
    for (Step& s : steps) {
        if (learn != nullptr && s.kind == Step::Kind::scale) {
            learn->see(x);
            learn = nullptr;
        }
        switch (s.kind) {
            case Step::Kind::scale: x = scale(x, s.a); break;
            case Step::Kind::clamp: x = clamp(x, s.a[0], s.a[1]); break;
            case Step::Kind::deadZone: x = deadZone(x, s.a[0], s.a[1]); break;
            case Step::Kind::curve: x = curve(x, s.a[0]); break;
            case Step::Kind::threshold:
                if (x >= s.a[0]) s.on = true;
                else if (x < s.a[1]) s.on = false;
                x = s.on ? 1.0 : 0.0;
                break;
            case Step::Kind::smooth:
                x = s.turn > 0 ? smoothTurn(s, x, nowNs) : s.filter.filter(x, nowNs, s.smooth);
                break;
            case Step::Kind::fold: x = fold(x, s.a[0], s.a[1]); break;
            case Step::Kind::wrap: x = wrap(x, s.a[0], s.a[1]); break;
            case Step::Kind::drop:
                if (outside(x, s.a[0], s.a[1])) {
                    dropped = true;
                    return std::nan("");
                }
                break;
        }
    }
    return x;
}

ValueRange rangeAfter(const std::vector<Step>& steps, ValueRange r) {
    // Each step but the fold, the wrap, the drop and the threshold keeps
    // the order of its values, so the range's ends go where its ends go.
    // A filter's value is a mean of the values it was given.
    const auto through = [&r](auto f) {
        if (!r.known) return;
        const double a = f(r.low), b = f(r.high);
        r = {true, std::min(a, b), std::max(a, b)};
    };
    for (const Step& s : steps) {
        const double low = std::min(s.a[0], s.a[1]), high = std::max(s.a[0], s.a[1]);
        switch (s.kind) {
            case Step::Kind::scale: through([&s](double x) { return scale(x, s.a); }); break;
            case Step::Kind::clamp:
                if (r.known) through([&](double x) { return clamp(x, low, high); });
                else r = {true, low, high};
                break;
            case Step::Kind::deadZone: through([&s](double x) { return deadZone(x, s.a[0], s.a[1]); }); break;
            case Step::Kind::curve: through([&s](double x) { return curve(x, s.a[0]); }); break;
            case Step::Kind::threshold: r = {true, 0, 1}; break;
            case Step::Kind::smooth: break;
            case Step::Kind::fold:
            case Step::Kind::wrap:
                if (!r.known || r.low < low || r.high > high) r = {true, low, high};
                break;
            case Step::Kind::drop:
                // What is sent: the values within its range.
                if (!r.known || r.low > high || r.high < low) r = {true, low, high};
                else r = {true, std::max(r.low, low), std::min(r.high, high)};
                break;
        }
    }
    return r;
}

bool sameSteps(const std::vector<Step>& a, const std::vector<Step>& b) {
    return a.size() == b.size() && sameSteps(a.data(), b.data(), a.size());
}

void markTurns(std::vector<Step>& steps, double turn) {
    double k = 1, c = 0;  // the value here is k * angle + c
    for (Step& s : steps) {
        s.turn = 0;
        if (turn <= 0 || k == 0) continue;
        switch (s.kind) {
            case Step::Kind::scale:
                if (s.a[1] == s.a[0]) {
                    k = 0;
                } else {
                    const double m = slopeOf(s.a);
                    c = s.a[2] + (c - s.a[0]) * m;
                    k *= m;
                }
                break;
            case Step::Kind::smooth:
                s.turn = turn;
                s.turnScale = k;
                s.turnOffset = c;
                break;
            default: k = 0; break;
        }
    }
}

void carryState(std::vector<Step>& to, const std::vector<Step>& from) {
    std::size_t filters = 0, thresholds = 0;
    for (std::size_t i = 0; i < to.size(); ++i) {
        Step& s = to[i];
        if (s.kind == Step::Kind::threshold) {
            const std::size_t j = nth(from, Step::Kind::threshold, thresholds++);
            if (j < from.size()) s.on = from[j].on;
            continue;
        }
        if (s.kind != Step::Kind::smooth) continue;
        const std::size_t j = nth(from, Step::Kind::smooth, filters++);
        if (j == from.size() || !from[j].filter.started()) continue;
        const OneEuroFilter& old = from[j].filter;
        // On the forwarding thread, at a reload: compared in place.
        if (i == j && sameSteps(to.data(), from.data(), i)) {
            s.filter = old;
            continue;
        }
        double x = old.value(), slope = 1;
        if (undo(from.data(), from.data() + j, x, slope) && redo(to.data(), to.data() + i, x, slope))
            s.filter.takeOver(old, x, slope);
    }
}

}  // namespace map
