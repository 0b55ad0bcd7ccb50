#include "core/distance.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace vorn::core {

namespace {

// Points are processed in blocks, split into separate x and y arrays, so
// that the loops over a block vectorise and the block stays in cache while
// every part is measured against it.
constexpr std::size_t kBlock = 256;

struct Block {
    double x[kBlock], y[kBlock];
    double ax, ay; // largest |x| and |y| of the block (NaN ignored)
    std::size_t n;

    void load(const double *pts, std::size_t first, std::size_t count) {
        n = count;
        ax = ay = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            x[i] = pts[2 * (first + i)];
            y[i] = pts[2 * (first + i) + 1];
            ax = std::fabs(x[i]) > ax ? std::fabs(x[i]) : ax;
            ay = std::fabs(y[i]) > ay ? std::fabs(y[i]) : ay;
        }
    }
};

// Squared distances of the block's points to part j of s, into d.
inline void part_block(const PartSet &s, std::size_t j, const Block &b, double *d,
                       double *t_out) {
    const SymMat2 S = s.metric;
    const double px = s.p[2 * j], py = s.p[2 * j + 1];
    if (!s.v) {
        for (std::size_t i = 0; i < b.n; ++i) {
            const double dx = b.x[i] - px, dy = b.y[i] - py;
            d[i] = S.a * dx * dx + 2.0 * S.h * dx * dy + S.d * dy * dy;
        }
        if (t_out)
            std::fill(t_out, t_out + b.n, 0.0);
        return;
    }
    const double vx = s.v[2 * j], vy = s.v[2 * j + 1];
    const double vsv = S.qform(vx, vy);
    // S v, so that w.S.v is a dot product
    const double svx = S.a * vx + S.h * vy, svy = S.h * vx + S.d * vy;
    // |w.S.v| <= (|x| + |px|) |svx| + (|y| + |py|) |svy| for every point of the
    // block (rounding is monotonic): when that bound and v.S.v are ordinary,
    // the whole block takes the plain formula of project(); otherwise each
    // point chooses for itself
    const double bound = (b.ax + std::fabs(px)) * std::fabs(svx) +
                         (b.ay + std::fabs(py)) * std::fabs(svy);
    if (!plain_segment(vsv, vx, vy) || !(bound <= DBL_MAX)) {
        for (std::size_t i = 0; i < b.n; ++i) {
            const Projection pr = project(S, px, py, vx, vy, b.x[i], b.y[i]);
            d[i] = S.qform(pr.rx, pr.ry);
            if (t_out)
                t_out[i] = pr.t;
        }
        return;
    }
    const double inv = vsv > 0.0 ? 1.0 / vsv : 0.0;
    for (std::size_t i = 0; i < b.n; ++i) {
        const double wx = b.x[i] - px, wy = b.y[i] - py;
        double t = (wx * svx + wy * svy) * inv;
        t = t < 0.0 ? 0.0 : t;
        t = t > 1.0 ? 1.0 : t;
        const double rx = wx - t * vx, ry = wy - t * vy;
        d[i] = S.a * rx * rx + 2.0 * S.h * rx * ry + S.d * ry * ry;
        if (t_out)
            t_out[i] = t;
    }
}

} // namespace

Projection project_wide(const SymMat2 &S, double px, double py, double vx, double vy, double x,
                        double y) {
    const bool finite = std::isfinite(S.a) && std::isfinite(S.h) && std::isfinite(S.d) &&
                        std::isfinite(px) && std::isfinite(py) && std::isfinite(vx) &&
                        std::isfinite(vy) && std::isfinite(x) && std::isfinite(y);
    if (!finite || (S.a == 0.0 && S.h == 0.0 && S.d == 0.0))
        return project_plain(S, px, py, vx, vy, x, y);
    // w = x - p; when it overflows, its half (the halves of huge values are exact)
    double wx = x - px, wy = y - py;
    int f = 0;
    if (!(std::isfinite(wx) && std::isfinite(wy))) {
        wx = x / 2.0 - px / 2.0;
        wy = y / 2.0 - py / 2.0;
        f = 1;
    }
    if (vx == 0.0 && vy == 0.0)
        return {0.0, std::ldexp(wx, f), std::ldexp(wy, f), true};
    if (wx == 0.0 && wy == 0.0)
        return {0.0, 0.0, 0.0, true};
    // w = 2^f w^, v = 2^e v^, S = 2^g S^, each with its largest entry in
    // [1, 2): then t = 2^(f - e) (w^.S^.v^) / (v^.S^.v^), and nothing on the
    // way overflows
    const int g = max_exponent(S.a, S.h, S.d);
    const SymMat2 Sh{std::ldexp(S.a, -g), std::ldexp(S.h, -g), std::ldexp(S.d, -g)};
    const int e = max_exponent(vx, vy);
    const double hvx = std::ldexp(vx, -e), hvy = std::ldexp(vy, -e);
    const int fw = max_exponent(wx, wy);
    const double hwx = std::ldexp(wx, -fw), hwy = std::ldexp(wy, -fw);
    f += fw;
    const double svx = Sh.a * hvx + Sh.h * hvy, svy = Sh.h * hvx + Sh.d * hvy;
    const double den = hvx * svx + hvy * svy;
    double t = den > 0.0 ? std::ldexp((hwx * svx + hwy * svy) / den, f - e) : 0.0;
    t = t < 0.0 ? 0.0 : t;
    t = t > 1.0 ? 1.0 : t;
    if (t > 0.0 && t < 1.0) {
        // r = w - t v is S-orthogonal to v, so r = (w x v) / (v.S.v) (Sv_y, -Sv_x),
        // which is 2^f (w^ x v^) / (v^.S^.v^) (S^v^_y, -S^v^_x): computed
        // across the segment, it has no rounding error along it
        const double k = (hwx * hvy - hwy * hvx) / den;
        return {t, std::ldexp(k * svy, f), std::ldexp(-k * svx, f), true};
    }
    if (t == 0.0)
        return {0.0, std::ldexp(hwx, f), std::ldexp(hwy, f), true};
    // t == 1: r = w - v, on the larger of the two scales
    const int m = f > e ? f : e;
    const double rx = std::ldexp(hwx, f - m) - std::ldexp(hvx, e - m);
    const double ry = std::ldexp(hwy, f - m) - std::ldexp(hvy, e - m);
    return {1.0, std::ldexp(rx, m), std::ldexp(ry, m), true};
}

void part_closest(const PartSet &s, std::size_t j, double x, double y, double t, double *out) {
    if (s.v) {
        const Projection pr =
            project(s.metric, s.p[2 * j], s.p[2 * j + 1], s.v[2 * j], s.v[2 * j + 1], x, y);
        if (pr.wide && pr.t > 0.0 && pr.t < 1.0) {
            out[0] = x - pr.rx;
            out[1] = y - pr.ry;
            return;
        }
    }
    part_point(s, j, t, out);
}

double min_sq_dist_point(const PartSet &s, double x, double y) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < s.count; ++j) {
        const double d = part_sq_dist(s, j, x, y);
        best = d < best ? d : best;
    }
    return best;
}

void min_sq_dist(const double *x, std::size_t n, const PartSet *sets, std::size_t nsets,
                 double *d2) {
    Block b;
    double d[kBlock];
    for (std::size_t first = 0; first < n; first += kBlock) {
        b.load(x, first, std::min(kBlock, n - first));
        double *out = d2 + first;
        for (std::size_t k = 0; k < nsets; ++k)
            for (std::size_t j = 0; j < sets[k].count; ++j) {
                part_block(sets[k], j, b, d, nullptr);
                // a NaN never compares less, so it is skipped like +inf
                for (std::size_t i = 0; i < b.n; ++i)
                    out[i] = d[i] < out[i] ? d[i] : out[i];
            }
        for (std::size_t i = 0; i < b.n; ++i)
            out[i] = clean_sq_dist(out[i]);
    }
}

void nearest(const double *x, std::size_t n, const PartSet *sets, std::size_t nsets,
             Nearest *out) {
    const double inf = std::numeric_limits<double>::infinity();
    Block b;
    double d[kBlock], t[kBlock];
    for (std::size_t first = 0; first < n; first += kBlock) {
        b.load(x, first, std::min(kBlock, n - first));
        Nearest *o = out + first;
        for (std::size_t i = 0; i < b.n; ++i)
            o[i] = {inf, -1, -1, 0.0};
        for (std::size_t k = 0; k < nsets; ++k)
            for (std::size_t j = 0; j < sets[k].count; ++j) {
                part_block(sets[k], j, b, d, t);
                for (std::size_t i = 0; i < b.n; ++i) {
                    const double di = clean_sq_dist(d[i]);
                    if (di < o[i].d2 || o[i].part < 0)
                        o[i] = {di, (std::int64_t) k, (std::int64_t) j, t[i]};
                }
            }
    }
}

void all_closest_points(const double *x, std::size_t n, const PartSet &s, double *out) {
    for (std::size_t j = 0; j < s.count; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            double t = 0.0;
            if (s.v)
                part_sq_dist(s, j, x[2 * i], x[2 * i + 1], &t);
            part_closest(s, j, x[2 * i], x[2 * i + 1], t, out + 2 * (j * n + i));
        }
    }
}

} // namespace vorn::core
