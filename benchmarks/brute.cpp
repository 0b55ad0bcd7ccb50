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
