// Checks that a sample's quaternion (x, y, z, w) and matrix describe one and
// the same rotation: a unit quaternion, the matrix it gives, rows
// orthonormal, determinant 1 (a rotation, not a reflection).
#pragma once

#include <cmath>
#include <string>

struct Rotation {
    double q[4];     // x, y, z, w
    double m[3][3];  // m[i][j]: row i, column j
};

inline Rotation rotationOf(const float q[4], const float m[3][3]) {
    Rotation r{};
    for (int i = 0; i < 4; ++i) r.q[i] = q[i];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = m[i][j];
    return r;
}

// What is wrong with `r` beyond `tolerance`, or "" when nothing is.
inline std::string rotationFault(const Rotation& r, double tolerance) {
    const double x = r.q[0], y = r.q[1], z = r.q[2], w = r.q[3];
    if (std::fabs(x * x + y * y + z * z + w * w - 1.0) > tolerance) return "not a unit quaternion";
    const double fromQuat[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
    };
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (std::fabs(r.m[i][j] - fromQuat[i][j]) > tolerance)
                return "matrix [" + std::to_string(i) + "][" + std::to_string(j) + "] is not the quaternion's";
            double dot = 0;
            for (int k = 0; k < 3; ++k) dot += r.m[i][k] * r.m[j][k];
            if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > tolerance) return "rows not orthonormal";
        }
    }
    const auto& m = r.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (std::fabs(det - 1.0) > tolerance) return "determinant is not 1: a reflection";
    return "";
}
