// Polylines measured by arc length: total length and evenly spaced samples.
#pragma once

#include <cstddef>

namespace vorn::core {

// Length of the polyline through k points ((k, 2) row-major).
double polyline_length(const double *pts, std::size_t k);

// `count` samples (count >= 2) at arc lengths 0, step, 2 step, ..., the last
// one exactly the final vertex. out is (count, 2).
void sample_polyline(const double *pts, std::size_t k, std::size_t count, double step,
                     double *out);

} // namespace vorn::core
