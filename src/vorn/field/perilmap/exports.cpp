// vorn.field.perilmap: exports: the risk as an image, the field as an
// RGeoJSON document.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>

#include "native/arrays.hpp"
#include "native/errors.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- exports --------------------------------------------------------------------------

namespace {

// Pixels of one raster at most (8 bytes each).
constexpr double kMaxPixels = 2.5e8;

} // namespace

// Resolves the centre and size from the arguments or the field, lays a grid of sample points over
// the rectangle, and evaluates the risk at them through self.h's eval, so a Python subclass's eval
// is used. Example: size (10, 4), margin 1 and resolution 100 give width 12, height 6 and rows =
// trunc(100 * 6 / 12) = 50, so a 50 x 100 image.
nb::object to_image(Self self, nb::handle resolution_obj, nb::handle margin_obj,
                    nb::handle center_point, nb::handle size_obj, nb::handle filted_idx,
                    nb::handle return_extent, nb::handle max_depth) {
    PerilMap &f = *self.p;
    // An argument given here wins over the stored value; when both are None the call raises.
    nb::object centre = center_point.is_none() ? f.center_point : nb::borrow(center_point);
    if (centre.is_none())
        raise(PyExc_RuntimeError, "Center point for field has not been defined");
    nb::object size = size_obj.is_none() ? f.size : nb::borrow(size_obj);
    if (size.is_none())
        raise(PyExc_RuntimeError, "Size of field has not been defined");
    // A bool is rejected on its own test because it is an int subclass and would pass
    // PyIndex_Check; floats fail PyIndex_Check.
    if (PyBool_Check(resolution_obj.ptr()) || !PyIndex_Check(resolution_obj.ptr()))
        raise(PyExc_TypeError, "resolution must be a positive integer, got %R",
              resolution_obj.ptr());
    const long long resolution = vorn::to_index(resolution_obj, "resolution");
    if (resolution < 1)
        raise(PyExc_ValueError, "resolution must be a positive integer, got %lld", resolution);
    const double margin = to_double(margin_obj);
    vorn::F64 c = vorn::to_point(centre, "center_point");
    vorn::F64 s = vorn::to_f64(size, "size");
    if (s.size != 2)
        raise(PyExc_ValueError, "size must hold a width and a height, got shape %s",
              vorn::shape_str(s).c_str());
    // Checked before any arithmetic so that a NaN or infinite input gives this message instead of
    // a bad rectangle.
    if (!std::isfinite(margin) || !std::isfinite(s.data[0]) || !std::isfinite(s.data[1]))
        raise(PyExc_ValueError, "size and margin must be finite");
    const double hx = s.data[0] / 2.0, hy = s.data[1] / 2.0;
    const double left = c.data[0] + (-hx - margin), right = c.data[0] + (hx + margin);
    // Top is the larger y, so the image's first row is the rectangle's top edge.
    const double top = c.data[1] + (hy + margin), bottom = c.data[1] + (-hy - margin);
    const double width = std::fabs(right - left);
    // Finite inputs can still overflow here when the centre and the half size are both near the
    // largest double.
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) ||
        !std::isfinite(bottom) || !std::isfinite(width))
        raise(PyExc_ValueError, "the image rectangle is too large to describe in floats");
    // Width is |size[0] + 2 * margin|, so it is zero when a negative margin cancels the width
    // exactly; rows below divide by it.
    if (!(width > 0.0)) {
        nb::object error = nb::module_::import_("vorn.errors").attr("ZeroExtentError");
        raise(error.ptr(), "the image rectangle has zero width");
    }
    // at least one row: a very flat rectangle still gives an image
    const double rows_f =
        std::fmax(1.0, std::trunc((double) resolution * std::fabs(top - bottom) / width));
    // Kept within kMaxPixels in doubles before the casts, so both counts fit size_t exactly.
    if ((double) resolution > kMaxPixels || !std::isfinite(rows_f) ||
        rows_f * (double) resolution > kMaxPixels)
        raise(PyExc_ValueError, "an image of %lld x %.0f pixels is too large", resolution,
              rows_f);
    const std::size_t cols = (std::size_t) resolution, rows = (std::size_t) rows_f;
    // the grid of np.meshgrid(linspace(left, right, cols), linspace(top, bottom, rows))
    nb::object xs = np().attr("linspace")(left, right, cols);
    nb::object ys = np().attr("linspace")(top, bottom, rows);
    vorn::F64 xa = vorn::to_f64(xs, "x axis"), ya = vorn::to_f64(ys, "y axis");
    // Row-major: point (i, j) sits at index i * cols + j with x then y; with 100 columns, row 2
    // and column 5 is point 205, in slots 410 and 411.
    vorn::OutF64 grid = vorn::new_f64({rows * cols, 2});
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            grid.data[2 * (i * cols + j)] = xa.data[j];
            grid.data[2 * (i * cols + j) + 1] = ya.data[i];
        }
    nb::object risk =
        self.h.attr("eval")(grid.obj, "filted_idx"_a = filted_idx, "max_depth"_a = max_depth);
    // Relies on eval returning one value per grid point in grid order.
    nb::object image = np().attr("reshape")(risk, nb::make_tuple(rows, cols));
    if (!truth(return_extent))
        return image;
    nb::list extent;
    // Order is left, right, bottom, top, the order matplotlib's imshow takes as extent.
    for (double v : {left, right, bottom, top})
        extent.append(nb::float_(v));
    return nb::make_tuple(image, extent);
}

// Builds a FeatureCollection from each stored geometry's own toRGeoJSON output, then merges
// extra_info into it.
nb::dict to_rgeojson(Self self, nb::handle return_bbox) {
    PerilMap &f = *self.p;
    nb::dict doc;
    doc["type"] = "FeatureCollection";
    doc["_version_"] = "2D";
    nb::list features;
    // Gives the same error Python raises when iterating None.
    if (f.rgjs.is_none())
        raise(PyExc_TypeError, "'NoneType' object is not iterable");
    for (nb::handle g : list_items(f.rgjs))
        features.append(g.attr("toRGeoJSON")());
    doc["features"] = features;
    // merged as {**doc, **extra_info} merges: only a mapping (a dict, or an
    // object with keys()) is accepted
    nb::handle extra = f.extra_info;
    if (!PyDict_Check(extra.ptr()) && !nb::hasattr(extra, "keys"))
        raise(PyExc_TypeError, "argument after ** must be a mapping, not %s",
              vorn::type_name_of(extra).c_str());
    // Updated after the fixed keys are set, so extra_info keys such as type or features replace
    // them.
    if (PyDict_Update(doc.ptr(), extra.ptr()) < 0)
        throw nb::python_error();
    if (truth(return_bbox)) {
        // Goes through own_get_extent, so an override applies. That extent is [x_min, x_max,
        // y_min, y_max] and is reordered to [x_min, y_min, x_max, y_max]: [0, 10, -2, 4] becomes
        // [0, -2, 10, 4].
        nb::object e = own_get_extent(self);
        nb::list box;
        box.append(e[0]);
        box.append(e[2]);
        box.append(e[1]);
        box.append(e[3]);
        doc["bbox"] = box;
    }
    return doc;
}

} // namespace vorn::field
