// A hand's recenter: the yaw and the position it had when the performer
// asked, from which `left.heading` and `left.offset.*` are measured, so
// that straight ahead is where the performer faces now and not where the
// base stands. Plain data, copied between threads by value; the text form
// is what the tap keeps on disk so that a restart keeps the recenter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "feature/sample.hpp"
#include "map/sources.hpp"

namespace map {

enum Hands : unsigned { kLeftHand = 1, kRightHand = 2, kBothHands = 3 };

struct RecenterState {
    bool set[trackosc::kControllers] = {};
    double yaw0[trackosc::kControllers] = {};       // degrees, as left.yaw
    double p0[trackosc::kControllers][3] = {};      // millimetres, the base's frame
};

// The hand's yaw and position in `sample`, as the sources give them.
void poseOf(const tap::Sample& sample, int hand, double& yaw, double position[3]);
// Takes the pose of each hand in `hands` from `sample` as its new centre.
void recenter(RecenterState& state, unsigned hands, const tap::Sample& sample);

// yaw − yaw0, into (−180, 180].
double headingFrom(double yaw, double yaw0);
// Ry(yaw0)ᵀ · (p − p0): the position in the frame the hand faced at the
// recenter, so that its forward is the performer's.
void offsetFrom(const double p[3], double yaw0, const double p0[3], double out[3]);

// The text kept on disk: a line a hand, "left YAW X Y Z". parseRecenter
// takes only a text of that form; anything else leaves no recenter.
std::string formatRecenter(const RecenterState& state);
bool parseRecenter(const std::string& text, RecenterState& state);

// [recenter] of a map: a button a hand, held for `holdSeconds`.
struct RecenterButtons {
    bool present = false;
    std::optional<SourceId> left, right;
    double holdSeconds = 1.0;
};

// Watches the buttons bundle by bundle: each press held for the whole
// time recenters its hand, once; a press let go earlier does nothing.
class RecenterHold {
public:
    // The hands whose hold time was reached with this bundle (0: none).
    unsigned onBundle(const RecenterButtons& buttons, const tap::Sample& sample, std::int64_t nowNs);

private:
    struct Button {
        bool down = false, fired = false;
        std::int64_t sinceNs = 0;
    };
    unsigned step(Button& b, bool down, std::int64_t nowNs, std::int64_t holdNs, unsigned hand);
    Button buttons_[trackosc::kControllers];
};

}  // namespace map
