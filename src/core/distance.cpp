#include "core/distance.hpp"

#include <algorithm>
#include <limits>

namespace vorn::core {

namespace {

// Points are processed in blocks, split into separate x and y arrays, so
// that the loops over a block vectorise and the block stays in cache while
// every part is measured against it.
constexpr std::size_t kBlock = 256;

struct Block {
    double x[kBlock], y[kBlock];
    std::size_t n;

    void load(const double *pts, std::size_t first, std::size_t count) {
        n = count;
        for (std::size_t i = 0; i < count; ++i) {
            x[i] = pts[2 * (first + i)];
            y[i] = pts[2 * (first + i) + 1];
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
            part_point(s, j, t, out + 2 * (j * n + i));
        }
    }
}

} // namespace vorn::core
