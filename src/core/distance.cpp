#include "core/distance.hpp"

#include <limits>

namespace vorn::core {

namespace {

template <bool Segments>
inline void scan_set(const PartSet &s, double x, double y, std::int64_t set,
                     Nearest &best) {
    for (std::size_t j = 0; j < s.count; ++j) {
        double t = 0.0;
        double d2 = Segments
                        ? part_sq_dist(s, j, x, y, &t)
                        : s.metric.qform(x - s.p[2 * j], y - s.p[2 * j + 1]);
        if (d2 < 0.0)
            d2 = 0.0;
        if (d2 < best.d2 || best.part < 0) {
            best.d2 = d2;
            best.set = set;
            best.part = static_cast<std::int64_t>(j);
            best.t = t;
        }
    }
}

template <bool Segments>
inline double min_over_set(const PartSet &s, double x, double y, double cur) {
    for (std::size_t j = 0; j < s.count; ++j) {
        const double d2 =
            Segments ? part_sq_dist(s, j, x, y)
                     : s.metric.qform(x - s.p[2 * j], y - s.p[2 * j + 1]);
        if (d2 < cur)
            cur = d2;
    }
    return cur > 0.0 ? cur : 0.0;
}

} // namespace

void nearest(const double *x, std::size_t n, const PartSet *sets,
             std::size_t nsets, Nearest *out) {
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        Nearest best{inf, -1, -1, 0.0};
        const double px = x[2 * i], py = x[2 * i + 1];
        for (std::size_t k = 0; k < nsets; ++k) {
            if (sets[k].v)
                scan_set<true>(sets[k], px, py, (std::int64_t) k, best);
            else
                scan_set<false>(sets[k], px, py, (std::int64_t) k, best);
        }
        out[i] = best;
    }
}

void min_sq_dist(const double *x, std::size_t n, const PartSet *sets,
                 std::size_t nsets, double *d2) {
    for (std::size_t k = 0; k < nsets; ++k) {
        const PartSet &s = sets[k];
        if (s.count == 0)
            continue;
        if (s.v) {
            for (std::size_t i = 0; i < n; ++i)
                d2[i] = min_over_set<true>(s, x[2 * i], x[2 * i + 1], d2[i]);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                d2[i] = min_over_set<false>(s, x[2 * i], x[2 * i + 1], d2[i]);
        }
    }
}

void all_closest_points(const double *x, std::size_t n, const PartSet &s,
                        double *out) {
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
