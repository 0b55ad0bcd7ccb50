// Conversion of Python array-likes to contiguous float64 buffers, and new
// NumPy arrays for results.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/mat2.hpp"
#include "native/errors.hpp"

namespace vorn {

// A C-contiguous float64 array kept alive by `owner`.
struct F64 {
    nb::object owner;
    const double *data = nullptr;
    std::size_t ndim = 0;
    std::size_t shape[8] = {};
    std::size_t size = 0;
};

// Any array-like of real numbers as a C-contiguous float64 array (no copy
// when it already is one). None, text, complex numbers, ragged nesting and
// other non-numeric input raise vorn.errors.ArrayInputError (a ValueError
// and a TypeError); the message names `what`.
VORN_API F64 to_f64(nb::handle obj, const char *what);

// `obj` read in place when it is a C-contiguous float64 NumPy array (out
// then views its memory); false, and out untouched, otherwise.
VORN_API bool f64_in_place(nb::handle obj, F64 &out);

// Query points: an (n, 2) array, a single (x, y) pair counting as one point.
// Values must be finite. Raises ValueError naming `what` otherwise.
VORN_API F64 to_points(nb::handle obj, const char *what);

// A single point of shape (2,) (or (1, 2)) with finite values.
VORN_API F64 to_point(nb::handle obj, const char *what);

// A 2x2 matrix of finite values.
VORN_API core::Mat2 to_mat2(nb::handle obj, const char *what);

// "(3, 2)" for error messages.
VORN_API std::string shape_str(const F64 &a);

// Checks that every value is finite; ValueError naming `what` otherwise.
VORN_API void require_finite(const F64 &a, const char *what);

// New writable NumPy arrays.
struct OutF64 {
    nb::object obj;
    double *data = nullptr;
};
struct OutI64 {
    nb::object obj;
    std::int64_t *data = nullptr;
};
VORN_API OutF64 new_f64(std::initializer_list<std::size_t> shape);
VORN_API OutI64 new_i64(std::initializer_list<std::size_t> shape);

// A float64 array holding a copy of `data`.
VORN_API nb::object f64_array(const double *data,
                              std::initializer_list<std::size_t> shape);
VORN_API nb::object mat2_array(const core::Mat2 &m);

// A new writable array for a geometry's own small arrays (its coordinates
// and matrices). The data of small ones is placed in shared blocks, one
// after another, so that the arrays of geometries made together lie
// together in memory: a query that reads every geometry then walks memory
// in order. Each array keeps its block alive (its base).
VORN_API nb::object geometry_f64_array(const double *data, std::initializer_list<std::size_t> shape);
// A float64 array holding a copy of `data` that nothing can change: it
// reads an immutable bytes object (its writeable flag cannot be set).
VORN_API nb::object frozen_f64_array(const double *data,
                                     std::initializer_list<std::size_t> shape);
// Whether `obj` is such an array: float64, C-contiguous, never writable.
VORN_API bool is_frozen_f64(nb::handle obj);

} // namespace vorn
