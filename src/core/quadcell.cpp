#include "core/quadcell.hpp"

#include <limits>

namespace vorn::core {

namespace {

// Squared distance from (x, y) to the segment p + t v under S.
inline double point_segment(const SymMat2 &S, double px, double py, double vx, double vy,
                            double x, double y) {
    const Projection pr = project(S, px, py, vx, vy, x, y);
    return clean_sq_dist(S.qform(pr.rx, pr.ry));
}

// Squared distance from a point to the cell: 0 inside, otherwise the
// nearest of its four edges (the quadratic form is convex, so the minimum
// over the square lies on its boundary).
double point_to_cell(const SymMat2 &S, const Cell &c, double x, double y) {
    if (c.contains(x, y))
        return 0.0;
    const double x0 = c.x0(), x1 = c.x1(), y0 = c.y0(), y1 = c.y1();
    double best = point_segment(S, x0, y0, x1 - x0, 0.0, x, y);
    double d = point_segment(S, x0, y1, x1 - x0, 0.0, x, y);
    best = d < best ? d : best;
    d = point_segment(S, x0, y0, 0.0, y1 - y0, x, y);
    best = d < best ? d : best;
    d = point_segment(S, x1, y0, 0.0, y1 - y0, x, y);
    return d < best ? d : best;
}

// Whether the segment p + t v, t in [0, 1], meets the closed cell.
bool segment_meets_cell(const Cell &c, double px, double py, double vx, double vy) {
    double t0 = 0.0, t1 = 1.0;
    const double p[4] = {-vx, vx, -vy, vy};
    const double q[4] = {px - c.x0(), c.x1() - px, py - c.y0(), c.y1() - py};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0.0) {
            if (q[k] < 0.0)
                return false;
            continue;
        }
        const double r = q[k] / p[k];
        if (p[k] < 0.0) {
            if (r > t1)
                return false;
            if (r > t0)
                t0 = r;
        } else {
            if (r < t0)
                return false;
            if (r < t1)
                t1 = r;
        }
    }
    return t0 <= t1;
}

// Two disjoint convex polygons are nearest at a vertex of one and an edge of
// the other; under a positive definite metric this still holds (it is the
// Euclidean case after a linear change of coordinates).
double segment_to_cell(const SymMat2 &S, const Cell &c, double px, double py, double vx,
                       double vy) {
    if (segment_meets_cell(c, px, py, vx, vy))
        return 0.0;
    double best = point_to_cell(S, c, px, py);
    double d = point_to_cell(S, c, px + vx, py + vy);
    best = d < best ? d : best;
    const double xs[2] = {c.x0(), c.x1()}, ys[2] = {c.y0(), c.y1()};
    for (double x : xs)
        for (double y : ys) {
            d = point_segment(S, px, py, vx, vy, x, y);
            best = d < best ? d : best;
        }
    return best;
}

} // namespace

double part_sq_dist_to_cell(const PartSet &s, std::size_t j, const Cell &c) {
    const double px = s.p[2 * j], py = s.p[2 * j + 1];
    return s.v ? segment_to_cell(s.metric, c, px, py, s.v[2 * j], s.v[2 * j + 1])
               : point_to_cell(s.metric, c, px, py);
}

double part_max_sq_dist_over_cell(const PartSet &s, std::size_t j, const Cell &c) {
    const double px = s.p[2 * j], py = s.p[2 * j + 1];
    const double vx = s.v ? s.v[2 * j] : 0.0, vy = s.v ? s.v[2 * j + 1] : 0.0;
    const double xs[2] = {c.x0(), c.x1()}, ys[2] = {c.y0(), c.y1()};
    double worst = 0.0;
    for (double x : xs)
        for (double y : ys) {
            const double d = point_segment(s.metric, px, py, vx, vy, x, y);
            worst = d > worst ? d : worst;
        }
    return worst;
}

double min_sq_dist_to_cell(const PartSet &s, const Cell &c) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < s.count && best > 0.0; ++j) {
        const double px = s.p[2 * j], py = s.p[2 * j + 1];
        const double d = s.v ? segment_to_cell(s.metric, c, px, py, s.v[2 * j], s.v[2 * j + 1])
                             : point_to_cell(s.metric, c, px, py);
        best = d < best ? d : best;
    }
    return best;
}

} // namespace vorn::core
