// 2x2 matrices and the quadratic forms that measure distances in the plane.
#pragma once

#include <cmath>

namespace vorn::core {

// Row-major 2x2 matrix [[a, b], [c, d]].
struct Mat2 {
    double a = 1.0, b = 0.0, c = 0.0, d = 1.0;
};

// Symmetric 2x2 matrix [[a, h], [h, d]].
struct SymMat2 {
    double a = 1.0, h = 0.0, d = 1.0;

    // d^T S d for the difference vector (dx, dy).
    double qform(double dx, double dy) const {
        return a * dx * dx + 2.0 * h * dx * dy + d * dy * dy;
    }
};

inline double det(const Mat2 &m) { return m.a * m.d - m.b * m.c; }

inline bool is_finite(const Mat2 &m) {
    return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) &&
           std::isfinite(m.d);
}

// The symmetric part (M + M^T) / 2; x^T M x == x^T sym(M) x for every x.
inline SymMat2 sym(const Mat2 &m) { return {m.a, 0.5 * (m.b + m.c), m.d}; }

// Inverse by the adjugate; false when the determinant is exactly zero.
inline bool invert(const Mat2 &m, Mat2 &out) {
    const double dt = det(m);
    if (dt == 0.0)
        return false;
    // + 0.0 turns the -0.0 of a zero off-diagonal entry into 0.0
    out = {m.d / dt + 0.0, -m.b / dt + 0.0, -m.c / dt + 0.0, m.a / dt + 0.0};
    return true;
}

inline Mat2 transpose(const Mat2 &m) { return {m.a, m.c, m.b, m.d}; }

inline Mat2 add(const Mat2 &x, const Mat2 &y) {
    return {x.a + y.a, x.b + y.b, x.c + y.c, x.d + y.d};
}

// True when x^T M x > 0 for every x != 0, i.e. the symmetric part of M is
// positive definite.
inline bool positive_definite(const Mat2 &m) {
    const SymMat2 s = sym(m);
    return s.a > 0.0 && s.d > 0.0 && s.a * s.d - s.h * s.h > 0.0;
}

} // namespace vorn::core
