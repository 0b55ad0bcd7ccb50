// vorn.fn: utility functions (route sampling).
#include <nanobind/nanobind.h>

#include <cmath>

#include "core/route.hpp"
#include "native/arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::raise;

namespace {

// Never more samples than this in one call (16 bytes each).
constexpr double kMaxSamples = 1e8;

// Checks the arguments, picks the sample count, and fills a fresh (count, 2) array through
// sample_polyline. It returns only that array unless return_step_n is truthy.
nb::object interpolate_along_route(nb::handle route_obj, nb::handle step_obj, nb::handle n_obj,
                                   nb::handle return_step_n) {
    vorn::F64 route = vorn::to_points(route_obj, "route");
    const std::size_t k = route.shape[0];
    if (k < 1)
        raise(PyExc_ValueError, "route must have at least one vertex");
    const long long n = vorn::to_index(n_obj, "n");
    const double step = vorn::to_double(step_obj);
    if (n == 1)
        raise(PyExc_ValueError, "n must be 0 (sample by step) or at least 2, got 1");
    // Step is checked only when sampling by step; with n >= 2 it is never used, so any value
    // passes. A NaN step fails the step > 0.0 test.
    if (n <= 0 && !(step > 0.0 && std::isfinite(step)))
        raise(PyExc_ValueError, "step must be a positive number when n <= 0, got %R",
              step_obj.ptr());

    const double length = vorn::core::polyline_length(route.data, k);
    nb::object samples;
    double used = 0.0;
    std::size_t count = 1;
    // The negated comparison also catches a NaN length. In this case the output is the first
    // vertex alone, with used left at 0.0 and count at 1.
    if (k == 1 || !(length > 0.0)) {
        samples = vorn::f64_array(route.data, {1, 2});
    } else {
        // For example, length 1.0 and step 0.3 give nearbyint(3.33) + 1 = 4 samples. A step longer
        // than the route rounds to 1 and is raised to the floor of 2.
        double c = n >= 2 ? (double) n : std::fmax(2.0, std::nearbyint(length / step) + 1.0);
        // Written as a negated test so an infinite count, from a tiny step, or a NaN count is also
        // refused.
        if (!(c <= kMaxSamples))
            raise(PyExc_ValueError,
                  "the route would need %.0f samples (length %g, step %g); use a larger step",
                  c, length, step);
        count = (std::size_t) c;
        // The spacing is recomputed from the count so that samples land exactly on both end
        // vertices. In the example above it gives 1/3 rather than 0.3.
        used = length / (double) (count - 1);
        vorn::OutF64 out = vorn::new_f64({count, 2});
        vorn::core::sample_polyline(route.data, k, count, used, out.data);
        samples = out.obj;
    }
    if (!vorn::truth(return_step_n))
        return samples;
    return nb::make_tuple(samples, used, count);
}

} // namespace

NB_MODULE(fn, m) {
    VORN_ATTACH();
    m.doc() = R"(Utility functions of vorn.

Functions
---------
interpolate_along_route
    Evenly spaced samples along a polyline route.
)";
    // Imports numpy when the module loads, before any array is built.
    nb::module_::import_("numpy");
    // Every parameter accepts None at the binding level, so the conversion calls inside the
    // function are what reject bad values.
    m.def("interpolate_along_route", &interpolate_along_route, "route"_a.none(),
          "step"_a.none() = 0.01, "n"_a.none() = 0, "return_step_n"_a.none() = false,
          nb::sig("def interpolate_along_route(route: numpy.typing.ArrayLike, step: float = 0.01, "
                  "n: typing.SupportsIndex = 0, return_step_n: bool = False) -> "
                  "numpy.typing.NDArray[numpy.float64] | "
                  "tuple[numpy.typing.NDArray[numpy.float64], float, int]"),
          "Samples of the polyline `route` ((k, 2), k >= 1) at evenly spaced arc lengths\n"
          "from its first to its last vertex, both included. With n >= 2 there are n\n"
          "samples; otherwise max(2, round(length / step) + 1) of them. The step used is\n"
          "length / (count - 1). A route of one vertex, or of zero length, gives that\n"
          "point once and step 0.0. With return_step_n, returns (samples, step, count).\n"
          R"(
Parameters
----------
route : array_like
    The polyline's vertices, (k, 2) finite rows with k >= 1 (a single
    (x, y) pair counts as one vertex).
step : float, optional
    The wanted distance between samples when n <= 0; must then be positive
    and finite. Default 0.01.
n : int, optional
    The number of samples, 0 (default) or less to sample by step, else at
    least 2.
return_step_n : bool, optional
    Also return the step used and the number of samples. Default False.

Returns
-------
numpy.ndarray or tuple
    The (count, 2) float64 samples; with return_step_n the tuple
    (samples, step_used, count) of an array, a float and an int.

Raises
------
ValueError
    A route that is not finite (k, 2) rows or has no vertex, n == 1, a
    step that is not positive and finite when n <= 0, or more than 1e8
    samples.
TypeError
    n that is not an integer, or step that is not a number.
)");
}
