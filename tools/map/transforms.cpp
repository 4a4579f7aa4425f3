#include "map/transforms.hpp"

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
            case Step::Kind::smooth: x = s.filter.filter(x, nowNs, s.smooth); break;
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

bool sameSteps(const std::vector<Step>& a, const std::vector<Step>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind) return false;
        for (int j = 0; j < 4; ++j)
            if (a[i].a[j] != b[i].a[j]) return false;
        if (a[i].smooth.minCutoff != b[i].smooth.minCutoff || a[i].smooth.beta != b[i].smooth.beta ||
            a[i].smooth.dCutoff != b[i].smooth.dCutoff)
            return false;
    }
    return true;
}

}  // namespace map
