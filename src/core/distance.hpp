// Squared distances from query points to point sets and segment sets, each
// measured in its own metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/mat2.hpp"

namespace vorn::core {

// Parts measured under one metric: points when `v` is null, otherwise the
// segments p[j] + t * v[j], t in [0, 1]. Arrays are row-major (count, 2).
struct PartSet {
    SymMat2 metric;
    const double *p = nullptr;
    const double *v = nullptr;
    std::size_t count = 0;
};

// A computed squared distance made safe: rounding can leave a tiny negative
// value (-> 0), and an overflow (inf - inf) a NaN, which is far (-> +inf).
inline double clean_sq_dist(double d2) {
    return d2 >= 0.0 ? d2 : (d2 != d2 ? std::numeric_limits<double>::infinity() : 0.0);
}

// The nearest part of a query point: squared distance, index of the set,
// index of the part inside the set and the segment parameter (0 for points).
struct Nearest {
    double d2;
    std::int64_t set;
    std::int64_t part;
    double t;
};

// Closest point of segment (p, v) to w = x - p under S: the parameter
// t = clip(w.S.v / v.S.v, 0, 1); a zero-length segment gives t = 0. The
// block kernels compute it with the same operations, so every route gives
// bit-identical distances.
inline double segment_param(const SymMat2 &S, double wx, double wy, double vx,
                            double vy) {
    const double vsv = S.qform(vx, vy);
    const double svx = S.a * vx + S.h * vy, svy = S.h * vx + S.d * vy;
    const double inv = vsv > 0.0 ? 1.0 / vsv : 0.0;
    double t = (wx * svx + wy * svy) * inv;
    t = t < 0.0 ? 0.0 : t;
    return t > 1.0 ? 1.0 : t;
}

// Squared distance of (x, y) to part j of s, and its segment parameter.
inline double part_sq_dist(const PartSet &s, std::size_t j, double x, double y,
                           double *t_out = nullptr) {
    double wx = x - s.p[2 * j], wy = y - s.p[2 * j + 1];
    double t = 0.0;
    if (s.v) {
        const double vx = s.v[2 * j], vy = s.v[2 * j + 1];
        t = segment_param(s.metric, wx, wy, vx, vy);
        wx -= t * vx;
        wy -= t * vy;
    }
    if (t_out)
        *t_out = t;
    return clean_sq_dist(s.metric.qform(wx, wy));
}

// The point of part j at parameter t.
inline void part_point(const PartSet &s, std::size_t j, double t, double *out) {
    out[0] = s.p[2 * j];
    out[1] = s.p[2 * j + 1];
    if (s.v) {
        out[0] += t * s.v[2 * j];
        out[1] += t * s.v[2 * j + 1];
    }
}

// For every query point (x is (n, 2)), the nearest part over all sets; ties
// go to the lower set, then to the lower part. With no part at all the
// distance is +inf and the indexes are -1.
void nearest(const double *x, std::size_t n, const PartSet *sets,
             std::size_t nsets, Nearest *out);

// Smallest squared distance of one point to the parts of s (+inf when empty).
double min_sq_dist_point(const PartSet &s, double x, double y);

// d2[i] = min(d2[i], squared distance of point i to any part of the sets).
void min_sq_dist(const double *x, std::size_t n, const PartSet *sets,
                 std::size_t nsets, double *d2);

// Closest point of every part to every query point, part-major: row
// j * n + i of `out` ((count * n, 2)) belongs to part j and point i.
void all_closest_points(const double *x, std::size_t n, const PartSet &s,
                        double *out);

} // namespace vorn::core
