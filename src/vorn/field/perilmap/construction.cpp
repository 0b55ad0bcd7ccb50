// vorn.field.perilmap: construction (PerilMap.__init__).
#include <nanobind/nanobind.h>

#include <vector>

#include "native/arrays.hpp"
#include "native/errors.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- construction -----------------------------------------------------------------

// The constructor's steps, on a field allocated bare or already built (a
// second __init__ runs them again, as for any Python class). Steps written
// as calls on the field call a Python subclass's overrides.
void construct(Self self, nb::handle rgjs, nb::handle center_point, nb::handle size,
               nb::handle properties, nb::handle extra_info, nb::handle minimum_cell_size,
               nb::handle maximum_cell_size, nb::handle risk_epsilon,
               nb::handle conservative_tol, nb::handle conservative) {
    PerilMap &f = *self.p;
    std::vector<nb::object> items;
    if (!rgjs.is_none()) {
        if (!PyObject_HasAttrString(rgjs.ptr(), "__iter__"))
            raise(PyExc_TypeError,
                  "rgjs must be an iterable of geometries or RGeoJSON dictionaries, got %s",
                  vorn::type_name_of(rgjs).c_str());
        for (nb::handle h : rgjs)
            items.push_back(nb::borrow(h));
    }
    std::vector<nb::object> props;
    // Properties are read only when given and the first entry is not a geometry. An empty rgjs
    // with properties still counts as paired, so properties must then be empty too. For example,
    // with rgjs = [geometry, dict], properties are ignored entirely.
    const bool paired = !properties.is_none() && (items.empty() || !is_geometry(items[0]));
    if (paired) {
        for (nb::handle h : properties)
            props.push_back(nb::borrow(h));
        // This length check and the iterability check both raise before the first write to f, so a
        // rejected call leaves an already built field unchanged. For example, three properties for
        // two entries raises here.
        if (props.size() != items.size())
            raise(PyExc_ValueError,
                  "properties has %zu entries but rgjs has %zu; give one properties "
                  "dictionary per geometry",
                  props.size(), items.size());
    }
    // These writes reset the state a previous __init__ may have left: a fresh list, forgotten
    // geometries and, further down, no quadtree. A second construction therefore starts from an
    // empty field.
    f.rgjs = nb::list();
    f.forget_geometries();
    // Automatic centring stays off while entries are added, so each addition does not move the
    // centre. It is decided once, after the box is reloaded.
    f.reload_center = false;
    f.center_point = nb::borrow(center_point);
    // A None extra_info becomes a new dict for this field, so no two fields share one mapping.
    f.extra_info = extra_info.is_none() ? nb::object(nb::dict()) : nb::borrow(extra_info);
    f.bbox = none_box();
    f.minimum_cell_size = nb::borrow(minimum_cell_size);
    f.maximum_cell_size = nb::borrow(maximum_cell_size);
    f.risk_epsilon = to_float(risk_epsilon);
    f.conservative_tol = to_float(conservative_tol);
    f.conservative = truth(conservative);
    f.quadtree = nb::none();
    // Size is normalised to float64: a scalar 3 becomes array([3., 3.]) and a sequence becomes an
    // at-least-1-D array. None stays None so that it can be derived from the box below.
    if (size.is_none())
        f.size = nb::none();
    else if (truth(np().attr("isscalar")(size)))
        f.size = np().attr("array")(nb::make_tuple(size, size), "dtype"_a.none() = "float64");
    else
        f.size = np().attr("atleast_1d")(np().attr("array")(size, "dtype"_a.none() = "float64"));

    // When a subclass overrides addRGJ, each entry goes through it with reload_bbox=False and
    // _skip_quad=True. The box and the quadtree are then computed once, after the loop, rather
    // than once per entry.
    if (overridden(self.h, "addRGJ")) {
        Delegation d(f);
        nb::object add = self.h.attr("addRGJ");
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (paired)
                add("rgj"_a = items[i], "properties"_a = props[i], "reload_bbox"_a = false,
                    "_skip_quad"_a = true);
            else
                add("rgj"_a = items[i], "reload_bbox"_a = false, "_skip_quad"_a = true);
        }
    } else {
        // All entries are converted before any is appended, so a conversion error leaves f.rgjs
        // empty rather than partly filled.
        std::vector<nb::object> geoms;
        for (std::size_t i = 0; i < items.size(); ++i)
            geoms.push_back(new_rgj(items[i], paired ? nb::handle(props[i]) : nb::handle(Py_None),
                                    nb::none()));
        // PyList_Append returns a negative value with a Python error set; the error is rethrown as
        // a C++ exception.
        for (nb::object &g : geoms)
            if (PyList_Append(f.rgjs.ptr(), g.ptr()) < 0)
                throw nb::python_error();
    }

    // The box is recomputed once, over every geometry added above.
    own_reload_bbox(self);
    // Centre and size follow from the box only when there are geometries. An empty field keeps its
    // given centre and size.
    const bool any = field_len(f) > 0;
    if (f.center_point.is_none()) {
        f.reload_center = true;
        if (any) {
            // own_center(self, true) yields the pair (centre, box width and height). The size
            // comes from the second item only when none was given.
            nb::tuple cs = nb::cast<nb::tuple>(own_center(self, true));
            f.center_point = cs[0];
            if (f.size.is_none())
                f.size = square_size(cs[1]);
        }
    } else {
        f.reload_center = false;
        if (any) {
            // bbox rows minus the centre give each corner's offset, and twice the largest offset
            // is the square's side. For example, box [[0,0],[4,2]] with centre (1,1) gives offsets
            // [[1,1],[3,1]], so s = 6 and size = (6, 6).
            nb::object diff = np().attr("abs")(f.bbox - np().attr("asarray")(f.center_point));
            double s = to_double(np().attr("max")(diff)) * 2.0;
            if (f.size.is_none()) {
                const double v[2] = {s, s};
                f.size = vorn::f64_array(v, {2});
            }
        }
    }
    // The quadtree is built last, once geometries, box, centre and size are all set. Any value
    // other than None, Ellipsis included, takes this path.
    if (!f.minimum_cell_size.is_none())
        own_build_quadtree(self);
}

} // namespace vorn::field
