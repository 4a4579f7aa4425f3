// What a map's rule can read from one bundle: each of the stream's 52
// values, by address ("/l/p/x") or by name ("left.position.x"), and what
// listeners otherwise work out by hand: each hand's yaw, pitch and roll, the
// distance between the hands, and each hand's position relative to the
// other. The names of the 52 come from the stream's contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/sample.hpp"
#include "map/transforms.hpp"

namespace map {

// 0 … 51: the stream's values in bundle order; then the derived ones.
using SourceId = std::size_t;
namespace derived {
constexpr SourceId yaw = trackosc::kValues;  // left.yaw, left.pitch, left.roll, then right's
constexpr SourceId distance = yaw + 6;       // hands.distance
constexpr SourceId relative = distance + 1;  // left.relative.x, .y, .z, then right's
constexpr SourceId heading = relative + 6;   // left.heading, right.heading (recenter.hpp)
constexpr SourceId offset = heading + 2;     // left.offset.x, .y, .z, then right's
}  // namespace derived
constexpr SourceId kSources = derived::offset + 6;

struct RecenterState;

// The values `id` can take where they are bounded: joysticks and triggers
// 0 to 255, buttons 0 or 1, the quaternion and the matrix -1 to 1, the
// angles their degrees. Positions and distances are unbounded.
ValueRange rangeOf(SourceId id);

std::optional<SourceId> sourceNamed(std::string_view name);
std::string sourceName(SourceId id);
// Every name a rule may use, for suggestions.
std::vector<std::string> sourceNames();

// The stream's float rows are passed on bit for bit when nothing is done
// to them; everything else is computed in double.
inline bool isFloatRow(SourceId id) { return id < trackosc::kValues && trackosc::tagOf(id) == trackosc::Tag::float32; }

// Degrees, for R = Ry(yaw) · Rx(pitch) · Rz(roll) with R taking the
// controller's coordinates to the base's: turns about the base's Y (up),
// then X, then Z, each about the axis as already turned. Pitch is in
// [-90, 90], yaw and roll in (-180, 180]; at ±90° pitch roll is 0 and yaw
// takes the whole turn. `m` is row by row, m[3 * i + j] = R[i][j].
// A source that wraps: 360 for yaw and roll, which go round in
// (-180, 180]; 0 for every other. Pitch turns back at ±90° rather than
// wrapping, so it is filtered as any value is.
double turnOf(SourceId id);

struct YawPitchRoll {
    double yaw, pitch, roll;
};
YawPitchRoll yawPitchRoll(const double m[9]);

// One bundle's sources, the derived ones worked out only when a map
// reads them. No allocation.
class SourceValues {
public:
    // Which derived values to work out; set once when a mapping is built.
    void need(SourceId id);
    // `recenter`: where each hand was recentered, for heading and offset;
    // null, or a hand not recentered: they are its yaw and position.
    void compute(const tap::Sample& sample, const RecenterState* recenter = nullptr);

    double value(SourceId id) const { return values_[id]; }
    std::uint32_t bits(SourceId id) const { return sample_->bits[id]; }  // a stream row's bits as sent

private:
    bool orientation_[trackosc::kControllers] = {};
    bool positions_ = false;
    bool recentered_[trackosc::kControllers] = {};
    double values_[kSources] = {};
    const tap::Sample* sample_ = nullptr;
};

}  // namespace map
