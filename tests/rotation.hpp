// The rotation matrix of a unit quaternion (x, y, z, w), for checking that a
// sample's matrix and quaternion describe the same rotation.
#pragma once

struct Matrix3 {
    double m[3][3];
};

inline Matrix3 matrixFromQuaternion(double x, double y, double z, double w) {
    return {{
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
    }};
}
