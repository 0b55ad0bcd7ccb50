// vorn.field.perilmap: small helpers shared by the field's files: the
// geometry package, the field's length and geometries, its box.
#include <nanobind/nanobind.h>

#include <cmath>
#include <vector>

#include "native/arrays.hpp"
#include "native/errors.hpp"
#include "native/geometry.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- small helpers ---------------------------------------------------------------

nb::handle np() { return vorn::numpy(); }

nb::object geometry_package() {
    return nb::module_::import_("vorn.field.geometry");
}

namespace {

nb::handle rgj_geometry_type() {
    static PyObject *t =
        nb::object(geometry_package().attr("RGJGeometry")).release().ptr();
    return t;
}

} // namespace

bool is_geometry(nb::handle obj) { return nb::isinstance(obj, rgj_geometry_type()); }

Py_ssize_t field_len(const PerilMap &f) {
    Py_ssize_t n = PyObject_Length(f.rgjs.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

// The bbox of a field without geometries: a 2x2 object array of None.
nb::object none_box() {
    nb::list row1, row2, rows;
    row1.append(nb::none());
    row1.append(nb::none());
    row2.append(nb::none());
    row2.append(nb::none());
    rows.append(row1);
    rows.append(row2);
    return np().attr("array")(rows);
}

// True for a box that was never computed from geometries.
bool is_none_box(nb::handle box) {
    if (box.is_none())
        return true;
    nb::object dtype = nb::getattr(box, "dtype", nb::none());
    if (dtype.is_none() || !nb::str(dtype.attr("kind")).equal(nb::str("O")))
        return false;
    for (nb::handle v : box.attr("flat"))
        if (v.is_none())
            return true;
    return false;
}

// [[x_min, y_min], [x_max, y_max]] over the bbox rows of all geometries.
nb::object box_of(const std::vector<nb::object> &geoms) {
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    std::size_t rows = 0;
    for (std::size_t i = 0; i < geoms.size(); ++i) {
        vorn::RGJGeometry *g = vorn::is_native_exact(geoms[i]) ? vorn::geometry_ptr(geoms[i])
                                                               : nullptr;
        nb::object b = g ? g->bbox : nb::getattr(geoms[i], "bbox");
        vorn::F64 a = vorn::to_f64(b, "bbox");
        if (a.size % 2 != 0)
            raise(PyExc_ValueError, "bbox of geometry %zu (shape %s) is not (x, y) rows", i,
                  vorn::shape_str(a).c_str());
        for (std::size_t k = 0; k < a.size; ++k)
            if (!std::isfinite(a.data[k]))
                raise(PyExc_ValueError, "bbox of geometry %zu holds a non-finite value", i);
        for (std::size_t r = 0; r < a.size / 2; ++r)
            for (int c = 0; c < 2; ++c) {
                lo[c] = std::fmin(lo[c], a.data[2 * r + c]);
                hi[c] = std::fmax(hi[c], a.data[2 * r + c]);
            }
        rows += a.size / 2;
    }
    if (rows == 0)
        raise(PyExc_ValueError, "the geometries have empty bounding boxes");
    const double box[4] = {lo[0], lo[1], hi[0], hi[1]};
    return vorn::f64_array(box, {2, 2});
}

std::vector<nb::object> list_items(nb::handle list) {
    std::vector<nb::object> out;
    for (nb::handle h : list)
        out.push_back(nb::borrow(h));
    return out;
}

// The centre of a box, (min + max) / 2 per column, taken as the sum of the
// halves: the same value, without overflow near the largest doubles.
nb::object center_of(nb::handle box) {
    return np().attr("sum")(np().attr("asarray")(box) / nb::float_(2.0), 0);
}

// A TypeError for a field attribute that a method needs and that is None
// (a field allocated by __new__ without __init__, or one set to None).
[[noreturn]] void not_set(const char *name) {
    raise(PyExc_TypeError, "the field's %s is not set (it is None)", name);
}

// The geometries of the field as they are now.
std::vector<nb::object> geometries(const PerilMap &f) {
    if (f.rgjs.is_none())
        not_set("rgjs");
    return list_items(f.rgjs);
}

// float(value), as Python converts it: numbers and numeric text.
double to_float(nb::handle value) {
    nb::object v = nb::steal(PyNumber_Float(value.ptr()));
    if (!v.is_valid())
        throw nb::python_error();
    return PyFloat_AS_DOUBLE(v.ptr());
}

} // namespace vorn::field
