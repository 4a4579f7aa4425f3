/*
 * Turns one bundle into the numbers that map rules read, and translates between source ids and
 * their names. Ids run in one sequence, the stream's values first and the derived ones after, and
 * the naming, range and compute code all rely on that layout. A mapping first calls need() for
 * each source it reads; compute() then converts every stream value but works out only the derived
 * groups asked for, angles before headings because a heading starts from the yaw.
 */
#include "map/sources.hpp"

#include "map/recenter.hpp"

#include <cmath>
#include <cstring>

namespace map {
namespace {

using trackosc::kControllers;
using trackosc::kRowsPerController;
namespace row = trackosc::row;

// The order must match the derived ids, where each hand has yaw, pitch and roll in turn; the axes
// likewise.
constexpr std::string_view kAngles[3] = {"yaw", "pitch", "roll"};
constexpr std::string_view kAxes[3] = {"x", "y", "z"};
constexpr double kDegrees = 180.0 / 3.14159265358979323846;

// (-180, 180]: a half turn either way is one angle, given once.
double halfOpen(double degrees) { return degrees <= -180.0 ? degrees + 360.0 : degrees; }

}  // namespace

std::string sourceName(SourceId id) {
    if (id < trackosc::kValues) {
        const int c = static_cast<int>(id / kRowsPerController);
        return std::string(trackosc::kHandNames[c]) + "." + std::string(trackosc::kRowNames[id % kRowsPerController]);
    }
    if (id < derived::distance) {
        // Three angles per hand: the fifth id of the block has i = 4, so hand 4 / 3 = 1 and angle
        // 4 % 3 = 1, which is right.pitch.
        const std::size_t i = id - derived::yaw;
        return std::string(trackosc::kHandNames[i / 3]) + "." + std::string(kAngles[i % 3]);
    }
    if (id == derived::distance) return "hands.distance";
    if (id >= derived::heading && id < derived::offset)
        return std::string(trackosc::kHandNames[id - derived::heading]) + ".heading";
    if (id >= derived::offset && id < kSources) {
        const std::size_t i = id - derived::offset;
        return std::string(trackosc::kHandNames[i / 3]) + ".offset." + std::string(kAxes[i % 3]);
    }
    // Tested last, and right only because the tests above have already taken every id below the
    // relative block.
    if (id < derived::heading) {
        const std::size_t i = id - derived::relative;
        return std::string(trackosc::kHandNames[i / 3]) + ".relative." + std::string(kAxes[i % 3]);
    }
    return "?";
}

ValueRange rangeOf(SourceId id) {
    if (id < trackosc::kValues) {
        const std::size_t r = id % kRowsPerController;
        // These tests lean on the order of the rows: joystick, then buttons, then quaternion, with
        // the matrix in the last group. A row before the joystick falls through as unbounded.
        if (r >= row::joystick && r < row::buttons) return {true, 0, 255};
        if (r >= row::buttons && r < row::quaternion) return {true, 0, 1};
        if (r >= row::quaternion) return {true, -1, 1};
        return {};
    }
    if (id < derived::distance) return (id - derived::yaw) % 3 == 1 ? ValueRange{true, -90, 90} : ValueRange{true, -180, 180};
    if (id >= derived::heading && id < derived::offset) return {true, -180, 180};
    return {};
}

std::optional<SourceId> sourceNamed(std::string_view name) {
    // Exact match, tried against both spellings of a stream value. It builds a name for each id it
    // passes, so it suits loading a map rather than handling a bundle.
    for (SourceId id = 0; id < kSources; ++id) {
        if (sourceName(id) == name) return id;
        if (id < trackosc::kValues && trackosc::addressOf(id) == name) return id;
    }
    return std::nullopt;
}

std::vector<std::string> sourceNames() {
    std::vector<std::string> names;
    for (SourceId id = 0; id < kSources; ++id) {
        names.push_back(sourceName(id));
        if (id < trackosc::kValues) names.emplace_back(trackosc::addressOf(id));
    }
    return names;
}

double turnOf(SourceId id) {
    if (id < derived::yaw || id >= derived::distance) return 0;
    return (id - derived::yaw) % 3 == 1 ? 0 : 360;  // pitch is the middle one
}

YawPitchRoll yawPitchRoll(const double m[9]) {
    // With R = Ry(a) Rx(b) Rz(c): R[1][2] = -sin b, R[0][2] = sin a cos b,
    // R[2][2] = cos a cos b, R[1][0] = cos b sin c, R[1][1] = cos b cos c.
    const double s = -m[5];
    // Rounding in the matrix can push s just past 1, say to 1.0000001, where asin would give NaN;
    // hence the clamp.
    const double pitch = std::asin(s > 1.0 ? 1.0 : s < -1.0 ? -1.0 : s);
    const double cosPitch = std::cos(pitch);
    double yaw, roll;
    // Near ±90° the two turns about the vertical are one: R[0][0] =
    // cos(a ∓ c) and R[2][0] = -sin(a ∓ c), so roll is taken as 0.
    if (cosPitch < 1e-6) {
        // At pitch 90 with a = 30 and c = 10, m[0] is cos 20 and m[6] is -sin 20, so yaw comes out
        // as 20.
        yaw = std::atan2(-m[6], m[0]);
        roll = 0.0;
    } else {
        // Both arguments carry the same factor cos b, positive here, so it does not change the
        // angle.
        yaw = std::atan2(m[2], m[8]);
        roll = std::atan2(m[3], m[4]);
    }
    return {halfOpen(yaw * kDegrees), pitch * kDegrees, halfOpen(roll * kDegrees)};
}

void SourceValues::need(SourceId id) {
    if (id >= derived::yaw && id < derived::distance) orientation_[(id - derived::yaw) / 3] = true;
    if (id >= derived::distance && id < derived::heading) positions_ = true;
    if (id >= derived::heading && id < derived::offset) {
        // A heading needs the hand's yaw as well, so both flags are set; an offset takes its yaw
        // from the stored recenter and needs only this one. A derived value nobody asked for may
        // stay 0.
        recentered_[id - derived::heading] = true;
        orientation_[id - derived::heading] = true;
    }
    if (id >= derived::offset && id < kSources) recentered_[(id - derived::offset) / 3] = true;
}

void SourceValues::compute(const tap::Sample& sample, const RecenterState* recenter) {
    // Only the pointer is kept, so the sample must outlive any later call of bits().
    sample_ = &sample;
    for (std::size_t k = 0; k < trackosc::kValues; ++k) {
        if (sample.isInt[k]) {
            // The bits are read as signed: 0xFFFFFFFF becomes -1, not 4294967295.
            values_[k] = static_cast<double>(static_cast<std::int32_t>(sample.bits[k]));
        } else {
            float f;
            std::memcpy(&f, &sample.bits[k], sizeof f);
            values_[k] = f;
        }
    }
    for (int c = 0; c < kControllers; ++c) {
        if (!orientation_[c]) continue;
        double m[9];
        for (std::size_t i = 0; i < 9; ++i) m[i] = values_[trackosc::valueIndex(c, row::matrix + i)];
        const YawPitchRoll a = yawPitchRoll(m);
        values_[derived::yaw + 3 * c] = a.yaw;
        values_[derived::yaw + 3 * c + 1] = a.pitch;
        values_[derived::yaw + 3 * c + 2] = a.roll;
    }
    if (positions_) {
        double squares = 0;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const double d = values_[trackosc::valueIndex(0, row::position + axis)] -
                             values_[trackosc::valueIndex(1, row::position + axis)];
            // The first hand minus the second, and the negative for the other: with x at 0.2 and
            // 0.5, the left hand gets -0.3 and the right 0.3.
            values_[derived::relative + axis] = d;
            values_[derived::relative + 3 + axis] = -d;
            squares += d * d;
        }
        values_[derived::distance] = std::sqrt(squares);
    }
    // Must come after the angles above, or the heading would use the yaw of the bundle before.
    for (int c = 0; c < kControllers; ++c) {
        if (!recentered_[c]) continue;
        double p[3];
        for (std::size_t axis = 0; axis < 3; ++axis) p[axis] = values_[trackosc::valueIndex(c, row::position + axis)];
        double* offset = &values_[derived::offset + 3 * c];
        double& heading = values_[derived::heading + c];
        if (recenter != nullptr && recenter->set[c]) {
            heading = headingFrom(values_[derived::yaw + 3 * c], recenter->yaw0[c]);
            offsetFrom(p, recenter->yaw0[c], recenter->p0[c], offset);
        } else {
            heading = values_[derived::yaw + 3 * c];
            for (int i = 0; i < 3; ++i) offset[i] = p[i];
        }
    }
}

}  // namespace map
