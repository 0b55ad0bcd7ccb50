/*
 * Measures polylines stored as flat (x, y) pairs: seg_len gives one segment's Euclidean length,
 * polyline_length sums them, and sample_polyline builds a cumulative-length table and then moves
 * forward through the segments as the target arc length grows.
 */
#include "core/route.hpp"

#include <cmath>
#include <vector>

namespace vorn::core {

namespace {
inline double seg_len(const double *pts, std::size_t i) {
    return std::hypot(pts[2 * i + 2] - pts[2 * i], pts[2 * i + 3] - pts[2 * i + 1]);
}
} // namespace

double polyline_length(const double *pts, std::size_t k) {
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < k; ++i)
        total += seg_len(pts, i);
    return total;
}

void sample_polyline(const double *pts, std::size_t k, std::size_t count, double step,
                     double *out) {
    // cumulative arc length at every vertex
    std::vector<double> cum(k, 0.0);
    for (std::size_t i = 0; i + 1 < k; ++i)
        cum[i + 1] = cum[i] + seg_len(pts, i);
    std::size_t seg = 0;
    for (std::size_t j = 0; j + 1 < count; ++j) {
        const double s = (double) j * step;
        // Never moves past the last segment, so a target beyond the end gets t clamped to 1; for k
        // = 3 with lengths 1 and 2, s = 2.5 gives seg 1 and t = 0.75.
        while (seg + 2 < k && cum[seg + 1] < s)
            ++seg;
        const double len = cum[seg + 1] - cum[seg];
        double t = len > 0.0 ? (s - cum[seg]) / len : 0.0;
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
        const double *a = pts + 2 * seg;
        out[2 * j] = a[0] + t * (a[2] - a[0]);
        out[2 * j + 1] = a[1] + t * (a[3] - a[1]);
    }
    out[2 * (count - 1)] = pts[2 * (k - 1)];
    out[2 * (count - 1) + 1] = pts[2 * (k - 1) + 1];
}

} // namespace vorn::core
