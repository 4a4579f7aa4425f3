/*
 * Keeps a centre pose per hand and measures headings and offsets from it. RecenterHold turns held
 * buttons into a mask of hands, which recenter() takes to store their poses from a sample.
 * formatRecenter and parseRecenter carry that state through text, and a parse either replaces the
 * whole state or leaves it untouched.
 */
#include "map/recenter.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace map {
namespace {

namespace row = trackosc::row;
constexpr double kRadians = 3.14159265358979323846 / 180.0;

double valueOf(const tap::Sample& sample, std::size_t k) {
    // The 32 bits hold an integer or a float, as isInt says; memcpy reads the float's bits without
    // breaking aliasing rules.
    if (sample.isInt[k]) return static_cast<double>(static_cast<std::int32_t>(sample.bits[k]));
    float f;
    std::memcpy(&f, &sample.bits[k], sizeof f);
    return f;
}

}  // namespace

void poseOf(const tap::Sample& sample, int hand, double& yaw, double position[3]) {
    double m[9];
    for (std::size_t i = 0; i < 9; ++i) m[i] = valueOf(sample, trackosc::valueIndex(hand, row::matrix + i));
    yaw = yawPitchRoll(m).yaw;
    for (std::size_t axis = 0; axis < 3; ++axis)
        position[axis] = valueOf(sample, trackosc::valueIndex(hand, row::position + axis));
}

void recenter(RecenterState& state, unsigned hands, const tap::Sample& sample) {
    for (int c = 0; c < trackosc::kControllers; ++c) {
        if ((hands & (1u << c)) == 0) continue;
        double yaw, p[3];
        poseOf(sample, c, yaw, p);
        // A hand the tracker does not see gives no centre to keep.
        if (!std::isfinite(yaw) || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
        state.set[c] = true;
        state.yaw0[c] = yaw;
        for (int i = 0; i < 3; ++i) state.p0[c][i] = p[i];
    }
}

double headingFrom(double yaw, double yaw0) {
    // A yaw of 170 from a centre of -170 gives -20, not 340. A result of exactly -180 becomes 180,
    // so half a turn has one form.
    double h = std::remainder(yaw - yaw0, 360.0);  // [-180, 180]
    if (h <= -180.0) h += 360.0;
    return h;
}

void offsetFrom(const double p[3], double yaw0, const double p0[3], double out[3]) {
    // With yaw0 = 90, c is 0 and s is 1, so a move of 100 along x comes out as 100 along z.
    const double c = std::cos(yaw0 * kRadians), s = std::sin(yaw0 * kRadians);
    const double dx = p[0] - p0[0], dy = p[1] - p0[1], dz = p[2] - p0[2];
    // Ry(a) = [c 0 s; 0 1 0; -s 0 c], and its transpose turns back.
    out[0] = c * dx - s * dz;
    out[1] = dy;
    out[2] = s * dx + c * dz;
}

std::string formatRecenter(const RecenterState& state) {
    std::string text = "# trackosc-tap: where each hand was recentred (yaw in degrees, x y z in mm).\n"
                       "# Delete this file to clear it.\n";
    for (int c = 0; c < trackosc::kControllers; ++c) {
        if (!state.set[c]) continue;
        char line[160];
        const std::string_view name = trackosc::kHandNames[c];
        // 17 significant digits let strtod read back exactly the same double.
        std::snprintf(line, sizeof line, "%.*s %.17g %.17g %.17g %.17g\n", static_cast<int>(name.size()), name.data(),
                      state.yaw0[c],
                      state.p0[c][0], state.p0[c][1], state.p0[c][2]);
        text += line;
    }
    return text;
}

bool parseRecenter(const std::string& text, RecenterState& state) {
    // Filled apart from `state`, so a bad later line cannot leave half a recenter behind.
    RecenterState read;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        int hand = -1;
        for (int c = 0; c < trackosc::kControllers; ++c) {
            const std::string_view name = trackosc::kHandNames[c];
            // The space after the name is required, so a longer word that merely begins with a
            // hand's name does not match.
            if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ')
                hand = c;
        }
        // An unknown name or a second line for the same hand refuses the whole text.
        if (hand < 0 || read.set[hand]) return false;
        const std::string rest = line.substr(trackosc::kHandNames[hand].size());
        const char* p = rest.c_str();
        double v[4];
        // strtod skips the blanks before each number; fewer than four numbers, or one that is not
        // finite, refuses the text.
        for (double& x : v) {
            char* next = nullptr;
            x = std::strtod(p, &next);
            if (next == p || !std::isfinite(x)) return false;
            p = next;
        }
        while (*p == ' ' || *p == '\r') ++p;
        if (*p != '\0') return false;
        read.set[hand] = true;
        read.yaw0[hand] = v[0];
        for (int i = 0; i < 3; ++i) read.p0[hand][i] = v[i + 1];
    }
    // A text with only comments or no lines also gets here, and clears every hand.
    state = read;
    return true;
}

unsigned RecenterHold::step(Button& b, bool down, std::int64_t nowNs, std::int64_t holdNs, unsigned hand) {
    if (!down) {
        b.down = b.fired = false;
        return 0;
    }
    if (!b.down) {
        b.down = true;
        b.sinceNs = nowNs;
    }
    // With a hold of 1 s, a press first seen at 5.0 s fires on the first bundle at 6.0 s or later,
    // not between bundles.
    if (b.fired || nowNs - b.sinceNs < holdNs) return 0;
    b.fired = true;  // once a press: holding on does not recenter again
    return hand;
}

unsigned RecenterHold::onBundle(const RecenterButtons& buttons, const tap::Sample& sample, std::int64_t nowNs) {
    if (!buttons.present) return 0;
    const std::int64_t holdNs = static_cast<std::int64_t>(std::llround(buttons.holdSeconds * 1e9));
    unsigned hands = 0;
    const std::optional<SourceId> source[2] = {buttons.left, buttons.right};
    for (int c = 0; c < 2; ++c) {
        if (!source[c]) continue;
        // The source id serves directly as the index into the sample. A NaN fails the comparison
        // below, so it counts as letting go and restarts the hold.
        const double x = valueOf(sample, *source[c]);
        hands |= step(buttons_[c], x >= 0.5, nowNs, holdNs, c == 0 ? kLeftHand : kRightHand);
    }
    return hands;
}

}  // namespace map
