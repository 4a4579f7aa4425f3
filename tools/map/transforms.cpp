#include "map/transforms.hpp"

#include <cmath>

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
    for (Step& s : steps) {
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
