// The brute-force reference of a field of point geometries: for each query
// point, the smallest metric squared distance over all points, then one
// exp. Contiguous arrays, one thread. Built by bench_engine.py with
// -O3 -march=native -ffp-contract=off and called through ctypes.
#include <cmath>
#include <cstddef>

extern "C" void brute_risk(const double *pts, std::size_t n, const double *centres,
                           const double *metrics, std::size_t g, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = pts[2 * i], y = pts[2 * i + 1];
        double best = INFINITY;
        for (std::size_t j = 0; j < g; ++j) {
            const double rx = x - centres[2 * j], ry = y - centres[2 * j + 1];
            const double *m = metrics + 3 * j; // a, h, d of the symmetric metric
            const double d = m[0] * rx * rx + 2.0 * m[1] * rx * ry + m[2] * ry * ry;
            best = d < best ? d : best;
        }
        out[i] = std::exp(-best);
    }
}

// The brute-force reference of a field of points and segments: for each
// query point, the smallest metric squared distance over all parts, then
// one exp. Point parts are rows (x, y, a, h, d); segment parts are rows
// (px, py, vx, vy, a, h, d, 1 / (v.S.v)), precomputed, with t clipped to
// [0, 1] (a zero-length segment has 0 in the last column). The points go in
// blocks, every part against a block, so that the loop over the block's
// points is vectorised.
extern "C" void brute_risk_parts(const double *pts, std::size_t n, const double *points,
                                 std::size_t np, const double *segs, std::size_t ns,
                                 double *out) {
    constexpr std::size_t B = 64;
    double xs[B], ys[B], best[B];
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
        const std::size_t m = n - i0 < B ? n - i0 : B;
        for (std::size_t k = 0; k < m; ++k) {
            xs[k] = pts[2 * (i0 + k)];
            ys[k] = pts[2 * (i0 + k) + 1];
            best[k] = INFINITY;
        }
        for (std::size_t j = 0; j < np; ++j) {
            const double *q = points + 5 * j;
            const double px = q[0], py = q[1], a = q[2], h2 = 2.0 * q[3], d = q[4];
            for (std::size_t k = 0; k < m; ++k) {
                const double rx = xs[k] - px, ry = ys[k] - py;
                const double v = a * rx * rx + h2 * rx * ry + d * ry * ry;
                best[k] = v < best[k] ? v : best[k];
            }
        }
        for (std::size_t j = 0; j < ns; ++j) {
            const double *s = segs + 8 * j;
            const double px = s[0], py = s[1], vx = s[2], vy = s[3], a = s[4], h = s[5],
                         d = s[6], inv = s[7];
            const double svx = a * vx + h * vy, svy = h * vx + d * vy, h2 = 2.0 * h;
            for (std::size_t k = 0; k < m; ++k) {
                const double wx = xs[k] - px, wy = ys[k] - py;
                double t = (wx * svx + wy * svy) * inv;
                t = t < 0.0 ? 0.0 : t;
                t = t > 1.0 ? 1.0 : t;
                const double rx = wx - t * vx, ry = wy - t * vy;
                const double v = a * rx * rx + h2 * rx * ry + d * ry * ry;
                best[k] = v < best[k] ? v : best[k];
            }
        }
        for (std::size_t k = 0; k < m; ++k)
            out[i0 + k] = std::exp(-best[k]);
    }
}

// The same, point by point: for each query point, every part in turn (the
// running minimum is a chain the compiler does not vectorise).
extern "C" void brute_risk_parts_plain(const double *pts, std::size_t n, const double *points,
                                       std::size_t np, const double *segs, std::size_t ns,
                                       double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = pts[2 * i], y = pts[2 * i + 1];
        double best = INFINITY;
        for (std::size_t j = 0; j < np; ++j) {
            const double *q = points + 5 * j;
            const double rx = x - q[0], ry = y - q[1];
            const double d = q[2] * rx * rx + 2.0 * q[3] * rx * ry + q[4] * ry * ry;
            best = d < best ? d : best;
        }
        for (std::size_t j = 0; j < ns; ++j) {
            const double *s = segs + 8 * j;
            const double wx = x - s[0], wy = y - s[1];
            const double svx = s[4] * s[2] + s[5] * s[3], svy = s[5] * s[2] + s[6] * s[3];
            double t = (wx * svx + wy * svy) * s[7];
            t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
            const double rx = wx - t * s[2], ry = wy - t * s[3];
            const double d = s[4] * rx * rx + 2.0 * s[5] * rx * ry + s[6] * ry * ry;
            best = d < best ? d : best;
        }
        out[i] = std::exp(-best);
    }
}
