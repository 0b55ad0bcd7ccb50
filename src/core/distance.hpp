// Squared distances from query points to point sets and segment sets, each
// measured in its own metric.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/fp.hpp"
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

// The projection of a query point x onto the segment p + t v, t in [0, 1],
// under S: the parameter t of the closest point c = p + t v and the residual
// r = x - c. `wide` tells that it came from project_wide.
struct Projection {
    double t, rx, ry;
    bool wide;
};

// Projection by the plain formula: t = clip(w.S.v / v.S.v, 0, 1) with
// w = x - p, r = w - t v; a zero-length segment gives t = 0. The block
// kernels compute it with the same operations, so every route gives
// bit-identical distances.
inline Projection project_plain(const SymMat2 &S, double px, double py, double vx, double vy,
                                double x, double y) {
    const double wx = x - px, wy = y - py;
    const double vsv = S.qform(vx, vy);
    const double svx = S.a * vx + S.h * vy, svy = S.h * vx + S.d * vy;
    const double inv = vsv > 0.0 ? 1.0 / vsv : 0.0;
    double t = (wx * svx + wy * svy) * inv;
    t = t < 0.0 ? 0.0 : t;
    t = t > 1.0 ? 1.0 : t;
    return {t, wx - t * vx, wy - t * vy, false};
}

// Whether the plain formula is exact enough for a segment: v.S.v = vsv is in
// the ordinary range (no overflow, no underflow, not NaN), or the segment has
// zero length.
inline bool plain_segment(double vsv, double vx, double vy) {
    return (vsv >= kUnderflowMargin && vsv <= DBL_MAX) || (vx == 0.0 && vy == 0.0);
}

// The projection of segments the plain formula cannot measure (v.S.v or
// w.S.v overflows or underflows): the same closest point from values scaled
// by powers of two, with the residual of an interior closest point computed
// across the segment, so that it is exactly zero for a query point on an
// axis-parallel segment. Non-finite inputs get the plain formula.
Projection project_wide(const SymMat2 &S, double px, double py, double vx, double vy, double x,
                        double y);

// The projection of (x, y) onto the segment p + t v under S: the plain
// formula for ordinary segments and query points, project_wide otherwise.
inline Projection project(const SymMat2 &S, double px, double py, double vx, double vy, double x,
                          double y) {
    const double wx = x - px, wy = y - py;
    const double vsv = S.qform(vx, vy);
    const double num = wx * (S.a * vx + S.h * vy) + wy * (S.h * vx + S.d * vy);
    if (!plain_segment(vsv, vx, vy) || !(std::fabs(num) <= DBL_MAX))
        return project_wide(S, px, py, vx, vy, x, y);
    return project_plain(S, px, py, vx, vy, x, y);
}

// Squared distance of (x, y) to part j of s, and its segment parameter.
inline double part_sq_dist(const PartSet &s, std::size_t j, double x, double y,
                           double *t_out = nullptr) {
    double rx = x - s.p[2 * j], ry = y - s.p[2 * j + 1];
    double t = 0.0;
    if (s.v) {
        const Projection pr =
            project(s.metric, s.p[2 * j], s.p[2 * j + 1], s.v[2 * j], s.v[2 * j + 1], x, y);
        t = pr.t;
        rx = pr.rx;
        ry = pr.ry;
    }
    if (t_out)
        *t_out = t;
    return clean_sq_dist(s.metric.qform(rx, ry));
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

// The closest point of part j to the query point (x, y), whose parameter t
// came from part_sq_dist or nearest: the point at t, except for an interior
// closest point of a segment measured by project_wide, which is the query
// point less its residual (a point on the segment stays exactly itself).
void part_closest(const PartSet &s, std::size_t j, double x, double y, double t, double *out);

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

// d2[i] = min(d2[i], squared distance of point i to any part of s), point by
// point without blocks (for a few points against many parts): the values
// of min_sq_dist (the minimum of cleaned distances is the cleaned minimum).
inline void fold_sq_dist_few(const double *x, std::size_t n, const PartSet &s, double *d2) {
    for (std::size_t j = 0; j < s.count; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const double d = part_sq_dist(s, j, x[2 * i], x[2 * i + 1]);
            d2[i] = d < d2[i] ? d : d2[i];
        }
}

// The nearest part of s to each of n points folded into best[i] as nearest()
// ranks parts (cleaned distances; a tie keeps the earlier part): where s
// gives it, best[i] becomes {d2, tag, part, t} and chosen[i] becomes s.
inline void fold_nearest_few(const double *x, std::size_t n, const PartSet &s, std::int64_t tag,
                             Nearest *best, PartSet *chosen) {
    for (std::size_t j = 0; j < s.count; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            double t = 0.0;
            const double d = part_sq_dist(s, j, x[2 * i], x[2 * i + 1], &t);
            if (d < best[i].d2 || best[i].part < 0) {
                best[i] = {d, tag, (std::int64_t) j, t};
                chosen[i] = s;
            }
        }
}

// Closest point of every part to every query point, part-major: row
// j * n + i of `out` ((count * n, 2)) belongs to part j and point i.
void all_closest_points(const double *x, std::size_t n, const PartSet &s,
                        double *out);

} // namespace vorn::core
