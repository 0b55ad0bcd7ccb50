// vorn.field.kernels: array kernels shared by the geometry types.
#include <nanobind/nanobind.h>

#include <vector>

#include "core/distance.hpp"
#include "native/arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::raise;

namespace {

// A float64, C-contiguous NumPy array of the given number of dimensions (and
// columns, when cols > 0), used as it is: no conversion, no copy.
vorn::F64 exact_array(nb::handle obj, const char *what, std::size_t ndim, std::size_t cols,
                      bool finite = true) {
    nb::handle np = vorn::numpy();
    if (!nb::isinstance(obj, np.attr("ndarray")))
        raise(PyExc_TypeError, "%s must be a float64 numpy array, got %s", what,
              vorn::type_name_of(obj).c_str());
    nb::object dtype = obj.attr("dtype");
    if (!dtype.equal(np.attr("dtype")("float64")))
        raise(PyExc_TypeError, "%s must have dtype float64, got %S", what, dtype.ptr());
    if (!vorn::truth(obj.attr("flags").attr("c_contiguous")))
        raise(PyExc_ValueError, "%s must be C-contiguous", what);
    vorn::F64 a = vorn::to_f64(obj, what);
    if (a.ndim != ndim || (cols && a.shape[1] != cols))
        raise(PyExc_ValueError, "%s must have shape %s, got %s", what,
              ndim == 1 ? "(L,)" : (cols == 2 ? "(n, 2)" : "(L, 2)"), vorn::shape_str(a).c_str());
    if (finite)
        vorn::require_finite(a, what);
    return a;
}

nb::object segment_repulsion_vectors(nb::handle x_obj, nb::handle p1_obj, nb::handle v_obj,
                                     nb::handle vdv_obj, nb::handle metric_obj) {
    vorn::F64 x = exact_array(x_obj, "x", 2, 2);
    vorn::F64 p1 = exact_array(p1_obj, "p1", 2, 2);
    vorn::F64 v = exact_array(v_obj, "v", 2, 2);
    // a squared length may overflow to +inf (checked below)
    vorn::F64 vdv = exact_array(vdv_obj, "v_dot_v", 1, 0, false);
    const std::size_t L = p1.shape[0];
    if (L < 1)
        raise(PyExc_ValueError, "there must be at least one segment (p1 has no rows)");
    if (v.shape[0] != L || vdv.shape[0] != L)
        raise(PyExc_ValueError, "p1, v and v_dot_v must describe the same %zu segments", L);
    for (std::size_t j = 0; j < L; ++j)
        if (!(vdv.data[j] > 0.0))
            raise(PyExc_ValueError, "v_dot_v must be positive (entry %zu is %R)", j,
                  nb::float_(vdv.data[j]).ptr());
    const vorn::core::Mat2 metric = vorn::to_mat2(metric_obj, "metric");
    if (!vorn::core::positive_definite(metric))
        raise(PyExc_ValueError, "metric must be positive definite");

    const vorn::core::PartSet set{vorn::core::sym(metric), p1.data, v.data, L};
    const std::size_t n = x.shape[0];
    std::vector<vorn::core::Nearest> near(n);
    vorn::core::nearest(x.data, n, &set, 1, near.data());
    vorn::OutF64 out = vorn::new_f64({n, 2});
    for (std::size_t i = 0; i < n; ++i) {
        double c[2];
        vorn::core::part_closest(set, near[i].part, x.data[2 * i], x.data[2 * i + 1], near[i].t, c);
        out.data[2 * i] = x.data[2 * i] - c[0];
        out.data[2 * i + 1] = x.data[2 * i + 1] - c[1];
    }
    return out.obj;
}

} // namespace

NB_MODULE(kernels, m) {
    VORN_ATTACH();
    m.doc() = R"(Array kernels shared by the geometry types.

Functions
---------
segment_repulsion_vectors
    Repulsion vectors of query points from a set of segments under a 2x2
    metric.
)";
    m.def("segment_repulsion_vectors", &segment_repulsion_vectors, "x"_a.none(),
          "p1"_a.none(), "v"_a.none(), "v_dot_v"_a.none(), "metric"_a.none(),
          nb::sig("def segment_repulsion_vectors(x: numpy.typing.NDArray[numpy.float64], "
                  "p1: numpy.typing.NDArray[numpy.float64], "
                  "v: numpy.typing.NDArray[numpy.float64], "
                  "v_dot_v: numpy.typing.NDArray[numpy.float64], "
                  "metric: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
          "For each query point of x ((n, 2) float64), the vector from the closest point\n"
          "of the nearest segment p1[s] + t * v[s], t in [0, 1], to the point, distances\n"
          "measured with the 2x2 metric: d.M.d. The closest point of a segment projects\n"
          "with the symmetric part of M and is clipped to the segment. p1 and v are\n"
          "(L, 2), v_dot_v (L,) positive, all float64 and C-contiguous; L >= 1.\n"
          "Returns an (n, 2) float64 array; ties go to the lower segment.\n"
          R"(
The vectors x - c point from the line towards the query points, as
LineStringRGJ.repulsion_vector orients them.

Parameters
----------
x : numpy.ndarray
    (n, 2) float64, C-contiguous, finite: the query points.
p1 : numpy.ndarray
    (L, 2) float64, C-contiguous, finite: segment start points, L >= 1.
v : numpy.ndarray
    (L, 2) float64, C-contiguous, finite: segment vectors end - start.
v_dot_v : numpy.ndarray
    (L,) float64, C-contiguous: squared segment lengths, all positive.
metric : array_like
    The 2x2 metric M (positive definite), e.g. a geometry's inv_repulsion.

Returns
-------
numpy.ndarray
    (n, 2) float64 vectors x - c.

Raises
------
TypeError
    An array argument that is not a float64 numpy array (no conversion is
    made).
ValueError
    A wrong shape, a non-contiguous or non-finite array, no segment,
    disagreeing segment counts, a v_dot_v entry <= 0, or a metric that is
    not positive definite.
)");
}
