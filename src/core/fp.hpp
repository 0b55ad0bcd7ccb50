// Floating-point helpers for values anywhere in the double range: exact
// scaling by powers of two and sums that must not overflow.
#pragma once

#include <cfloat>
#include <cmath>

namespace vorn::core {

// Below this, a product of two doubles may have lost bits to underflow
// (DBL_MIN * 2^53): results computed from larger values keep full precision.
constexpr double kUnderflowMargin = 0x1p-969;

// (a + b) / 2 without overflow. Where the sum is finite this is exactly
// (a + b) / 2; otherwise both are huge and halving them first is exact.
inline double midpoint(double a, double b) {
    const double s = a + b;
    if (std::isfinite(s) || !std::isfinite(a) || !std::isfinite(b))
        return s / 2.0;
    return a / 2.0 + b / 2.0;
}

// The binary exponent e of the largest magnitude among finite, not all zero,
// values: 2^e <= max |x| < 2^(e+1). Dividing them all by 2^e (std::ldexp with
// -e) is exact unless a value falls below the normal range.
inline int max_exponent(double x, double y) {
    return std::ilogb(std::fmax(std::fabs(x), std::fabs(y)));
}

inline int max_exponent(double x, double y, double z) {
    return std::ilogb(std::fmax(std::fmax(std::fabs(x), std::fabs(y)), std::fabs(z)));
}

} // namespace vorn::core
