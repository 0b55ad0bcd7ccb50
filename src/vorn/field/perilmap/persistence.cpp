// vorn.field.perilmap: pickling: the field's state, __reduce__,
// __setstate__ and the module's unpickling function.
#include <nanobind/nanobind.h>

#include "native/bare.hpp"
#include "native/errors.hpp"
#include "native/pickle.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- persistence ----------------------------------------------------------------------

namespace {

// Packs the thirteen state values in the fixed order field_restore reads back: reload_center,
// bbox, center_point, conservative, conservative_tol, extra_info, maximum_cell_size,
// minimum_cell_size, quadtree, rgj_idx, rgjs, risk_epsilon, size.
nb::object field_state(PerilMap &f) {
    return nb::make_tuple(nb::bool_(f.reload_center), f.bbox, f.center_point,
                          nb::bool_(f.conservative), nb::float_(f.conservative_tol), f.extra_info,
                          f.maximum_cell_size, f.minimum_cell_size, f.quadtree,
                          nb::int_(f.rgj_idx), f.rgjs, nb::float_(f.risk_epsilon), f.size);
}

} // namespace

nb::object field_reduce(nb::handle self) {
    PerilMap &f = nb::cast<PerilMap &>(self);
    nb::object state = field_state(f);
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    // When every object-valued field is None and there is no non-empty instance dict, the state
    // travels inside the unpickler's arguments. Otherwise it goes as the reduce tuple's third
    // item, and pickle applies it through __setstate__ after the object is built.
    bool set_state = !f.bbox.is_none() || !f.center_point.is_none() ||
                     !f.extra_info.is_none() || !f.maximum_cell_size.is_none() ||
                     !f.minimum_cell_size.is_none() || !f.quadtree.is_none() ||
                     !f.rgjs.is_none() || !f.size.is_none();
    if (!dict.is_none() && nb::len(dict) > 0) {
        // The instance dict becomes a fourteenth element, which field_restore reads at index 13.
        state = state + nb::make_tuple(dict);
        set_state = true;
    }
    nb::object unpickler = nb::module_::import_("vorn.field.perilmap").attr("__unpickle_PerilMap");
    // The layout checksum travels with the pickle, and field_unpickle compares it with the running
    // layout before it builds anything.
    nb::int_ checksum(vorn::field_layout().checksums[0]);
    // The instance's own type is stored, so a subclass unpickles as that subclass.
    nb::object type = nb::borrow(self.type());
    if (set_state)
        return nb::make_tuple(unpickler, nb::make_tuple(type, checksum, nb::none()), state);
    return nb::make_tuple(unpickler, nb::make_tuple(type, checksum, state));
}

// Restores a state tuple; every element is checked and converted before any
// field changes.
void field_restore(nb::handle self, nb::handle state_obj) {
    vorn::check_setstate_arg(state_obj);
    PerilMap &f = nb::cast<PerilMap &>(self);
    nb::tuple s = nb::borrow<nb::tuple>(state_obj);
    // A tuple with fewer than 13 elements raises IndexError, and elements after the fourteenth are
    // ignored.
    if (s.size() < 13)
        raise(PyExc_IndexError, "the state holds %zu elements, 13 are needed", s.size());
    const bool reload_center = truth(s[0]);
    const bool conservative = truth(s[3]);
    const double conservative_tol = to_float(s[4]);
    // the cursor as the integer-index protocol gives it (negative ones too)
    nb::object cursor = nb::steal(PyNumber_Index(s[9].ptr()));
    if (!cursor.is_valid())
        throw nb::python_error();
    // PyLong_AsSsize_t returns -1 both for a real -1 and on overflow, so the error indicator
    // decides which case it was.
    const Py_ssize_t rgj_idx = PyLong_AsSsize_t(cursor.ptr());
    if (rgj_idx == -1 && PyErr_Occurred())
        throw nb::python_error();
    nb::object rgjs = s[10];
    // rgjs must be None or a list; a list subclass also passes PyList_Check.
    if (!rgjs.is_none() && !PyList_Check(rgjs.ptr()))
        raise(PyExc_TypeError, "Expected %.42s, got %.200s", "list", Py_TYPE(rgjs.ptr())->tp_name);
    const double risk_epsilon = to_float(s[11]);
    EditGuard guard(f);
    // The dict is touched only when the fourteenth element is truthy, so an empty dict leaves the
    // current one unchanged.
    if (s.size() > 13 && truth(s[13])) {
        // merged into a copy first, so that a failed update changes nothing
        nb::object dict = nb::getattr(self, "__dict__"); // AttributeError without one
        nb::object merged = nb::steal(PyDict_Copy(dict.ptr()));
        if (!merged.is_valid())
            throw nb::python_error();
        // Keys from the state override keys of the same name. If update raises, the instance dict
        // has not been touched yet.
        merged.attr("update")(s[13]);
        dict.attr("clear")();
        dict.attr("update")(merged);
    }
    f.reload_center = reload_center;
    f.bbox = s[1];
    f.center_point = s[2];
    f.conservative = conservative;
    f.conservative_tol = conservative_tol;
    f.extra_info = s[5];
    f.maximum_cell_size = s[6];
    f.minimum_cell_size = s[7];
    f.quadtree = s[8];
    f.rgj_idx = rgj_idx;
    f.rgjs = rgjs;
    f.forget_geometries();
    f.risk_epsilon = risk_epsilon;
    f.size = s[12];
}

nb::object field_unpickle(nb::handle type, nb::handle checksum, nb::handle state) {
    // The checksum must be integer-like before anything else is checked; the converted value is
    // not used after this.
    nb::object index = nb::steal(PyNumber_Index(checksum.ptr()));
    if (!index.is_valid())
        throw nb::python_error();
    vorn::check_state_arg(state);
    vorn::check_checksum(checksum, vorn::field_layout());
    nb::object obj = vorn::new_instance<PerilMap>(type);
    // None means the state arrives later through __setstate__, as field_reduce arranges it.
    if (!state.is_none())
        field_restore(obj, state);
    return obj;
}

} // namespace vorn::field
