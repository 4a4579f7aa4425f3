// The simulated base's motion: every value a smooth, deterministic function
// of the seconds since sixenseInit, so a listener sees every field move:
//   - each hand traces its own closed path (a Lissajous loop, in mm);
//   - each rotation turns about an axis that itself wanders, given both as a
//     matrix and as a quaternion of the same rotation;
//   - joysticks sweep 0..255, triggers ramp 0..255 and start again;
//   - the seven buttons are pressed one after another, one every 0.25 s.
// The right hand runs the same script with other frequencies and phases.
#include "simulation.hpp"

#include <cmath>
#include <cstring>

namespace {

constexpr double kTwoPi = 6.283185307179586;

constexpr unsigned kButtonOrder[] = {
    SIXENSE_BUTTON_1, SIXENSE_BUTTON_2,      SIXENSE_BUTTON_3,        SIXENSE_BUTTON_4,
    SIXENSE_BUTTON_START, SIXENSE_BUTTON_BUMPER, SIXENSE_BUTTON_JOYSTICK,
};
constexpr int kButtons = sizeof kButtonOrder / sizeof kButtonOrder[0];
constexpr double kButtonStep = 0.25;  // s between presses
constexpr double kButtonHeld = 0.18;  // s each press lasts

struct Hand {
    double centre[3];      // mm
    double radius[3];      // mm
    double frequency[3];   // Hz, per axis
    double phase;          // rad
    double spin;           // Hz, rotation about the axis
    double axisDrift;      // Hz, how fast the axis wanders
    double stickPeriod;    // s, one joystick sweep
    double triggerPeriod;  // s, one trigger ramp
    double buttonOffset;   // s
    unsigned char hand;
};

constexpr Hand kHands[2] = {
    {{-250.0, 80.0, -350.0}, {150.0, 90.0, 120.0}, {0.25, 0.5, 0.25}, 0.0, 0.20, 0.050, 4.0, 2.0, 0.0, 1},
    {{250.0, 60.0, -330.0}, {130.0, 110.0, 100.0}, {0.20, 0.4, 0.20}, 1.3, 0.15, 0.035, 5.0, 3.0, 0.6, 2},
};

// The fractional part: where in its cycle a periodic value is. Phases are
// reduced in double precision, so motion stays smooth after days of running,
// and the trigonometry is then done in single precision, which is all a
// float sample holds and costs half as much.
double fraction(double turns) {
    // Truncation compiles to one instruction where floor() is a call.
    const double f = turns - static_cast<double>(static_cast<long long>(turns));
    return f < 0.0 ? f + 1.0 : f;
}

float angle(double turns) { return static_cast<float>(kTwoPi * fraction(turns)); }

// 0 → 255 → 0 over one period.
unsigned char triangle(double t, double period) {
    const double phase = fraction(t / period);
    double v = phase < 0.5 ? phase * 2.0 : (1.0 - phase) * 2.0;
    return static_cast<unsigned char>(static_cast<int>(v * 255.0 + 0.5));
}

// 0 → 255 over one period, then back to 0; each of the 256 values is held
// for the same time.
unsigned char ramp(double t, double period) {
    const double phase = fraction(t / period);
    const int step = static_cast<int>(phase * 256.0);
    return static_cast<unsigned char>(step > 255 ? 255 : step);
}

}  // namespace

void simulateController(int which, double t, sixenseSample* out) {
    const Hand& h = kHands[which];
    for (int axis = 0; axis < 3; ++axis) {
        const float a = angle(h.frequency[axis] * t + (h.phase + axis * 1.1) / kTwoPi);
        const double wave = axis == 2 ? std::cos(a) : std::sin(a);
        out->pos[axis] = static_cast<float>(h.centre[axis] + h.radius[axis] * wave);
    }

    // Unit axis that wanders over the sphere, and the angle turned about it.
    const double drift = h.axisDrift * t + h.phase / kTwoPi;
    const float a = angle(drift), b = angle(0.7 * drift);
    const double sinA = std::sin(a), cosA = std::cos(a), sinB = std::sin(b), cosB = std::cos(b);
    double axis[3] = {sinA * cosB, cosA, sinA * sinB + 0.5};
    const double norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& c : axis) c /= norm;
    const float halfTheta = angle(h.spin * t / 2.0);
    const double s = std::sin(halfTheta);
    const double x = axis[0] * s, y = axis[1] * s, z = axis[2] * s, w = std::cos(halfTheta);
    out->rot_quat[0] = static_cast<float>(x);
    out->rot_quat[1] = static_cast<float>(y);
    out->rot_quat[2] = static_cast<float>(z);
    out->rot_quat[3] = static_cast<float>(w);

    const double m[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
    };
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out->rot_mat[i][j] = static_cast<float>(m[i][j]);

    out->joystick_x = triangle(t, h.stickPeriod);
    out->joystick_y = triangle(t + h.stickPeriod / 4.0, h.stickPeriod * 1.5);
    out->trigger = ramp(t, h.triggerPeriod);

    const double cycle = fraction((t + h.buttonOffset) / (kButtonStep * kButtons)) * (kButtonStep * kButtons);
    const int pressed = static_cast<int>(cycle / kButtonStep);
    const bool held = cycle - pressed * kButtonStep < kButtonHeld;
    out->buttons = held && pressed < kButtons ? kButtonOrder[pressed] : 0u;

    out->sequence_number = static_cast<unsigned short>(static_cast<long long>(t * 250.0));
    out->enabled = 1;
    out->which_hand = h.hand;
    out->reserved0 = 0;
    std::memset(out->reserved1, 0, sizeof out->reserved1);
    std::memset(out->reserved2, 0, sizeof out->reserved2);
}
