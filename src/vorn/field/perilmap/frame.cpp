// vorn.field.perilmap: the field's frame (box, centre, extent), the
// repulsion of all its geometries, and the container protocol.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "native/arrays.hpp"
#include "native/errors.hpp"
#include "native/geometry.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- container protocol -----------------------------------------------------------

nb::object getitem(PerilMap &f, nb::handle key) {
    // Looked up once per process; release keeps one reference forever, so the raw pointers stay
    // valid.
    static PyObject *np_integer = nb::object(np().attr("integer")).release().ptr();
    static PyObject *iterable =
        nb::object(nb::module_::import_("collections.abc").attr("Iterable")).release().ptr();
    // Integers and numpy integer scalars pick one geometry. Because bool is a PyLong, True picks
    // index 1.
    if (PyLong_Check(key.ptr()) || nb::isinstance(key, np_integer)) {
        nb::object index = nb::steal(PyNumber_Index(key.ptr()));
        if (!index.is_valid())
            throw nb::python_error();
        return f.rgjs[index];
    }
    // Strings and bytes are iterable but refused here. Each element goes through PyNumber_Long, so
    // 1.9 picks index 1.
    if (nb::isinstance(key, iterable) && !PyUnicode_Check(key.ptr()) &&
        !PyBytes_Check(key.ptr())) {
        nb::list out;
        for (nb::handle k : key) {
            nb::object index = nb::steal(PyNumber_Long(k.ptr()));
            if (!index.is_valid())
                throw nb::python_error();
            out.append(f.rgjs[index]);
        }
        return out;
    }
    // Any other key gives a warning and None instead of an exception.
    std::string msg = std::string("Object of type ") + nb::str(key.type()).c_str() + " not supported";
    vorn::warn(msg.c_str());
    return nb::none();
}

// The cursor rgj_idx lives in the field and is advanced here. Once it reaches field_len, every
// later call raises StopIteration.
nb::object next_item(PerilMap &f) {
    if (f.rgj_idx >= field_len(f))
        throw nb::stop_iteration();
    nb::object item = f.rgjs[nb::int_(f.rgj_idx)];
    f.rgj_idx += 1;
    return item;
}

// ---- frame ----------------------------------------------------------------------

nb::object reload_bbox(PerilMap &f) {
    // Recomputes the box from every geometry and, through box_and_memo, replaces the memo.
    std::vector<nb::object> all = geometries(f);
    nb::object box = box_and_memo(f, f.rgjs, all);
    f.bbox = box;
    return box;
}

namespace {

// The rows of a geometry's box when no change of them can go unseen: its
// type is exactly native (its bbox is read without running Python code) and
// its bbox is a frozen array, so that only an assignment, which changes its
// version and the epoch, can change them. The geometry counts as observed.
bool frozen_box(nb::handle geom, double lo[2], double hi[2]) {
    if (!vorn::is_native_exact(geom))
        return false;
    vorn::RGJGeometry &g = *nb::inst_ptr<vorn::RGJGeometry>(geom);
    std::size_t rows = 0;
    const double *a = g.frozen_bbox(rows);
    // fmin and fmax return the other operand when one is NaN, so a NaN coordinate does not spread
    // into the box.
    if (!a || rows == 0)
        return false;
    g.observed = true;
    for (std::size_t r = 0; r < rows; ++r)
        for (int c = 0; c < 2; ++c) {
            lo[c] = std::fmin(lo[c], a[2 * r + c]);
            hi[c] = std::fmax(hi[c], a[2 * r + c]);
        }
    return true;
}

bool memo_covers(const PerilMap &f, nb::handle list) {
    const PerilMap::BoxMemo &m = f.box_memo;
    // Covered only when it is the same exact list object, the geometry epoch is unchanged, and its
    // items match the memo's.
    if (!m.list.is(list) || !PyList_CheckExact(list.ptr()) || m.epoch != vorn::geometry_epoch())
        return false;
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n == 0 || n != PyList_GET_SIZE(m.items.ptr()))
        return false;
    // Compares the object pointers, so the test is on identity, not equality.
    return std::memcmp(PySequence_Fast_ITEMS(list.ptr()), PySequence_Fast_ITEMS(m.items.ptr()),
                       (std::size_t) n * sizeof(PyObject *)) == 0;
}

nb::object box_array(const double lo[2], const double hi[2]) {
    const double box[4] = {lo[0], lo[1], hi[0], hi[1]};
    // A 2 x 2 array [[x_min, y_min], [x_max, y_max]].
    return vorn::f64_array(box, {2, 2});
}

} // namespace

// Extends the memo's box by the added geometries' frozen boxes. memo_covers needs the list to
// still match the memo, so this holds only while the added geometries are not yet in it. None
// means the caller must compute the box in full.
nb::object grown_box(PerilMap &f, nb::handle list, const std::vector<nb::object> &added) {
    if (!memo_covers(f, list))
        return nb::none();
    double lo[2] = {f.box_memo.lo[0], f.box_memo.lo[1]};
    double hi[2] = {f.box_memo.hi[0], f.box_memo.hi[1]};
    for (const nb::object &g : added)
        if (!frozen_box(g, lo, hi))
            return nb::none();
    return box_array(lo, hi);
}

void memo_appended(PerilMap &f, const std::vector<nb::object> &added) {
    PerilMap::BoxMemo &m = f.box_memo;
    for (const nb::object &g : added) {
        if (PyList_Append(m.items.ptr(), g.ptr()) < 0)
            throw nb::python_error();
        // The result is not checked here, so this step assumes grown_box already accepted the same
        // geometries.
        frozen_box(g, m.lo, m.hi);
    }
}

nb::object box_and_memo(PerilMap &f, nb::handle list, const std::vector<nb::object> &geoms) {
    // Cleared first, so an early return or an exception leaves no stale memo behind.
    f.box_memo = PerilMap::BoxMemo();
    if (geoms.empty())
        return none_box();
    // the rows box_of would read, straight from the frozen boxes (the same
    // minimum and maximum); box_of itself when one box is not frozen
    PerilMap::BoxMemo m;
    m.lo[0] = m.lo[1] = INFINITY;
    m.hi[0] = m.hi[1] = -INFINITY;
    for (const nb::object &g : geoms)
        if (!frozen_box(g, m.lo, m.hi))
            return box_of(geoms);
    // A separate snapshot of the items, so later changes to the list show up in memo_covers'
    // comparison.
    nb::object items = nb::steal(PyList_New((Py_ssize_t) geoms.size()));
    if (!items.is_valid())
        throw nb::python_error();
    for (std::size_t i = 0; i < geoms.size(); ++i)
        PyList_SET_ITEM(items.ptr(), (Py_ssize_t) i, nb::object(geoms[i]).release().ptr());
    m.list = nb::borrow(list);
    m.items = std::move(items);
    // Any later change to a geometry's box moves the epoch and invalidates the memo.
    m.epoch = vorn::geometry_epoch();
    nb::object box = box_array(m.lo, m.hi);
    f.box_memo = std::move(m);
    return box;
}

nb::object calculate_center_point(const PerilMap &f, bool suggest_size) {
    if (f.bbox.is_none())
        not_set("bbox");
    nb::object centre = center_of(f.bbox);
    if (!suggest_size)
        return centre;
    // The box's second row minus its first: [[0, 0], [4, 2]] gives [4, 2].
    nb::object size = f.bbox[nb::int_(1)] - f.bbox[nb::int_(0)];
    return nb::make_tuple(centre, size);
}

// Both sides take the larger entry: [4, 2] becomes [4, 4].
nb::object square_size(nb::handle suggested) {
    double m = to_double(np().attr("max")(suggested));
    const double s[2] = {m, m};
    return vorn::f64_array(s, {2});
}

// ---- the field's own methods as other methods' steps call them: a Python
// subclass's override when there is one, else directly

nb::object own_reload_bbox(Self self) {
    // Calls the Python override when a subclass defines one, holding a Delegation for the call's
    // duration; otherwise it calls the native code directly.
    if (!overridden(self.h, "reload_bbox"))
        return reload_bbox(*self.p);
    Delegation d(*self.p);
    return self.h.attr("reload_bbox")();
}

nb::object own_center(Self self, bool suggest_size) {
    if (!overridden(self.h, "__calculate_center_point__"))
        return calculate_center_point(*self.p, suggest_size);
    Delegation d(*self.p);
    nb::object method = self.h.attr("__calculate_center_point__");
    return suggest_size ? method("suggest_size"_a = true) : method();
}

nb::object own_get_extent(Self self) {
    // The native path uses a margin of 0.
    if (!overridden(self.h, "get_extent"))
        return get_extent(*self.p, nb::float_(0.0));
    Delegation d(*self.p);
    return self.h.attr("get_extent")();
}

nb::object reload_center_point(Self self, nb::handle toggle, nb::handle recal_size) {
    PerilMap &f = *self.p;
    const bool on = truth(toggle);
    const bool recal = truth(recal_size);
    // The flag is stored even when the field is empty, but the centre is only recomputed when the
    // toggle is on and there is at least one geometry.
    return edit(f, [&] {
        f.reload_center = on;
        if (on && field_len(f) > 0) {
            if (recal) {
                nb::tuple cs = nb::cast<nb::tuple>(own_center(self, true));
                nb::object size = square_size(cs[1]);
                f.center_point = cs[0];
                f.size = size;
            } else {
                f.center_point = own_center(self, false);
            }
        }
        return f.center_point;
    });
}

void set_bbox(PerilMap &f, nb::handle x_min, nb::handle y_min, nb::handle x_max,
              nb::handle y_max) {
    nb::object box = np().attr("array")(
        nb::make_tuple(nb::make_tuple(x_min, y_min), nb::make_tuple(x_max, y_max)));
    // The centre and size are computed before the edit, so a failure there leaves the field
    // unchanged.
    nb::object centre = center_of(box);
    nb::object size = box[nb::int_(1)] - box[nb::int_(0)];
    edit(f, [&] {
        f.bbox = box;
        f.center_point = centre;
        f.size = size;
    });
}

nb::list get_extent(const PerilMap &f, nb::handle margin_obj) {
    // When both are None, the message names size.
    if (f.size.is_none() || f.center_point.is_none())
        raise(PyExc_TypeError, "the field's %s is None; set it before asking for the extent",
              f.size.is_none() ? "size" : "center_point");
    const double margin = to_double(margin_obj);
    vorn::F64 size = vorn::to_f64(f.size, "size");
    vorn::F64 centre = vorn::to_f64(f.center_point, "center_point");
    if (size.size != 2)
        raise(PyExc_ValueError, "size must hold two entries (width, height), got shape %s",
              vorn::shape_str(size).c_str());
    if (centre.size != 2)
        raise(PyExc_ValueError, "center_point must be one (x, y) pair, got shape %s",
              vorn::shape_str(centre).c_str());
    // Example: centre (5, 1), size (4, 2) and margin 0.5 give [2.5, 7.5, -0.5, 2.5].
    const double hx = size.data[0] / 2.0, hy = size.data[1] / 2.0;
    nb::list out;
    out.append(nb::float_(centre.data[0] + (-hx - margin)));
    out.append(nb::float_(centre.data[0] + (hx + margin)));
    out.append(nb::float_(centre.data[1] + (-hy - margin)));
    out.append(nb::float_(centre.data[1] + (hy + margin)));
    return out;
}

void set_all_repulsion(Self self, nb::handle new_repulsion) {
    PerilMap &f = *self.p;
    nb::object r = np().attr("array")(new_repulsion);
    vorn::to_repulsion(r); // a clear error before any geometry changes
    edit(f, [&] {
        // each geometry's repulsion is saved in the edit's undo log first, so
        // a failure (here or in an edit around this one) puts them all back
        for (const nb::object &g : geometries(f)) {
            journal_repulsion(f, g);
            g.attr("set_repulsion")(r);
        }
        // the tree's cells depend on the repulsions
        if (!f.quadtree.is_none())
            own_build_quadtree(self);
    });
}

} // namespace vorn::field
