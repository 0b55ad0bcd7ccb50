// Parts of a field read in place from the geometries' own arrays.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/distance.hpp"

namespace vorn::core {

// One set of parts of a geometry: points (v null) or the segments
// p[j] + t v[j], with the geometry's metric as its four entries in row
// order. Every pointer reads the geometry's live memory, so an edit made in
// place is seen by the next query.
struct LivePart {
    const double *p = nullptr;
    const double *v = nullptr;
    std::size_t count = 0;
    const double *m = nullptr;
};

// The part set measured now; false (and out untouched) when the metric has
// an entry that is not finite.
inline bool measure_now(const LivePart &l, PartSet &out) {
    const double a = l.m[0], b = l.m[1], c = l.m[2], d = l.m[3];
    if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d)))
        return false;
    out.metric = sym(Mat2{a, b, c, d});
    out.p = l.p;
    out.v = l.v;
    out.count = l.count;
    return true;
}

} // namespace vorn::core
