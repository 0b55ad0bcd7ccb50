// 2x2 matrices and the quadratic forms that measure distances in the plane.
#pragma once

#include <cfloat>
#include <cmath>

#include "core/fp.hpp"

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

// Inverse of a matrix whose determinant would overflow or underflow: each
// row is divided by a power of two (exact) so that its largest entry is in
// [1, 2), i.e. m = diag(2^e0, 2^e1) m', and m^-1 = m'^-1 diag(2^-e0, 2^-e1).
// False when m' is singular (a zero row or a zero determinant).
inline bool invert_scaled(const Mat2 &m, Mat2 &out) {
    if ((m.a == 0.0 && m.b == 0.0) || (m.c == 0.0 && m.d == 0.0))
        return false;
    const int e0 = max_exponent(m.a, m.b), e1 = max_exponent(m.c, m.d);
    const double a = std::ldexp(m.a, -e0), b = std::ldexp(m.b, -e0);
    const double c = std::ldexp(m.c, -e1), d = std::ldexp(m.d, -e1);
    const double dt = a * d - b * c;
    if (dt == 0.0)
        return false;
    out = {std::ldexp(d / dt, -e0) + 0.0, std::ldexp(-b / dt, -e1) + 0.0,
           std::ldexp(-c / dt, -e0) + 0.0, std::ldexp(a / dt, -e1) + 0.0};
    return true;
}

// Inverse by the adjugate; false when the matrix is singular. A determinant
// in the ordinary range (no overflow, no underflow) is used as it is; any
// other goes through invert_scaled, so that 1e200 * I and 1e-200 * I invert
// to 1e-200 * I and 1e200 * I.
inline bool invert(const Mat2 &m, Mat2 &out) {
    const double dt = det(m);
    const double size = std::fabs(dt);
    if (is_finite(m) && !(size >= kUnderflowMargin && size <= DBL_MAX))
        return invert_scaled(m, out);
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
// positive definite. When a * d leaves the ordinary range the test runs on
// D S D with D = diag(2^-i, 2^-j) (exact, and positive definite exactly when
// S is) bringing both diagonal entries into [1/2, 4).
inline bool positive_definite(const Mat2 &m) {
    const SymMat2 s = sym(m);
    if (!(s.a > 0.0 && s.d > 0.0))
        return false;
    const double ad = s.a * s.d;
    if ((ad >= kUnderflowMargin && ad <= DBL_MAX) || !std::isfinite(s.a) ||
        !std::isfinite(s.d) || !std::isfinite(s.h))
        return ad - s.h * s.h > 0.0;
    const int i = std::ilogb(s.a) / 2, j = std::ilogb(s.d) / 2;
    const double a = std::ldexp(s.a, -2 * i), d = std::ldexp(s.d, -2 * j);
    const double h = std::ldexp(s.h, -i - j);
    return a * d - h * h > 0.0;
}

} // namespace vorn::core
