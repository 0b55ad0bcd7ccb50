// vorn.field.perilmap: the risk field PerilMap.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/distance.hpp"

#include "native/arrays.hpp"
#include "native/bare.hpp"
#include "native/bind.hpp"
#include "native/compiled.hpp"
#include "native/errors.hpp"
#include "native/geometry.hpp"
#include "native/pickle.hpp"
#include "native/quadtree.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::raise;
using vorn::to_double;
using vorn::truth;
namespace core = vorn::core;

namespace {

const char *const kDoc =
    R"(PerilMap: a collection of RGJ geometries with optional automatic quad
decomposition.

    PerilMap(rgjs)                                  # no quadtree -- straight loop over self.rgjs
    PerilMap(rgjs, minimum_cell_size=2.0)            # quadtree built with an explicit minimum cell size
    PerilMap(rgjs, minimum_cell_size=...)            # quadtree built with an auto-picked minimum cell size

When `minimum_cell_size` is None (the default), every method loops
directly over `self.rgjs`. Otherwise a quadtree is built and queries are
routed through it to only consider RGJs relevant to each query
point/region -- pass a float for an explicit minimum cell size, or `...`
(Ellipsis) to have QuadTree pick one from the field's own size.)";

struct UndoFrame;

struct PerilMap {
    nb::object rgjs, center_point, size, bbox, extra_info, quadtree, minimum_cell_size,
        maximum_cell_size;
    double risk_epsilon = 0.0;
    double conservative_tol = 0.0;
    bool conservative = false;
    bool reload_center = false;
    Py_ssize_t rgj_idx = 0;

    // Edits are serialised per field: the thread holding edit_mutex is
    // `editor`, and `edit_depth` counts its nested edit steps. While an edit
    // runs one of the field's own methods that a subclass overrides,
    // `deleg_depth` is the depth of that edit: the override may start a
    // nested edit step there (and only there).
    std::timed_mutex edit_mutex;
    std::thread::id editor;
    int edit_depth = 0;
    int deleg_depth = 0;
    // The undo frames of the running edit steps, outermost first.
    std::vector<UndoFrame *> frames;
    // What queries read from the geometries, kept between calls.
    vorn::CompiledPtr compiled;

    PerilMap()
        : rgjs(nb::none()), center_point(nb::none()), size(nb::none()), bbox(nb::none()),
          extra_info(nb::none()), quadtree(nb::none()), minimum_cell_size(nb::none()),
          maximum_cell_size(nb::none()) {}
};

using Self = nb::pointer_and_handle<PerilMap>;


// ---- garbage collection ------------------------------------------------------

int perilmap_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    PerilMap *f = nb::inst_ptr<PerilMap>(self);
    Py_VISIT(f->rgjs.ptr());
    Py_VISIT(f->center_point.ptr());
    Py_VISIT(f->size.ptr());
    Py_VISIT(f->bbox.ptr());
    Py_VISIT(f->extra_info.ptr());
    Py_VISIT(f->quadtree.ptr());
    Py_VISIT(f->minimum_cell_size.ptr());
    Py_VISIT(f->maximum_cell_size.ptr());
    // a model that a running query shares is that query's to hold
    if (f->compiled && f->compiled.use_count() == 1)
        return f->compiled->traverse(visit, arg);
    return 0;
}

int perilmap_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    PerilMap *f = nb::inst_ptr<PerilMap>(self);
    f->rgjs = nb::none();
    f->center_point = nb::none();
    f->size = nb::none();
    f->bbox = nb::none();
    f->extra_info = nb::none();
    f->quadtree = nb::none();
    f->minimum_cell_size = nb::none();
    f->maximum_cell_size = nb::none();
    f->compiled.reset();
    return 0;
}

// A new field is allocated ready for use, its object fields None and its
// numbers 0 (PerilMap.__new__(PerilMap) gives such a bare field); __init__
// fills it in, and may run again, as for any Python class.
PyType_Slot perilmap_slots[] = {
    {Py_tp_traverse, (void *) perilmap_traverse},
    {Py_tp_clear, (void *) perilmap_clear},
    {0, nullptr},
};

// ---- small helpers ---------------------------------------------------------------

nb::handle np() { return vorn::numpy(); }

nb::object geometry_package() {
    return nb::module_::import_("vorn.field.geometry");
}

nb::handle rgj_geometry_type() {
    static PyObject *t =
        nb::object(geometry_package().attr("RGJGeometry")).release().ptr();
    return t;
}

bool is_geometry(nb::handle obj) { return nb::isinstance(obj, rgj_geometry_type()); }

Py_ssize_t field_len(const PerilMap &f) {
    Py_ssize_t n = PyObject_Length(f.rgjs.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

nb::list &as_list(nb::object &obj) { return static_cast<nb::list &>(obj); }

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

// ---- edits: serialised, all or nothing, through the field's own methods ----------

PyObject *perilmap_type = nullptr; // the native PerilMap class, set at import

// Serialises the edits of one field. Another thread's edit is waited for
// with the GIL released (Ctrl-C still interrupts the wait); an edit started
// on the thread that is already editing the field (from a geometry's method
// or a warnings hook, say) is refused, unless the running edit called one of
// the field's own methods that a subclass overrides (see Delegation) and
// the new edit starts right there.
class EditGuard {
public:
    explicit EditGuard(PerilMap &f) : f_(f) {
        const std::thread::id me = std::this_thread::get_id();
        if (f.edit_depth > 0 && f.editor == me) {
            if (f.deleg_depth != f.edit_depth)
                raise(PyExc_RuntimeError,
                      "the field is already being edited on this thread: an edit cannot "
                      "start while another edit of the same field runs");
            ++f.edit_depth;
            return;
        }
        while (!f.edit_mutex.try_lock()) {
            bool locked;
            {
                nb::gil_scoped_release unlocked;
                locked = f.edit_mutex.try_lock_for(std::chrono::milliseconds(50));
            }
            if (locked)
                break;
            if (PyErr_CheckSignals() < 0)
                throw nb::python_error();
        }
        f.editor = me;
        f.edit_depth = 1;
    }
    ~EditGuard() {
        if (--f_.edit_depth == 0) {
            f_.editor = std::thread::id();
            f_.deleg_depth = 0;
            f_.edit_mutex.unlock();
        }
    }
    EditGuard(const EditGuard &) = delete;
    EditGuard &operator=(const EditGuard &) = delete;

private:
    PerilMap &f_;
};

// While an edit calls one of the field's own methods overridden in Python:
// the override may start a nested edit at the current depth. Outside an
// edit of this thread it does nothing.
class Delegation {
public:
    explicit Delegation(PerilMap &f) : f_(f), saved_(f.deleg_depth) {
        active_ = f.edit_depth > 0 && f.editor == std::this_thread::get_id();
        if (active_)
            f.deleg_depth = f.edit_depth;
    }
    ~Delegation() {
        if (active_)
            f_.deleg_depth = saved_;
    }
    Delegation(const Delegation &) = delete;
    Delegation &operator=(const Delegation &) = delete;

private:
    PerilMap &f_;
    int saved_;
    bool active_ = false;
};

// True when type(self).name is not PerilMap's own method: a Python subclass
// overrides it, and the steps written as self.name(...) must call it.
bool overridden(nb::handle self, const char *name) {
    if ((PyObject *) Py_TYPE(self.ptr()) == perilmap_type)
        return false;
    nb::object mine = nb::getattr(self.type(), name);
    nb::object native = nb::getattr(nb::handle(perilmap_type), name);
    return !mine.is(native);
}

// Everything an edit may change in the field itself, to put back when it
// fails: the fields, the contents of the geometry list and the tree's
// conservative flag.
struct FieldState {
    nb::object rgjs, center_point, size, bbox, extra_info, quadtree, minimum_cell_size,
        maximum_cell_size;
    double risk_epsilon, conservative_tol;
    bool conservative, reload_center;
    Py_ssize_t rgj_idx;
    nb::object items;             // a copy of the list's contents, when rgjs is a list
    nb::object tree_conservative; // the tree's flag, when there is a tree
};

FieldState save_state(const PerilMap &f) {
    FieldState s{f.rgjs,         f.center_point,      f.size,
                 f.bbox,         f.extra_info,        f.quadtree,
                 f.minimum_cell_size, f.maximum_cell_size, f.risk_epsilon,
                 f.conservative_tol,  f.conservative,      f.reload_center,
                 f.rgj_idx,      nb::none(),          nb::none()};
    if (PyList_Check(f.rgjs.ptr()))
        s.items = nb::steal(PyList_GetSlice(f.rgjs.ptr(), 0, PY_SSIZE_T_MAX));
    if (!s.items.is_valid())
        throw nb::python_error();
    if (!f.quadtree.is_none())
        s.tree_conservative = nb::getattr(f.quadtree, "conservative", nb::none());
    return s;
}

// Puts a saved state back. Called while an error is on its way to the
// caller: a failure here is dropped, the original error is what counts.
void restore_state(PerilMap &f, const FieldState &s) {
    f.rgjs = s.rgjs;
    f.center_point = s.center_point;
    f.size = s.size;
    f.bbox = s.bbox;
    f.extra_info = s.extra_info;
    f.quadtree = s.quadtree;
    f.minimum_cell_size = s.minimum_cell_size;
    f.maximum_cell_size = s.maximum_cell_size;
    f.risk_epsilon = s.risk_epsilon;
    f.conservative_tol = s.conservative_tol;
    f.conservative = s.conservative;
    f.reload_center = s.reload_center;
    f.rgj_idx = s.rgj_idx;
    if (!s.items.is_none() && PyList_Check(s.rgjs.ptr()) &&
        PyList_SetSlice(s.rgjs.ptr(), 0, PY_SSIZE_T_MAX, s.items.ptr()) < 0)
        PyErr_Clear();
    if (!s.tree_conservative.is_none() && !s.quadtree.is_none() &&
        PyObject_SetAttrString(s.quadtree.ptr(), "conservative", s.tree_conservative.ptr()) < 0)
        PyErr_Clear();
}

// What an edit changes outside the field's own fields, saved before each
// change so that a failed edit can undo it: a quadtree node's attributes, a
// tree's set of leaves, a geometry's repulsion. Undone in reverse order.
struct UndoEntry {
    enum Kind { Node, Leaves, Repulsion } kind;
    nb::object target; // the node, the leaves set, or the geometry
    nb::object values[7];
};

constexpr const char *kNodeAttrs[7] = {"leaf",      "children",  "neighbors",
                                       "rgj_idx",   "rgj_risks", "boundary_max_range",
                                       "boundary_zone"};

// The undo log of one edit step. A nested step that succeeds hands its
// entries to the step around it, which undoes them too if it fails later.
struct UndoFrame {
    FieldState state;
    std::vector<UndoEntry> entries;
    std::unordered_set<PyObject *> touched;

    void undo() {
        // while an error propagates: keep it aside meanwhile
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            UndoEntry &e = *it;
            if (e.kind == UndoEntry::Node) {
                for (std::size_t k = 0; k < 7; ++k)
                    if (PyObject_SetAttrString(e.target.ptr(), kNodeAttrs[k], e.values[k].ptr()) < 0)
                        PyErr_Clear();
            } else if (e.kind == UndoEntry::Leaves) {
                PyObject *r = PySet_Clear(e.target.ptr()) < 0
                                  ? nullptr
                                  : PyObject_CallMethod(e.target.ptr(), "update", "O",
                                                        e.values[0].ptr());
                if (!r)
                    PyErr_Clear();
                Py_XDECREF(r);
            } else {
                PyObject *r = PyObject_CallMethod(e.target.ptr(), "set_repulsion", "O",
                                                  e.values[0].ptr());
                if (!r)
                    PyErr_Clear();
                Py_XDECREF(r);
            }
        }
        PyErr_Restore(type, value, trace);
    }
};

UndoFrame &undo_frame(PerilMap &f) {
    if (f.frames.empty())
        raise(PyExc_RuntimeError, "a field edit step ran outside an edit");
    return *f.frames.back();
}

// Saves a tree's set of leaves before the edit changes it.
void journal_tree(PerilMap &f, nb::handle tree) {
    nb::object leaves = nb::getattr(tree, "leaves");
    if (!PySet_Check(leaves.ptr()))
        return;
    UndoFrame &frame = undo_frame(f);
    if (!frame.touched.insert(leaves.ptr()).second)
        return;
    nb::object copy = nb::steal(PySet_New(leaves.ptr()));
    if (!copy.is_valid())
        throw nb::python_error();
    frame.entries.push_back({UndoEntry::Leaves, leaves, {copy}});
}

// Saves a quadtree node before the edit first changes it.
void journal_node(PerilMap &f, nb::handle node) {
    UndoFrame &frame = undo_frame(f);
    if (frame.touched.count(node.ptr()))
        return;
    UndoEntry e{UndoEntry::Node, nb::borrow(node), {}};
    for (std::size_t k = 0; k < 7; ++k)
        e.values[k] = nb::getattr(node, kNodeAttrs[k]);
    frame.touched.insert(node.ptr());
    frame.entries.push_back(std::move(e));
}

// Saves a geometry's repulsion before the edit changes it.
void journal_repulsion(PerilMap &f, nb::handle geometry) {
    nb::object previous = nb::getattr(geometry, "repulsion");
    undo_frame(f).entries.push_back({UndoEntry::Repulsion, nb::borrow(geometry), {previous}});
}

// Runs an edit step of the field: serialised with the field's other edits,
// and undone when it fails (the field's fields from the saved state, the
// rest from the undo log the step fills in). A nested step that succeeds
// leaves its undo log to the step around it.
template <typename Step> auto edit(PerilMap &f, Step step) -> decltype(step()) {
    EditGuard guard(f);
    UndoFrame frame{save_state(f), {}, {}};
    f.frames.push_back(&frame);
    struct Pop {
        PerilMap &f;
        ~Pop() { f.frames.pop_back(); }
    };
    try {
        Pop pop{f};
        auto finish = [&] {
            if (f.frames.size() > 1) {
                UndoFrame &outer = *f.frames[f.frames.size() - 2];
                for (UndoEntry &e : frame.entries)
                    outer.entries.push_back(std::move(e));
                outer.touched.insert(frame.touched.begin(), frame.touched.end());
            }
        };
        if constexpr (std::is_void_v<decltype(step())>) {
            step();
            finish();
        } else {
            auto result = step();
            finish();
            return result;
        }
    } catch (...) {
        frame.undo();
        restore_state(f, frame.state);
        throw;
    }
}

// ---- container protocol -----------------------------------------------------------

nb::object getitem(PerilMap &f, nb::handle key) {
    static PyObject *np_integer = nb::object(np().attr("integer")).release().ptr();
    static PyObject *iterable =
        nb::object(nb::module_::import_("collections.abc").attr("Iterable")).release().ptr();
    if (PyLong_Check(key.ptr()) || nb::isinstance(key, np_integer)) {
        nb::object index = nb::steal(PyNumber_Index(key.ptr()));
        if (!index.is_valid())
            throw nb::python_error();
        return f.rgjs[index];
    }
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
    std::string msg = std::string("Object of type ") + nb::str(key.type()).c_str() + " not supported";
    vorn::warn(msg.c_str());
    return nb::none();
}

nb::object next_item(PerilMap &f) {
    if (f.rgj_idx >= field_len(f))
        throw nb::stop_iteration();
    nb::object item = f.rgjs[nb::int_(f.rgj_idx)];
    f.rgj_idx += 1;
    return item;
}

// ---- frame ----------------------------------------------------------------------

nb::object reload_bbox(PerilMap &f) {
    std::vector<nb::object> all = geometries(f);
    nb::object box = all.empty() ? none_box() : box_of(all);
    f.bbox = box;
    return box;
}

nb::object calculate_center_point(const PerilMap &f, bool suggest_size) {
    if (f.bbox.is_none())
        not_set("bbox");
    nb::object centre = center_of(f.bbox);
    if (!suggest_size)
        return centre;
    nb::object size = f.bbox[nb::int_(1)] - f.bbox[nb::int_(0)];
    return nb::make_tuple(centre, size);
}

nb::object square_size(nb::handle suggested) {
    double m = to_double(np().attr("max")(suggested));
    const double s[2] = {m, m};
    return vorn::f64_array(s, {2});
}

// ---- the field's own methods as other methods' steps call them: a Python
// subclass's override when there is one, else directly

nb::object own_reload_bbox(Self self) {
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

nb::list get_extent(const PerilMap &f, nb::handle margin_obj);

nb::object own_get_extent(Self self) {
    if (!overridden(self.h, "get_extent"))
        return get_extent(*self.p, nb::float_(0.0));
    Delegation d(*self.p);
    return self.h.attr("get_extent")();
}

void build_quadtree(Self self);

void own_build_quadtree(Self self) {
    if (!overridden(self.h, "_build_quadtree"))
        return build_quadtree(self);
    Delegation d(*self.p);
    self.h.attr("_build_quadtree")();
}

nb::object reload_center_point(Self self, nb::handle toggle, nb::handle recal_size) {
    PerilMap &f = *self.p;
    const bool on = truth(toggle);
    const bool recal = truth(recal_size);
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
    nb::object centre = center_of(box);
    nb::object size = box[nb::int_(1)] - box[nb::int_(0)];
    edit(f, [&] {
        f.bbox = box;
        f.center_point = centre;
        f.size = size;
    });
}

nb::list get_extent(const PerilMap &f, nb::handle margin_obj) {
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

// ---- queries ----------------------------------------------------------------------

// Index into the geometry list with Python's list rules (negative counts
// from the end); IndexError otherwise.
std::size_t wrap_index(std::int64_t i, std::size_t n) {
    const std::int64_t m = (std::int64_t) n;
    if (i < -m || i >= m)
        raise(PyExc_IndexError, "geometry index %lld out of range for a field of %zu",
              (long long) i, n);
    return (std::size_t) (i < 0 ? i + m : i);
}

// Geometry indexes given by the caller (filted_idx): integers only.
std::vector<std::int64_t> index_list(nb::handle seq, const char *what) {
    std::vector<std::int64_t> out;
    if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()))
        raise(PyExc_TypeError, "%s must be an iterable of geometry indexes", what);
    const std::string entry = std::string("an entry of ") + what;
    for (nb::handle h : seq)
        out.push_back(vorn::to_index(h, entry.c_str()));
    return out;
}

// Query points as a buffer; the NumPy array that Python geometries are
// given is made only when one of them needs it.
struct Pts {
    const double *data = nullptr;
    std::size_t n = 0;
    mutable nb::object owner;

    static Pts of(const vorn::F64 &a) { return {a.data, a.shape[0], a.owner}; }
    nb::object array() const {
        if (!owner.is_valid())
            owner = vorn::f64_array(data, {n, 2});
        return owner;
    }
};

// Rows of pts selected by `rows`, copied into buf.
Pts gather(const Pts &pts, const std::size_t *rows, std::size_t k, std::vector<double> &buf) {
    buf.resize(2 * k);
    for (std::size_t i = 0; i < k; ++i) {
        buf[2 * i] = pts.data[2 * rows[i]];
        buf[2 * i + 1] = pts.data[2 * rows[i] + 1];
    }
    return {buf.data(), k, {}};
}

// The lookup depth of the quadtree route: None reaches the leaves, as the
// tree's own find_quad and find_quads_chain take it.
long depth_arg(nb::handle max_depth) {
    if (max_depth.is_none())
        return vorn::kNodeDepthLimit;
    const long long d = vorn::to_index(max_depth, "max_depth");
    if (d < 0)
        raise(PyExc_ValueError, "max_depth must be >= 0, got %lld", d);
    return d > vorn::kNodeDepthLimit ? vorn::kNodeDepthLimit : (long) d;
}

nb::object int_array(const std::vector<std::int64_t> &v) {
    vorn::OutI64 a = vorn::new_i64({v.size()});
    std::copy(v.begin(), v.end(), a.data);
    return a.obj;
}

// The geometry indexes a quadtree node lists.
std::vector<std::int64_t> node_indexes(nb::handle node) {
    if (vorn::QuadNode *q = vorn::node_ptr(node))
        return std::vector<std::int64_t>(q->idx, q->idx + q->n_idx);
    nb::object a = np().attr("ascontiguousarray")(nb::getattr(node, "rgj_idx"),
                                                  "dtype"_a.none() = "int64");
    std::vector<std::int64_t> out;
    for (nb::handle h : a)
        out.push_back(nb::cast<std::int64_t>(h));
    return out;
}

// Points grouped by the quadtree node that answers for them (the deepest
// node of each point's chain that lists a geometry, else the chain's first),
// in order of first appearance.
// The nodes are held here: a geometry's Python method, called between
// groups, may drop or rebuild the tree.
// The nodes' index lists are read here, before any geometry is asked: a
// query answers from the state at its start, whatever a geometry's Python
// method does to the field or its tree meanwhile.
struct Grouping {
    vorn::PointGroups groups;
    std::vector<nb::object> keep;
    std::vector<std::vector<std::int64_t>> lists; // per group, as the node lists them

    void read_lists() {
        lists.clear();
        for (PyObject *node : groups.nodes)
            lists.push_back(node_indexes(node));
    }
};

Grouping group_by_node(nb::handle qtree, const vorn::F64 &pts, long max_depth) {
    Grouping out;
    if (qtree.is_none())
        raise(PyExc_TypeError, "the field has no quadtree");
    if (vorn::QuadTree *tree = vorn::native_tree(qtree)) {
        out.groups = vorn::group_points(*tree, pts.data, pts.shape[0], max_depth);
        for (PyObject *node : out.groups.nodes)
            out.keep.push_back(nb::borrow(node));
        out.read_lists();
        return out;
    }
    // any other tree object: ask it for the chains, as documented
    nb::object chains = qtree.attr("find_quads_chain")(pts.owner, "max_depth"_a.none() = max_depth);
    std::vector<std::size_t> group_of;
    std::unordered_map<PyObject *, std::size_t> index;
    for (nb::handle chain : chains) {
        nb::list nodes;
        for (nb::handle node : chain)
            nodes.append(node);
        if (nodes.size() == 0)
            raise(PyExc_ValueError, "find_quads_chain returned an empty chain");
        nb::object pick = nodes[0];
        for (Py_ssize_t k = (Py_ssize_t) nodes.size() - 1; k >= 0; --k)
            if (nb::len(nb::getattr(nodes[(std::size_t) k], "rgj_idx")) > 0) {
                pick = nodes[(std::size_t) k];
                break;
            }
        auto it = index.emplace(pick.ptr(), out.groups.nodes.size()).first;
        if (it->second == out.groups.nodes.size()) {
            out.groups.nodes.push_back(pick.ptr());
            out.keep.push_back(pick);
        }
        group_of.push_back(it->second);
    }
    if (group_of.size() != pts.shape[0])
        raise(PyExc_ValueError, "find_quads_chain returned %zu chains for %zu points",
              group_of.size(), pts.shape[0]);
    vorn::PointGroups &g = out.groups;
    g.start.assign(g.nodes.size() + 1, 0);
    for (std::size_t k : group_of)
        ++g.start[k + 1];
    for (std::size_t k = 0; k < g.nodes.size(); ++k)
        g.start[k + 1] += g.start[k];
    g.order.resize(group_of.size());
    std::vector<std::size_t> fill(g.start.begin(), g.start.end() - 1);
    for (std::size_t i = 0; i < group_of.size(); ++i)
        g.order[fill[group_of[i]]++] = i;
    out.read_lists();
    return out;
}

// The geometries of a field as consulted by one query: a snapshot of the
// field's compiled model, and the models of the geometries that it does not
// keep, read on first use. Geometries measured by their own Python methods
// are asked once per query with all the points that need them.
class Engine {
public:
    Engine(vorn::Snapshot model, vorn::Metric metric, bool scaled = true, bool inverted = true)
        : metric_(metric), scaled_(scaled), inverted_(inverted), snap_(std::move(model)),
          scratch_(Scratch::take()), sets_(scratch_->sets), set_pos_(scratch_->set_pos),
          python_(scratch_->python), near_(scratch_->near) {}
    ~Engine() { Scratch::give(std::move(scratch_)); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    Engine(const std::vector<nb::object> &geoms, vorn::Metric metric, bool scaled = true,
           bool inverted = true)
        : Engine(vorn::loose_items(geoms), metric, scaled, inverted) {}
    std::size_t size() const { return snap_->size(); }
    nb::handle geom(std::size_t i) const { return snap_->entries[i].obj; }

    // Appends the part sets of geometry i to out; false when it must be
    // asked through Python.
    bool sets(std::size_t i, std::vector<core::PartSet> &out) {
        if (vorn::cached_sets(*snap_, i, metric_, out))
            return true;
        const vorn::GeomModel *m = model(i);
        if (!m)
            return false;
        out.insert(out.end(), m->sets.begin(), m->sets.end());
        return true;
    }

    // Model of geometry i read by this query, or nullptr when it must be
    // asked through Python.
    const vorn::GeomModel *model(std::size_t i) {
        auto it = read_.find(i);
        if (it == read_.end()) {
            vorn::RGJGeometry *g = vorn::native_measure(geom(i));
            Read r;
            r.native = g && g->build_model(r.model, metric_);
            it = read_.emplace(i, std::move(r)).first;
        }
        return it->second.native ? &it->second.model : nullptr;
    }

    // Squared distances (or risks) of pts from geometry i asked through Python.
    void ask(std::size_t i, const Pts &pts, double *out, bool risk) {
        nb::object r = risk ? geom(i).attr("eval")(pts.array())
                            : geom(i).attr("squared_dist")(pts.array(), "scaled"_a.none() = scaled_,
                                                           "inverted"_a.none() = inverted_);
        vorn::F64 a = vorn::to_f64(r, risk ? "eval result" : "squared_dist result");
        if (a.size != pts.n)
            raise(PyExc_ValueError, "a geometry's %s returned %zu values for %zu points",
                  risk ? "eval" : "squared_dist", a.size, pts.n);
        std::copy(a.data, a.data + pts.n, out);
    }

    // Squared distances of pts to geometry i.
    void column(std::size_t i, const Pts &pts, double *out) {
        sets_.clear();
        if (sets(i, sets_)) {
            std::fill(out, out + pts.n, INFINITY);
            core::min_sq_dist(pts.data, pts.n, sets_.data(), sets_.size(), out);
        } else {
            ask(i, pts, out, false);
        }
    }

    // ---- every point against the listed geometries ----

    // Risk: the largest risk of the listed geometries (0 when none).
    void risk(const std::size_t *list, std::size_t k, const Pts &pts, double *out) {
        sets_.clear();
        python_.clear();
        for (std::size_t j = 0; j < k; ++j) {
            j = vorn::cached_run(*snap_, list, j, k, metric_, sets_, nullptr);
            if (j < k && !sets(list[j], sets_))
                python_.push_back(list[j]);
        }
        std::fill(out, out + pts.n, INFINITY);
        core::min_sq_dist(pts.data, pts.n, sets_.data(), sets_.size(), out);
        for (std::size_t p = 0; p < pts.n; ++p)
            out[p] = std::exp(-out[p]);
        if (python_.empty())
            return;
        std::vector<double> r(pts.n);
        const std::vector<std::size_t> python = python_;
        for (std::size_t g : python) {
            ask(g, pts, r.data(), true);
            for (std::size_t p = 0; p < pts.n; ++p)
                out[p] = (r[p] > out[p] || std::isnan(r[p])) ? r[p] : out[p];
        }
    }

    // Nearest squared distance; pos receives the position in `list` of the
    // geometry giving it, ties going to the earlier position. With `near`,
    // also the nearest part of every point that a native geometry gives
    // (its set indexes the sets of nearest_sets()).
    void nearest(const std::size_t *list, std::size_t k, const Pts &pts, double *best,
                 std::int64_t *pos, std::vector<core::Nearest> *near_out = nullptr) {
        sets_.clear();
        set_pos_.clear();
        python_.clear();
        for (std::size_t j = 0; j < k; ++j) {
            j = vorn::cached_run(*snap_, list, j, k, metric_, sets_, &set_pos_);
            if (j == k)
                break;
            const std::size_t before = sets_.size();
            if (sets(list[j], sets_))
                set_pos_.insert(set_pos_.end(), sets_.size() - before, (std::int64_t) j);
            else
                python_.push_back(j);
        }
        near_.resize(pts.n);
        core::nearest(pts.data, pts.n, sets_.data(), sets_.size(), near_.data());
        for (std::size_t p = 0; p < pts.n; ++p) {
            best[p] = near_[p].d2;
            pos[p] = near_[p].set < 0 ? -1 : set_pos_[near_[p].set];
        }
        if (near_out)
            *near_out = near_;
        if (python_.empty())
            return;
        std::vector<double> d(pts.n);
        const std::vector<std::size_t> python = python_;
        for (std::size_t j : python) {
            ask(list[j], pts, d.data(), false);
            for (std::size_t p = 0; p < pts.n; ++p)
                if (pos[p] < 0 || d[p] < best[p] ||
                    (d[p] == best[p] && (std::int64_t) j < pos[p])) {
                    best[p] = d[p];
                    pos[p] = (std::int64_t) j;
                    if (near_out)
                        (*near_out)[p].set = -1;
                }
        }
    }
    // The sets of the latest nearest() call.
    const std::vector<core::PartSet> &nearest_sets() const { return sets_; }

private:
    struct Read {
        vorn::GeomModel model;
        bool native = false;
    };
    vorn::Metric metric_;
    bool scaled_, inverted_;
    // Buffers of the calls above, reused by the queries of a thread so that
    // a small query allocates nothing (a query run inside another takes
    // buffers of its own).
    struct Scratch {
        std::vector<core::PartSet> sets;
        std::vector<std::int64_t> set_pos;
        std::vector<std::size_t> python;
        std::vector<core::Nearest> near;

        static std::vector<std::unique_ptr<Scratch>> &pool() {
            thread_local std::vector<std::unique_ptr<Scratch>> p;
            return p;
        }
        static std::unique_ptr<Scratch> take() {
            std::vector<std::unique_ptr<Scratch>> &p = pool();
            if (p.empty())
                return std::make_unique<Scratch>();
            std::unique_ptr<Scratch> s = std::move(p.back());
            p.pop_back();
            return s;
        }
        static void give(std::unique_ptr<Scratch> s) {
            // keep moderate buffers only
            constexpr std::size_t kKeep = std::size_t(1) << 20;
            if (s->sets.capacity() > kKeep || s->near.capacity() > kKeep || pool().size() >= 4)
                return;
            pool().push_back(std::move(s));
        }
    };
    vorn::Snapshot snap_;
    std::unordered_map<std::size_t, Read> read_;
    std::unique_ptr<Scratch> scratch_;
    std::vector<core::PartSet> &sets_;
    std::vector<std::int64_t> &set_pos_;
    std::vector<std::size_t> &python_;
    std::vector<core::Nearest> &near_;
};

// The quadtree route of a query: the points grouped by the node answering
// for them, each group's geometry indexes (wrapped into the field's range,
// ascending) and every index any group consults (ascending, once).
struct TreeRoute {
    Grouping gr;
    std::vector<std::vector<std::size_t>> lists;
    std::vector<std::size_t> consulted;
};

TreeRoute tree_route(nb::handle tree, const vorn::F64 &pts, long max_depth, std::size_t G) {
    TreeRoute r;
    r.gr = group_by_node(tree, pts, max_depth);
    r.lists.resize(r.gr.groups.nodes.size());
    for (std::size_t g = 0; g < r.lists.size(); ++g) {
        std::vector<std::size_t> &list = r.lists[g];
        for (std::int64_t i : r.gr.lists[g])
            list.push_back(wrap_index(i, G));
        std::stable_sort(list.begin(), list.end());
        r.consulted.insert(r.consulted.end(), list.begin(), list.end());
    }
    std::sort(r.consulted.begin(), r.consulted.end());
    r.consulted.erase(std::unique(r.consulted.begin(), r.consulted.end()), r.consulted.end());
    return r;
}

// Runs `each(rows, k, sub, list)` for every group of points that share the
// quadtree node answering for them: `sub` holds the group's points, `list`
// the node's geometry indexes. Groups whose node lists nothing are skipped.
template <typename Each> void for_groups(const TreeRoute &r, const vorn::F64 &pts, Each each) {
    std::vector<double> buf;
    for (std::size_t g = 0; g < r.lists.size(); ++g) {
        const std::vector<std::size_t> &list = r.lists[g];
        if (list.empty())
            continue;
        const std::size_t *rows = r.gr.groups.order.data() + r.gr.groups.start[g];
        const std::size_t k = r.gr.groups.start[g + 1] - r.gr.groups.start[g];
        Pts sub = gather(Pts::of(pts), rows, k, buf);
        each(rows, k, sub, list);
    }
}

// What a query reads from its arguments and from the field before it asks
// any geometry: the selection or else the tree and the lookup depth (both
// conversions may run Python code), then the geometry list. The query
// answers from these, whatever a geometry's method does to the field later.
struct QueryStart {
    nb::object tree = nb::none(); // None: the direct route
    long depth = 0;
    nb::object depth_arg = nb::none(); // for the tree's own lookups: an int or None
    bool selected = false;
    std::vector<std::int64_t> given; // the selection as the caller wrote it
    std::vector<nb::object> geoms;   // the geometries, for queries that ask them all
    // for queries measured from the compiled model: the list and its length
    nb::object list;
    std::size_t G = 0;
    std::vector<nb::object> start_items; // the list's items, for a tree of another type

    bool tree_route() const { return !tree.is_none(); }

    // The model of what the query consults under `metric`: every geometry or
    // the selection on the direct route, `consulted` on the quadtree route.
    // Nothing between the start and this call runs Python code, except a
    // tree of another type, whose query uses the items of the start.
    vorn::Snapshot model(PerilMap &f, vorn::Metric metric,
                         const std::vector<std::size_t> *consulted = nullptr) const {
        if (tree_route()) {
            if (!vorn::native_tree(tree))
                return vorn::loose_items(start_items);
            return vorn::compiled_for(f.compiled, list, metric, consulted->data(),
                                      consulted->size());
        }
        if (!selected)
            return vorn::compiled_all(f.compiled, list, metric);
        std::vector<std::size_t> idx = this->consulted(G);
        return vorn::compiled_for(f.compiled, list, metric, idx.data(), idx.size());
    }

    // The positions of the geometries a direct query consults, among G.
    std::vector<std::size_t> consulted(std::size_t G) const {
        std::vector<std::size_t> list;
        if (!selected)
            for (std::size_t i = 0; i < G; ++i)
                list.push_back(i);
        for (std::int64_t i : given)
            list.push_back(wrap_index(i, G));
        return list;
    }
    // The selection as written (every geometry without one).
    std::vector<std::int64_t> written(std::size_t G) const {
        if (selected)
            return given;
        std::vector<std::int64_t> all(G);
        for (std::size_t i = 0; i < G; ++i)
            all[i] = (std::int64_t) i;
        return all;
    }
};

// `tree_lookup`: the query hands max_depth to the tree's own find_quad or
// find_quads_chain, which take None as "no limit"; it is converted to an
// int here all the same.
QueryStart start_query(const PerilMap &f, nb::handle filted_idx, nb::handle max_depth,
                       bool tree_lookup = false, bool measured = false) {
    QueryStart q;
    if (!filted_idx.is_none()) {
        q.selected = true;
        q.given = index_list(filted_idx, "filted_idx");
    } else if (!f.quadtree.is_none()) {
        q.tree = f.quadtree;
        if (!tree_lookup) {
            q.depth = depth_arg(max_depth);
        } else if (!max_depth.is_none()) {
            q.depth_arg = nb::steal(PyNumber_Index(max_depth.ptr()));
            if (!q.depth_arg.is_valid())
                throw nb::python_error();
        }
    }
    if (!measured) {
        q.geoms = geometries(f);
        return q;
    }
    if (f.rgjs.is_none())
        not_set("rgjs");
    q.list = f.rgjs;
    q.G = (std::size_t) field_len(f);
    if (q.tree_route() && !vorn::native_tree(q.tree))
        q.start_items = list_items(f.rgjs);
    return q;
}

nb::object eval_points(PerilMap &f, nb::handle points, nb::handle filted_idx,
                       nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    QueryStart q = start_query(f, filted_idx, max_depth, false, true);
    const vorn::Metric metric = vorn::Metric::Inverse;
    vorn::OutF64 out = vorn::new_f64({n});
    std::fill(out.data, out.data + n, 0.0);
    if (q.tree_route()) {
        if (q.G == 0)
            return out.obj;
        TreeRoute r = tree_route(q.tree, pts, q.depth, q.G);
        Engine engine(q.model(f, metric, &r.consulted), metric);
        std::vector<double> vals;
        for_groups(r, pts,
                   [&](const std::size_t *rows, std::size_t k, const Pts &sub,
                       const std::vector<std::size_t> &list) {
                       vals.resize(k);
                       engine.risk(list.data(), list.size(), sub, vals.data());
                       for (std::size_t i = 0; i < k; ++i)
                           out.data[rows[i]] = vals[i];
                   });
        return out.obj;
    }
    Engine engine(q.model(f, metric), metric);
    std::vector<std::size_t> list = q.consulted(q.G);
    if (!list.empty())
        engine.risk(list.data(), list.size(), Pts::of(pts), out.data);
    return out.obj;
}

nb::object squared_dist(PerilMap &f, nb::handle points, nb::handle filted_idx,
                        nb::handle scaled_obj, nb::handle inverted_obj,
                        nb::handle return_reference, nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    const bool scaled = truth(scaled_obj), inverted = truth(inverted_obj);
    const bool with_ref = truth(return_reference);
    vorn::OutF64 best = vorn::new_f64({n});
    std::fill(best.data, best.data + n, INFINITY);
    QueryStart q = start_query(f, filted_idx, max_depth, false, true);
    const vorn::Metric metric = vorn::metric_for(scaled, inverted);
    if (q.G == 0) {
        vorn::warn("There are not any RGJs elements in the field");
        if (!with_ref)
            return best.obj;
        vorn::OutF64 refs = vorn::new_f64({n});
        std::fill(refs.data, refs.data + n, -1.0);
        return nb::make_tuple(best.obj, refs.obj);
    }
    vorn::OutI64 refs = vorn::new_i64({n});
    if (q.tree_route()) {
        // a point whose node lists nothing keeps +inf and reference 0; the
        // lists are ascending, so ties go to the lower geometry index
        std::fill(refs.data, refs.data + n, 0);
        std::vector<double> d;
        std::vector<std::int64_t> pos;
        TreeRoute r = tree_route(q.tree, pts, q.depth, q.G);
        Engine engine(q.model(f, metric, &r.consulted), metric, scaled, inverted);
        for_groups(r, pts,
                   [&](const std::size_t *rows, std::size_t k, const Pts &sub,
                       const std::vector<std::size_t> &list) {
                       d.resize(k);
                       pos.resize(k);
                       engine.nearest(list.data(), list.size(), sub, d.data(), pos.data());
                       for (std::size_t i = 0; i < k; ++i) {
                           best.data[rows[i]] = d[i];
                           refs.data[rows[i]] = pos[i] < 0 ? 0 : (std::int64_t) list[pos[i]];
                       }
                   });
    } else {
        std::vector<std::int64_t> given = q.written(q.G);
        std::vector<std::size_t> list = q.consulted(q.G);
        if (list.empty())
            raise(PyExc_ValueError, "filted_idx is empty: there is no geometry to measure to");
        Engine engine(q.model(f, metric), metric, scaled, inverted);
        std::vector<std::int64_t> pos(n);
        engine.nearest(list.data(), list.size(), Pts::of(pts), best.data, pos.data());
        // a geometry without parts reaches no point: +inf, reference 0
        for (std::size_t i = 0; i < n; ++i)
            refs.data[i] = pos[i] < 0 ? 0 : given[pos[i]];
    }
    if (!with_ref)
        return best.obj;
    return nb::make_tuple(best.obj, refs.obj);
}

nb::object squared_dist_list(PerilMap &f, nb::handle points, nb::handle filted_idx,
                             nb::handle scaled_obj, nb::handle inverted_obj,
                             nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    const bool scaled = truth(scaled_obj), inverted = truth(inverted_obj);
    QueryStart q = start_query(f, filted_idx, max_depth, false, true);
    const vorn::Metric metric = vorn::metric_for(scaled, inverted);
    const std::size_t G = q.G;
    if (q.tree_route()) {
        if (G == 0) {
            vorn::warn("There are no RGJs in the field.");
            vorn::OutF64 out = vorn::new_f64({n, 1});
            std::fill(out.data, out.data + n, INFINITY);
            return out.obj;
        }
        vorn::OutF64 out = vorn::new_f64({n, G});
        std::fill(out.data, out.data + n * G, INFINITY);
        std::vector<double> d;
        TreeRoute r = tree_route(q.tree, pts, q.depth, G);
        Engine engine(q.model(f, metric, &r.consulted), metric, scaled, inverted);
        for_groups(r, pts,
                   [&](const std::size_t *rows, std::size_t k, const Pts &sub,
                       const std::vector<std::size_t> &list) {
                       d.resize(k);
                       for (std::size_t g : list) {
                           engine.column(g, sub, d.data());
                           for (std::size_t i = 0; i < k; ++i)
                               out.data[rows[i] * G + g] = d[i];
                       }
                   });
        return out.obj;
    }
    std::vector<std::size_t> list = q.consulted(G);
    if (list.empty()) {
        vorn::warn("There are not any RGJs elements in the field");
        return vorn::new_f64({n, 0}).obj;
    }
    const std::size_t k = list.size();
    Engine engine(q.model(f, metric), metric, scaled, inverted);
    vorn::OutF64 out = vorn::new_f64({n, k});
    std::vector<double> d(n);
    for (std::size_t j = 0; j < k; ++j) {
        engine.column(list[j], Pts::of(pts), d.data());
        for (std::size_t i = 0; i < n; ++i)
            out.data[i * k + j] = d[i];
    }
    return out.obj;
}

// Shared by eval_per and squared_dist_per: point k is asked of geometry
// given[k] (Python list indexing); points sharing a geometry are asked
// together, by ask(g, points, out).
template <typename Ask>
nb::object per_geometry(const vorn::F64 &pts, const std::vector<std::int64_t> &given,
                        std::size_t G, Ask ask) {
    std::vector<std::size_t> idxs;
    for (std::int64_t i : given)
        idxs.push_back(wrap_index(i, G));
    std::vector<std::size_t> order(idxs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return idxs[a] < idxs[b]; });
    vorn::OutF64 out = vorn::new_f64({pts.shape[0]});
    std::vector<double> buf, vals;
    for (std::size_t s = 0; s < order.size();) {
        std::size_t e = s;
        while (e < order.size() && idxs[order[e]] == idxs[order[s]])
            ++e;
        const std::size_t *rows = order.data() + s, k = e - s;
        Pts sub = gather(Pts::of(pts), rows, k, buf);
        vals.resize(k);
        ask(idxs[order[s]], sub, vals.data());
        for (std::size_t i = 0; i < k; ++i)
            out.data[rows[i]] = vals[i];
        s = e;
    }
    return out.obj;
}

nb::object eval_per(PerilMap &f, nb::handle points, nb::handle idxs_obj) {
    vorn::F64 pts = vorn::to_points(points, "points");
    if (idxs_obj.is_none())
        raise(PyExc_TypeError, "eval_per needs idxs, one geometry index per point");
    std::vector<std::int64_t> given = index_list(idxs_obj, "idxs");
    if (given.size() != pts.shape[0])
        raise(PyExc_RuntimeError, "The number of points doesn't match the number of indexes");
    Engine engine(geometries(f), vorn::Metric::Inverse);
    return per_geometry(pts, given, engine.size(), [&](std::size_t g, const Pts &sub, double *out) {
        engine.risk(&g, 1, sub, out);
    });
}

nb::object squared_dist_per(PerilMap &f, nb::handle points, nb::handle idxs_obj,
                            nb::handle scaled_obj, nb::handle inverted_obj) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    const bool scaled = truth(scaled_obj), inverted = truth(inverted_obj);
    std::vector<std::int64_t> given;
    if (!idxs_obj.is_none())
        given = index_list(idxs_obj, "idxs");
    if (given.size() != n) {
        if (given.empty())
            raise(PyExc_RuntimeError,
                  "The number of points doesn't match the number of indexes");
        vorn::warn("The number of points doesn't match the number of indexes. Each point "
                   "matched with each rgj");
        given.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            given[i] = (std::int64_t) i;
    }
    Engine engine(geometries(f), vorn::metric_for(scaled, inverted), scaled, inverted);
    return per_geometry(pts, given, engine.size(), [&](std::size_t g, const Pts &sub, double *out) {
        engine.column(g, sub, out);
    });
}

// (unique_quads, quad_to_point_indices) as Python objects.
nb::object group_points_py(PerilMap &f, nb::handle points, nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    Grouping gr = group_by_node(f.quadtree, pts, depth_arg(max_depth));
    nb::list quads;
    nb::object mapping =
        nb::module_::import_("collections").attr("defaultdict")(nb::handle((PyObject *) &PyList_Type));
    for (std::size_t g = 0; g < gr.groups.nodes.size(); ++g) {
        quads.append(nb::handle(gr.groups.nodes[g]));
        nb::list rows;
        for (std::size_t i = gr.groups.start[g]; i < gr.groups.start[g + 1]; ++i)
            rows.append(nb::int_(gr.groups.order[i]));
        mapping[nb::int_(g)] = rows;
    }
    return nb::make_tuple(quads, mapping);
}

// ---- vector queries ----------------------------------------------------------------

// Every selected geometry's answer of `method` (repulsion_vector or
// contact_point) for all points, reshaped to two columns and stacked in
// selection order; with refs also the geometry index of every row. `all`
// is the field's geometry list as the query found it.
nb::object flat_vectors(const std::vector<nb::object> &all, nb::handle points,
                        const std::vector<std::size_t> &list, nb::handle select, bool refs,
                        const char *method) {
    if (list.empty())
        raise(PyExc_ValueError, "there is no geometry to ask (empty selection)");
    nb::list blocks;
    std::vector<std::int64_t> owner;
    for (std::size_t idx : list) {
        nb::object block = np().attr("reshape")(
            all[idx].attr(method)(points, "min_dist_select"_a = select), nb::make_tuple(-1, 2));
        owner.insert(owner.end(), (std::size_t) nb::len(block), (std::int64_t) idx);
        blocks.append(block);
    }
    nb::object rows = np().attr("concatenate")(blocks, 0);
    if (!refs)
        return rows;
    vorn::OutI64 r = vorn::new_i64({owner.size()});
    std::copy(owner.begin(), owner.end(), r.data);
    return nb::make_tuple(rows, r.obj);
}

// The flat vector queries: every geometry, or the selection, read before the
// geometry list is taken; every index is checked before any geometry is asked.
nb::object flat_vectors_py(PerilMap &f, nb::handle points, nb::handle selection,
                           nb::handle select, bool refs, const char *method) {
    QueryStart q;
    if (!selection.is_none()) {
        q.selected = true;
        q.given = index_list(selection, "filted_idx");
    }
    const std::vector<nb::object> all = geometries(f);
    return flat_vectors(all, points, q.consulted(all.size()), select, refs, method);
}

nb::object vectors(PerilMap &f, nb::handle points, nb::handle filted_idx, nb::handle select,
                   nb::handle return_reference, nb::handle max_depth, const char *method) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const bool refs = truth(return_reference);
    const std::size_t n = pts.shape[0];
    QueryStart q = start_query(f, filted_idx, max_depth);
    const std::vector<nb::object> &all = q.geoms;
    if (all.empty()) {
        // no geometry: every point is infinitely far (a zero coordinate gives NaN)
        vorn::OutF64 far_arr = vorn::new_f64({n, 2});
        for (std::size_t i = 0; i < 2 * n; ++i)
            far_arr.data[i] = pts.data[i] * INFINITY;
        nb::object far = far_arr.obj;
        if (!refs)
            return far;
        vorn::OutI64 r = vorn::new_i64({n});
        std::fill(r.data, r.data + n, -1);
        return nb::make_tuple(far, r.obj);
    }
    if (!q.tree_route())
        return flat_vectors(all, pts.owner, q.consulted(all.size()), select, refs, method);
    Grouping gr = group_by_node(q.tree, pts, q.depth);
    nb::list rows, owners;
    std::vector<double> buf;
    for (std::size_t g = 0; g < gr.groups.nodes.size(); ++g) {
        if (gr.lists[g].empty())
            continue;
        std::vector<std::size_t> list;
        for (std::int64_t i : gr.lists[g])
            list.push_back(wrap_index(i, all.size()));
        const std::size_t *members = gr.groups.order.data() + gr.groups.start[g];
        const std::size_t k = gr.groups.start[g + 1] - gr.groups.start[g];
        Pts sub = gather(Pts::of(pts), members, k, buf);
        nb::object answer = flat_vectors(all, sub.array(), list, select, refs, method);
        if (refs) {
            rows.append(answer[0]);
            owners.append(answer[1]);
        } else {
            rows.append(answer);
        }
    }
    nb::object out = rows.size() ? np().attr("concatenate")(rows, 0) : vorn::new_f64({0, 2}).obj;
    if (!refs)
        return out;
    nb::object r = owners.size() ? np().attr("concatenate")(owners, 0) : vorn::new_i64({0}).obj;
    return nb::make_tuple(out, r);
}

// Gradient of geometry g at the k points `sub`, asked through its own
// method and checked to be (k, 2).
vorn::F64 geometry_gradient(nb::handle geom, std::size_t g, const Pts &sub, nb::handle select) {
    vorn::F64 grad = vorn::to_f64(
        geom.attr("gradient")(sub.array(), "min_dist_select"_a = select), "gradient result");
    if (grad.size != 2 * sub.n)
        raise(PyExc_ValueError, "geometry %zu returned %zu gradient values for %zu points", g,
              grad.size, sub.n);
    return grad;
}

// The native record of a geometry whose gradient follows from its model
// (its type is exactly a native one that keeps the model's gradient).
vorn::RGJGeometry *model_gradient_geometry(nb::handle geom) {
    if (!vorn::is_native_exact(geom))
        return nullptr;
    vorn::RGJGeometry *g = nb::inst_ptr<vorn::RGJGeometry>(geom);
    return g->model_gradient() ? g : nullptr;
}

// -exp(-d2) G (x - c) at the point (x, y) whose nearest part is `b` of `s`,
// as a geometry's own gradient computes it.
void gradient_at(const core::PartSet &s, const core::Nearest &b, const core::Mat2 &G, double x,
                 double y, double *out) {
    double c[2];
    core::part_closest(s, b.part, x, y, b.t, c);
    const double dx = x - c[0], dy = y - c[1];
    const double r = std::exp(-b.d2);
    // + 0.0: no negative zeros in the result
    out[0] = -r * (G.a * dx + G.b * dy) + 0.0;
    out[1] = -r * (G.c * dx + G.d * dy) + 0.0;
}

core::Mat2 grad_matrix_of(const vorn::RGJGeometry &g) {
    return vorn::to_mat2(g.require(g.grad_matrix, "grad_matrix"), "grad_matrix");
}

// The gradient at every point. Without a quadtree it is the gradient of the
// geometry nearest to the point (the one giving it the largest risk); with
// one, the sum of the gradients of all geometries its node lists (the
// summed repulsion of potential-field planners). A point that no geometry
// reaches, or whose node lists nothing, keeps (0, 0). Native geometries are
// measured here, the others asked through their own gradient.
nb::object gradient(PerilMap &f, nb::handle points, nb::handle select, nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    const vorn::Metric metric = vorn::Metric::Inverse;
    // the tree, the depth and the geometries as they are now: whatever a
    // geometry's Python method does to the field meanwhile, the query
    // answers from these
    QueryStart q = start_query(f, nb::none(), max_depth, false, true);
    if (q.G == 0)
        return pts.owner * nb::float_(0.0);
    vorn::OutF64 out = vorn::new_f64({n, 2});
    std::fill(out.data, out.data + 2 * n, 0.0);
    std::vector<double> buf;
    std::vector<core::PartSet> sets;
    std::vector<core::Nearest> near;
    if (q.tree_route()) {
        TreeRoute r = tree_route(q.tree, pts, q.depth, q.G);
        Engine engine(q.model(f, metric, &r.consulted), metric);
        for_groups(r, pts,
                   [&](const std::size_t *rows, std::size_t k, const Pts &sub,
                       const std::vector<std::size_t> &list) {
                       for (std::size_t j : list) {
                           vorn::RGJGeometry *g = model_gradient_geometry(engine.geom(j));
                           sets.clear();
                           if (g && engine.sets(j, sets)) {
                               near.resize(k);
                               core::nearest(sub.data, k, sets.data(), sets.size(), near.data());
                               const core::Mat2 G = grad_matrix_of(*g);
                               for (std::size_t i = 0; i < k; ++i) {
                                   double v[2];
                                   gradient_at(sets[near[i].set], near[i], G, sub.data[2 * i],
                                               sub.data[2 * i + 1], v);
                                   out.data[2 * rows[i]] += v[0];
                                   out.data[2 * rows[i] + 1] += v[1];
                               }
                               continue;
                           }
                           vorn::F64 grad = geometry_gradient(engine.geom(j), j, sub, select);
                           for (std::size_t i = 0; i < k; ++i) {
                               out.data[2 * rows[i]] += grad.data[2 * i];
                               out.data[2 * rows[i] + 1] += grad.data[2 * i + 1];
                           }
                       }
                   });
        return out.obj;
    }
    Engine engine(q.model(f, metric), metric);
    std::vector<std::size_t> list = q.consulted(q.G);
    std::vector<double> d(n);
    std::vector<std::int64_t> ref(n);
    engine.nearest(list.data(), list.size(), Pts::of(pts), d.data(), ref.data(), &near);
    sets = engine.nearest_sets();
    // points nearest to a native geometry are answered here; the others are
    // grouped by geometry and asked (points no geometry reaches keep 0)
    std::unordered_map<std::size_t, core::Mat2> grads;
    std::vector<std::vector<std::size_t>> by_geom(q.G);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(d[i]) && ref[i] >= 0))
            continue;
        const std::size_t g = (std::size_t) ref[i];
        vorn::RGJGeometry *native = near[i].set >= 0 ? model_gradient_geometry(engine.geom(g))
                                                     : nullptr;
        if (!native) {
            by_geom[g].push_back(i);
            continue;
        }
        auto it = grads.find(g);
        if (it == grads.end())
            it = grads.emplace(g, grad_matrix_of(*native)).first;
        gradient_at(sets[near[i].set], near[i], it->second, pts.data[2 * i],
                    pts.data[2 * i + 1], out.data + 2 * i);
    }
    for (std::size_t g = 0; g < q.G; ++g) {
        const std::vector<std::size_t> &rows = by_geom[g];
        const std::size_t k = rows.size();
        if (!k)
            continue;
        Pts sub = gather(Pts::of(pts), rows.data(), k, buf);
        vorn::F64 grad = geometry_gradient(engine.geom(g), g, sub, select);
        for (std::size_t j = 0; j < k; ++j) {
            out.data[2 * rows[j]] = grad.data[2 * j];
            out.data[2 * rows[j] + 1] = grad.data[2 * j + 1];
        }
    }
    return out.obj;
}

// ---- bounding-box queries ---------------------------------------------------------

bool in_bbox(PerilMap &f, nb::handle point_obj, nb::handle filted_idx, nb::handle max_depth) {
    nb::object point = np().attr("array")(point_obj);
    QueryStart b = start_query(f, filted_idx, max_depth, true);
    const std::vector<nb::object> &all = b.geoms;
    std::vector<std::size_t> ask;
    if (b.tree.is_none()) {
        ask = b.consulted(all.size());
    } else {
        nb::list one;
        one.append(point);
        nb::object quad = b.tree.attr("find_quad")(one, "max_depth"_a = b.depth_arg)[0];
        for (std::int64_t i : node_indexes(quad))
            ask.push_back(wrap_index(i, all.size()));
    }
    for (std::size_t i : ask)
        if (truth(all[i].attr("in_bbox")(point)))
            return true;
    return false;
}

nb::object find_bbox(PerilMap &f, nb::handle point_obj, nb::handle filted_idx,
                     nb::handle max_depth) {
    nb::object point = np().attr("array")(point_obj);
    QueryStart b = start_query(f, filted_idx, max_depth, true);
    const std::vector<nb::object> &all = b.geoms;
    std::vector<std::int64_t> hits;
    auto contains = [&](std::size_t i) { return truth(all[i].attr("in_bbox")(point)); };
    if (b.selected) {
        for (std::int64_t i : b.given)
            if (contains(wrap_index(i, all.size())))
                hits.push_back(i);
    } else if (!b.tree.is_none()) {
        nb::list one;
        one.append(point);
        nb::object chain = b.tree.attr("find_quads_chain")(one, "max_depth"_a = b.depth_arg)[0];
        // every node's list is read before any geometry is asked
        std::vector<std::vector<std::int64_t>> lists;
        for (nb::handle q : chain)
            lists.push_back(node_indexes(q));
        std::vector<char> searched(all.size(), 0);
        // the deepest node with a hit answers; coarser ones only when finer have none
        for (auto it = lists.rbegin(); it != lists.rend() && hits.empty(); ++it) {
            std::vector<std::size_t> fresh;
            for (std::int64_t i : *it) {
                const std::size_t g = wrap_index(i, all.size());
                if (!searched[g]) {
                    searched[g] = 1;
                    fresh.push_back(g);
                }
            }
            std::sort(fresh.begin(), fresh.end());
            for (std::size_t g : fresh)
                if (contains(g))
                    hits.push_back((std::int64_t) g);
        }
        if (hits.empty())
            for (std::size_t g = 0; g < all.size(); ++g)
                if (contains(g))
                    hits.push_back((std::int64_t) g);
    } else {
        for (std::size_t g = 0; g < all.size(); ++g)
            if (contains(g))
                hits.push_back((std::int64_t) g);
    }
    return int_array(hits);
}

// ---- route estimates ----------------------------------------------------------------

// The transformed risk at the samples of a route, and the step used. With
// n > 0 the last sample is left out unless `keep_last`.
std::pair<nb::object, double> route_values(Self self, nb::handle route, nb::handle step,
                                           nb::handle n, nb::handle transform,
                                           nb::handle max_depth, bool keep_last) {
    nb::object sampler = nb::module_::import_("vorn.fn").attr("interpolate_along_route");
    nb::object answer = sampler("route"_a = np().attr("array")(route), "step"_a = step,
                                "n"_a = n, "return_step_n"_a = true);
    nb::tuple parts = nb::cast<nb::tuple>(answer);
    if (parts.size() != 3)
        raise(PyExc_ValueError, "interpolate_along_route must return (samples, step, count)");
    nb::object samples = parts[0];
    if (!keep_last && !(n <= nb::int_(0)))
        samples = samples[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    nb::object risk = self.h.attr("eval")("points"_a = samples, "max_depth"_a = max_depth);
    // None leaves the risk as it is
    nb::object values = transform.is_none() ? risk : nb::object(transform(risk));
    return {values, to_double(parts[1])};
}

nb::object estimate_area(Self self, nb::handle route, nb::handle step, nb::handle n,
                         nb::handle transform, nb::handle max_depth) {
    auto [values, used] = route_values(self, route, step, n, transform, max_depth, false);
    return values.attr("sum")() * nb::float_(used);
}

nb::object estimate_highest(Self self, nb::handle route, nb::handle step, nb::handle n,
                            nb::handle transform, nb::handle max_depth) {
    // every sample counts, the route's end included: a route that ends on a
    // hazard is not safe
    auto [values, used] = route_values(self, route, step, n, transform, max_depth, true);
    (void) used;
    if (nb::len(values) == 0)
        raise(PyExc_ValueError, "the route leaves no sample to evaluate");
    return values.attr("max")();
}

// ---- exports --------------------------------------------------------------------------

// Pixels of one raster at most (8 bytes each).
constexpr double kMaxPixels = 2.5e8;

nb::object to_image(Self self, nb::handle resolution_obj, nb::handle margin_obj,
                    nb::handle center_point, nb::handle size_obj, nb::handle filted_idx,
                    nb::handle return_extent, nb::handle max_depth) {
    PerilMap &f = *self.p;
    nb::object centre = center_point.is_none() ? f.center_point : nb::borrow(center_point);
    if (centre.is_none())
        raise(PyExc_RuntimeError, "Center point for field has not been defined");
    nb::object size = size_obj.is_none() ? f.size : nb::borrow(size_obj);
    if (size.is_none())
        raise(PyExc_RuntimeError, "Size of field has not been defined");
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
    if (!std::isfinite(margin) || !std::isfinite(s.data[0]) || !std::isfinite(s.data[1]))
        raise(PyExc_ValueError, "size and margin must be finite");
    const double hx = s.data[0] / 2.0, hy = s.data[1] / 2.0;
    const double left = c.data[0] + (-hx - margin), right = c.data[0] + (hx + margin);
    const double top = c.data[1] + (hy + margin), bottom = c.data[1] + (-hy - margin);
    const double width = std::fabs(right - left);
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) ||
        !std::isfinite(bottom) || !std::isfinite(width))
        raise(PyExc_ValueError, "the image rectangle is too large to describe in floats");
    if (!(width > 0.0)) {
        nb::object error = nb::module_::import_("vorn.errors").attr("ZeroExtentError");
        raise(error.ptr(), "the image rectangle has zero width");
    }
    // at least one row: a very flat rectangle still gives an image
    const double rows_f =
        std::fmax(1.0, std::trunc((double) resolution * std::fabs(top - bottom) / width));
    if ((double) resolution > kMaxPixels || !std::isfinite(rows_f) ||
        rows_f * (double) resolution > kMaxPixels)
        raise(PyExc_ValueError, "an image of %lld x %.0f pixels is too large", resolution,
              rows_f);
    const std::size_t cols = (std::size_t) resolution, rows = (std::size_t) rows_f;
    // the grid of np.meshgrid(linspace(left, right, cols), linspace(top, bottom, rows))
    nb::object xs = np().attr("linspace")(left, right, cols);
    nb::object ys = np().attr("linspace")(top, bottom, rows);
    vorn::F64 xa = vorn::to_f64(xs, "x axis"), ya = vorn::to_f64(ys, "y axis");
    vorn::OutF64 grid = vorn::new_f64({rows * cols, 2});
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            grid.data[2 * (i * cols + j)] = xa.data[j];
            grid.data[2 * (i * cols + j) + 1] = ya.data[i];
        }
    nb::object risk =
        self.h.attr("eval")(grid.obj, "filted_idx"_a = filted_idx, "max_depth"_a = max_depth);
    nb::object image = np().attr("reshape")(risk, nb::make_tuple(rows, cols));
    if (!truth(return_extent))
        return image;
    nb::list extent;
    for (double v : {left, right, bottom, top})
        extent.append(nb::float_(v));
    return nb::make_tuple(image, extent);
}

nb::dict to_rgeojson(Self self, nb::handle return_bbox) {
    PerilMap &f = *self.p;
    nb::dict doc;
    doc["type"] = "FeatureCollection";
    doc["_version_"] = "2D";
    nb::list features;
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
    if (PyDict_Update(doc.ptr(), extra.ptr()) < 0)
        throw nb::python_error();
    if (truth(return_bbox)) {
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

// ---- adding geometries ------------------------------------------------------------

nb::object new_rgj(nb::handle rgj, nb::handle properties, nb::handle kwargs) {
    if (is_geometry(rgj))
        return nb::borrow(rgj);
    if (!PyDict_Check(rgj.ptr()) || !nb::cast<nb::dict>(rgj).contains("type"))
        raise(PyExc_ValueError, "RGJ must be an RGJGeometry.");
    nb::dict feature = nb::borrow<nb::dict>(rgj);
    nb::object type = feature["type"];
    nb::dict registry = nb::cast<nb::dict>(geometry_package().attr("_RGJ_TYPES"));
    nb::object cls = nb::none();
    if (PyObject_Hash(type.ptr()) == -1)
        PyErr_Clear();
    else
        cls = registry.attr("get")(type);
    if (cls.is_none() && type.equal(nb::str("Feature")) && feature.contains("geometry")) {
        // A whole GeoJSON Feature: its geometry, with the feature's properties.
        nb::object props = feature.contains("properties") ? nb::object(feature["properties"])
                                                          : nb::object(nb::none());
        if (!properties.is_none() && !props.is_none())
            raise(PyExc_TypeError,
                  "properties given both as an argument and in the Feature");
        nb::handle chosen = properties.is_none() ? nb::handle(props) : properties;
        return new_rgj(feature["geometry"], chosen, kwargs);
    }
    if (cls.is_none())
        raise(PyExc_ValueError, "No RGJ class found for type %U", nb::str(type).ptr());

    nb::dict kw;
    if (!properties.is_none() || !feature.contains("properties"))
        kw["properties"] = properties;
    auto put = [&](nb::handle key, nb::handle value) {
        if (kw.contains(key))
            raise(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'",
                  nb::str(nb::getattr(cls, "__name__")).ptr(), nb::str(key).ptr());
        kw[key] = value;
    };
    for (auto [key, value] : feature)
        if (!key.equal(nb::str("type")))
            put(key, value);
    if (!kwargs.is_none())
        for (auto [key, value] : nb::borrow<nb::dict>(kwargs))
            put(key, value);
    return cls(**kw);
}

// Refuses to commit an edit when the geometry list is no longer what the
// edit read (it was changed directly meanwhile, e.g. from a geometry's
// Python method): the edit would otherwise lose or misplace geometries.
void check_unchanged(const PerilMap &f, nb::handle list, const std::vector<nb::object> &read) {
    bool same = f.rgjs.is(list) && PyList_Check(list.ptr()) &&
                (std::size_t) PyList_GET_SIZE(list.ptr()) == read.size();
    for (std::size_t i = 0; same && i < read.size(); ++i)
        same = PyList_GET_ITEM(list.ptr(), (Py_ssize_t) i) == read[i].ptr();
    if (!same)
        raise(PyExc_RuntimeError, "the field's geometry list changed while it was being edited");
}

// Appends already built geometries, then refreshes the box and, while the
// centre follows the box, the centre. For a field whose frame methods are
// its own, everything is computed before the field changes; a subclass's
// reload_bbox and __calculate_center_point__ are called after the append.
// `appended` (when set) runs right after the append, before those methods,
// so that the field is consistent whenever the subclass's code runs.
nb::object append_geometries(Self self, const std::vector<nb::object> &geoms, bool reload,
                             const std::function<void()> &appended = {}) {
    PerilMap &f = *self.p;
    if (!PyList_Check(f.rgjs.ptr())) {
        if (f.rgjs.is_none())
            not_set("rgjs");
        raise(PyExc_TypeError, "rgjs must be a list to add geometries, got %s",
              vorn::type_name_of(f.rgjs).c_str());
    }
    nb::object list = f.rgjs;
    std::vector<nb::object> before = list_items(list);
    const Py_ssize_t n0 = (Py_ssize_t) before.size();
    nb::object result = np().attr("arange")(n0, n0 + (Py_ssize_t) geoms.size());
    if (overridden(self.h, "reload_bbox") || overridden(self.h, "__calculate_center_point__")) {
        check_unchanged(f, list, before);
        for (const nb::object &g : geoms)
            if (PyList_Append(list.ptr(), g.ptr()) < 0)
                throw nb::python_error();
        if (appended)
            appended();
        if (reload)
            own_reload_bbox(self);
        if (f.reload_center && !is_none_box(f.bbox))
            f.center_point = own_center(self, false);
        return result;
    }
    nb::object box = f.bbox;
    if (reload) {
        std::vector<nb::object> all = before;
        all.insert(all.end(), geoms.begin(), geoms.end());
        box = all.empty() ? none_box() : box_of(all);
    }
    nb::object centre = f.center_point;
    if (f.reload_center && !is_none_box(box))
        centre = center_of(box);
    check_unchanged(f, list, before);
    for (const nb::object &g : geoms)
        if (PyList_Append(list.ptr(), g.ptr()) < 0)
            throw nb::python_error();
    if (appended)
        appended();
    f.bbox = box;
    f.center_point = centre;
    return result;
}

nb::object add_field(Self self, nb::handle new_field, bool reload);

nb::object own_add_field(Self self, nb::handle new_field, bool reload) {
    if (!overridden(self.h, "addField"))
        return add_field(self, new_field, reload);
    Delegation d(*self.p);
    return self.h.attr("addField")("new_field"_a = new_field, "reload_bbox"_a = reload);
}

nb::object add_rgj(Self self, nb::handle rgj, nb::handle properties, bool reload,
                   bool skip_quad, nb::handle kwargs) {
    PerilMap &f = *self.p;
    nb::object g = new_rgj(rgj, properties, kwargs);
    if (skip_quad || f.quadtree.is_none()) {
        nb::object at = append_geometries(self, {g}, reload);
        nb::list out;
        out.append(nb::int_(nb::cast<Py_ssize_t>(at[0])));
        return std::move(out);
    }
    nb::list one;
    one.append(g);
    nb::object single = nb::handle(perilmap_type)("rgjs"_a.none() = one);
    return own_add_field(self, single, reload);
}

nb::object own_add_rgj(Self self, nb::handle rgj, bool skip_quad) {
    if (!overridden(self.h, "addRGJ"))
        return add_rgj(self, rgj, nb::none(), false, skip_quad, nb::none());
    Delegation d(*self.p);
    return self.h.attr("addRGJ")("rgj"_a = rgj, "reload_bbox"_a = false,
                                 "_skip_quad"_a = skip_quad);
}

// ---- quadtree ---------------------------------------------------------------------

struct TreeSettings {
    nb::object minimum_cell_size, maximum_cell_size;
    double risk_epsilon, conservative_tol;
    bool conservative;
};

nb::object new_tree(nb::handle field, const TreeSettings &s) {
    nb::object qt_type = nb::module_::import_("vorn.field.quadtree").attr("QuadTree");
    return qt_type(field, "minimum_length_limit"_a.none() = s.minimum_cell_size,
                   "maximum_length_limit"_a.none() = s.maximum_cell_size,
                   "risk_epsilon"_a.none() = s.risk_epsilon, "conservative_tol"_a.none() = s.conservative_tol,
                   "conservative"_a.none() = s.conservative, "build_tree"_a.none() = true);
}

void build_quadtree(Self self) {
    PerilMap &f = *self.p;
    if (f.rgjs.is_none())
        not_set("rgjs");
    nb::object tree = new_tree(self.h, {f.minimum_cell_size, f.maximum_cell_size,
                                        f.risk_epsilon, f.conservative_tol, f.conservative});
    f.quadtree = std::move(tree);
}

// float(value), as Python converts it: numbers and numeric text.
double to_float(nb::handle value) {
    nb::object v = nb::steal(PyNumber_Float(value.ptr()));
    if (!v.is_valid())
        throw nb::python_error();
    return PyFloat_AS_DOUBLE(v.ptr());
}

// Stores the settings, then builds the tree; when the build fails the
// settings and the tree are as they were.
void enable_quadtree(Self self, nb::handle minimum_cell_size, nb::handle maximum_cell_size,
                     nb::handle risk_epsilon, nb::handle conservative_tol,
                     nb::handle conservative) {
    PerilMap &f = *self.p;
    edit(f, [&] {
        f.minimum_cell_size = nb::borrow(minimum_cell_size);
        f.maximum_cell_size = nb::borrow(maximum_cell_size);
        f.risk_epsilon = to_float(risk_epsilon);
        f.conservative_tol = to_float(conservative_tol);
        f.conservative = truth(conservative);
        own_build_quadtree(self);
    });
}

// Node attributes through Python, so that any tree object with the
// documented node interface can be edited.
nb::object node_child(nb::handle node, const char *key) {
    return node.is_none() ? nb::none() : nb::object(node[key]);
}

const char *const kQuadrants[4] = {"tl", "tr", "bl", "br"};

// Tree walks stop with an error below this many levels: a tree edited into a
// cycle must not recurse without end.
void check_level(int level) {
    if (level > vorn::kNodeDepthLimit)
        raise(PyExc_ValueError, "the quadtree is more than %ld levels deep (is it a cycle?)",
              vorn::kNodeDepthLimit);
}

// Empties a node's child and neighbour slots (lists as long as its slot maps).
void clear_slots(nb::handle quad) {
    nb::list children, neighbors;
    for (Py_ssize_t i = 0; i < (Py_ssize_t) nb::len(nb::getattr(quad, "chdToIdx")); ++i)
        children.append(nb::none());
    for (Py_ssize_t i = 0; i < (Py_ssize_t) nb::len(nb::getattr(quad, "nghToIdx")); ++i)
        neighbors.append(nb::none());
    nb::setattr(quad, "children", children);
    nb::setattr(quad, "neighbors", neighbors);
}

// Maps every index listed in a subtree through `to`; the walk stops below
// nodes that list nothing (their subtrees list nothing either). Nodes of the
// field's own tree are saved in `journal` before they change.
template <typename To>
void map_indexes(nb::handle quad, const To &to, PerilMap *journal, int level = 0) {
    check_level(level);
    if (quad.is_none())
        return;
    std::vector<std::int64_t> idx = node_indexes(quad);
    if (idx.empty())
        return;
    for (std::int64_t &i : idx)
        i = to(i);
    if (journal)
        journal_node(*journal, quad);
    nb::setattr(quad, "rgj_idx", int_array(idx));
    for (const char *k : kQuadrants)
        map_indexes(node_child(quad, k), to, journal, level + 1);
}

// Merges node `add` of the merge tree into node `into` of the field's tree
// (the same cell of the same grid).
void merge_node(nb::handle tree, nb::handle into, nb::handle add, PerilMap &journal,
                int level = 0) {
    check_level(level);
    if (add.is_none() || nb::len(nb::getattr(add, "rgj_idx")) == 0)
        return;
    journal_node(journal, into);
    if (vorn::to_index(nb::getattr(add, "boundary_zone"), "boundary_zone") == 0)
        nb::setattr(into, "boundary_zone", nb::int_(0));
    nb::object add_range = nb::getattr(add, "boundary_max_range");
    if (add_range > nb::getattr(into, "boundary_max_range"))
        nb::setattr(into, "boundary_max_range", add_range);
    nb::setattr(into, "rgj_idx",
                np().attr("concatenate")(nb::make_tuple(nb::getattr(into, "rgj_idx"),
                                                        nb::getattr(add, "rgj_idx"))));
    nb::setattr(into, "rgj_risks",
                np().attr("concatenate")(nb::make_tuple(nb::getattr(into, "rgj_risks"),
                                                        nb::getattr(add, "rgj_risks"))));
    if (truth(nb::getattr(into, "leaf")) && !truth(nb::getattr(add, "leaf"))) {
        nb::getattr(tree, "leaves").attr("remove")(into);
        clear_slots(into);
        nb::setattr(into, "leaf", nb::bool_(false));
    }
    for (const char *k : kQuadrants) {
        nb::object nq = node_child(add, k), rq = node_child(into, k);
        if (rq.is_none())
            tree.attr("replace_branch")(into, k, nq);
        else
            merge_node(tree, rq, nq, journal, level + 1);
    }
}

// Adds already built geometries to a field with a quadtree: a tree of the
// new geometries on the existing tree's grid is merged into it. The merge
// tree is built, and the warning issued, before the field changes; the
// tree's conservative flag is cleared when the edit commits.
nb::object add_with_tree(Self self, const std::vector<nb::object> &geoms, bool reload) {
    PerilMap &f = *self.p;
    nb::object tree = f.quadtree;
    const std::int64_t n0 = field_len(f);
    nb::list new_list;
    for (const nb::object &g : geoms)
        new_list.append(g);
    nb::object temp = nb::handle(perilmap_type)("rgjs"_a.none() = new_list);
    PerilMap &t = nb::cast<PerilMap &>(temp);
    t.reload_center = false;
    nb::object centre = nb::getattr(tree, "center", nb::none());
    t.center_point = centre.is_none() ? f.center_point : centre;
    t.size = nb::getattr(tree, "size");
    nb::object qt_type = nb::module_::import_("vorn.field.quadtree").attr("QuadTree");
    nb::object merge = qt_type(
        temp, "minimum_length_limit"_a.none() = nb::getattr(tree, "min_sector_size"),
        "maximum_length_limit"_a.none() = nb::getattr(tree, "max_sector_size"),
        "risk_epsilon"_a.none() = nb::getattr(tree, "risk_epsilon"),
        "conservative_tol"_a.none() = nb::getattr(tree, "conservative_tol"),
        "size"_a.none() = nb::getattr(tree, "size"), "build_tree"_a.none() = true, "conservative"_a.none() = false);
    if (truth(nb::getattr(tree, "conservative")))
        vorn::warn("Quadtree made not conservative");
    nb::object root = nb::getattr(merge, "root");
    map_indexes(root, [n0](std::int64_t i) { return i + n0; }, nullptr);

    // the tree is merged right after the append, before a subclass's frame
    // methods run; the flag is cleared when the edit commits
    journal_tree(f, tree);
    nb::object result = append_geometries(self, geoms, reload, [&] {
        if (field_len(f) != n0 + (std::int64_t) geoms.size())
            raise(PyExc_RuntimeError,
                  "the field's geometry list changed while it was being edited");
        merge_node(tree, nb::getattr(tree, "root"), root, f);
    });
    nb::setattr(tree, "conservative", nb::bool_(false));
    return result;
}

nb::object add_field(Self self, nb::handle new_field, bool reload) {
    PerilMap &f = *self.p;
    {
        // Take the elements first: adding a field to itself adds each geometry once.
        std::vector<nb::object> geoms;
        for (nb::handle e : new_field)
            geoms.push_back(nb::borrow(e));
        if (f.quadtree.is_none() && overridden(self.h, "addRGJ")) {
            // each element through the subclass's addRGJ, without box or
            // centre work per element
            const bool saved = f.reload_center;
            f.reload_center = false;
            try {
                for (nb::object &g : geoms)
                    own_add_rgj(self, g, true);
            } catch (...) {
                f.reload_center = saved;
                throw;
            }
            f.reload_center = saved;
            if (reload)
                own_reload_bbox(self);
            if (f.reload_center && !is_none_box(f.bbox))
                f.center_point = own_center(self, false);
            const Py_ssize_t n = field_len(f);
            return np().attr("arange")(n - (Py_ssize_t) geoms.size(), n);
        }
        for (nb::object &g : geoms)
            g = new_rgj(g, nb::none(), nb::none());
        if (!f.quadtree.is_none())
            return add_with_tree(self, geoms, reload);
        return append_geometries(self, geoms, reload);
    }
}

// ---- removing geometries -----------------------------------------------------------

struct Removal {
    std::vector<char> deleted;       // by former index
    std::vector<std::int64_t> shift; // former index -> new index
};

void renumber(nb::handle quad, const Removal &r, PerilMap &journal, int level = 0) {
    map_indexes(
        quad, [&r](std::int64_t i) { return r.shift[wrap_index(i, r.shift.size())]; }, &journal,
        level);
}

void clean_node(nb::handle tree, nb::handle quad, const Removal &r, PerilMap &journal,
                int level = 0) {
    check_level(level);
    if (quad.is_none())
        return;
    std::vector<std::int64_t> idx = node_indexes(quad);
    std::vector<char> keep(idx.size());
    bool all = true;
    for (std::size_t j = 0; j < idx.size(); ++j) {
        keep[j] = !r.deleted[wrap_index(idx[j], r.deleted.size())];
        all &= keep[j] != 0;
    }
    if (all) {
        renumber(quad, r, journal, level);
        return;
    }
    vorn::F64 risks = vorn::to_f64(nb::getattr(quad, "rgj_risks"), "rgj_risks");
    if (risks.size != idx.size())
        raise(PyExc_ValueError, "a quadtree node has %zu risks for %zu indexes", risks.size,
              idx.size());
    std::vector<std::int64_t> kept;
    std::vector<double> kept_risks;
    for (std::size_t j = 0; j < idx.size(); ++j)
        if (keep[j]) {
            kept.push_back(r.shift[wrap_index(idx[j], r.shift.size())]);
            kept_risks.push_back(risks.data[j]);
        }
    journal_node(journal, quad);
    nb::setattr(quad, "rgj_idx", int_array(kept));
    nb::setattr(quad, "rgj_risks", vorn::f64_array(kept_risks.data(), {kept_risks.size()}));
    double top = 0.0;
    for (double v : kept_risks)
        top = v > top ? v : top;
    nb::setattr(quad, "boundary_max_range", nb::float_(top));
    nb::setattr(quad, "boundary_zone", nb::int_(std::isinf(top) ? 0 : 1));
    const bool leaf = truth(nb::getattr(quad, "leaf"));
    if (!leaf && kept.empty() &&
        nb::getattr(quad, "size") <= nb::getattr(tree, "max_sector_size")) {
        nb::object leaves = nb::getattr(tree, "leaves");
        leaves.attr("difference_update")(tree.attr("search_leaves")(quad));
        clear_slots(quad);
        tree.attr("mark_leaf")(quad);
        return;
    }
    if (!leaf)
        for (const char *k : kQuadrants)
            clean_node(tree, node_child(quad, k), r, journal, level + 1);
}

nb::object del_rgj(Self self, nb::handle idxs_obj, bool reload, bool pop_field) {
    PerilMap &f = *self.p;
    // one index or any array of them; fractional values are truncated
    // toward zero, anything else that is not a finite number is refused
    vorn::F64 raw = vorn::to_f64(idxs_obj, "idxs");
    std::vector<std::int64_t> given;
    for (std::size_t k = 0; k < raw.size; ++k) {
        const double v = raw.data[k];
        if (!std::isfinite(v))
            raise(PyExc_ValueError, "idxs must be finite numbers");
        if (std::fabs(v) >= 9.2e18)
            raise(PyExc_OverflowError, "an index of idxs is out of range");
        given.push_back((std::int64_t) std::trunc(v));
    }
    return edit(f, [&]() -> nb::object {
        nb::object list = f.rgjs;
        std::vector<nb::object> all = geometries(f), kept;
        const std::size_t total = all.size();
        if (total == 0 && !given.empty())
            raise(PyExc_IndexError, "cannot remove geometries from an empty field");
        // wrap around, drop repetitions, highest first
        std::vector<std::int64_t> idxs;
        for (std::int64_t i : given) {
            const std::int64_t m = (std::int64_t) total;
            idxs.push_back(((i % m) + m) % m);
        }
        std::sort(idxs.begin(), idxs.end());
        idxs.erase(std::unique(idxs.begin(), idxs.end()), idxs.end());
        std::reverse(idxs.begin(), idxs.end());

        Removal r;
        r.deleted.assign(total, 0);
        for (std::int64_t i : idxs)
            r.deleted[i] = 1;
        r.shift.resize(total);
        std::int64_t removed_so_far = 0;
        for (std::size_t i = 0; i < total; ++i) {
            removed_so_far += r.deleted[i];
            r.shift[i] = (std::int64_t) i - removed_so_far;
        }

        // everything that can fail is computed before the field changes
        nb::list removed;
        for (std::int64_t i : idxs)
            removed.append(all[i]);
        for (std::size_t i = 0; i < total; ++i)
            if (!r.deleted[i])
                kept.push_back(all[i]);
        const bool own_frame = !overridden(self.h, "reload_bbox") &&
                               !overridden(self.h, "__calculate_center_point__");
        nb::object box = f.bbox;
        if (reload && own_frame)
            box = kept.empty() ? none_box() : box_of(kept);
        nb::object centre = f.center_point;
        if (f.reload_center && own_frame && !is_none_box(box))
            centre = center_of(box);
        nb::object popped = nb::none();
        if (pop_field)
            popped = nb::handle(perilmap_type)("rgjs"_a.none() = removed);
        nb::object tree = f.quadtree;
        if (!tree.is_none() && truth(nb::getattr(tree, "conservative")))
            vorn::warn("Quadtree made non-conservative");
        if (!tree.is_none())
            journal_tree(f, tree);

        // the kept geometries of the list as read replace its contents in one
        // step, and the tree is repaired with the index map of that list,
        // before a subclass's frame methods run
        check_unchanged(f, list, all);
        nb::list kept_list;
        for (const nb::object &g : kept)
            kept_list.append(g);
        if (PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, kept_list.ptr()) < 0)
            throw nb::python_error();
        if (!tree.is_none() && !idxs.empty())
            clean_node(tree, nb::getattr(tree, "root"), r, f);
        if (own_frame) {
            f.bbox = box;
            f.center_point = centre;
        } else {
            if (reload)
                own_reload_bbox(self);
            if (f.reload_center && !is_none_box(f.bbox))
                f.center_point = own_center(self, false);
        }
        if (!tree.is_none())
            nb::setattr(tree, "conservative", nb::bool_(false));
        return popped;
    });
}

// ---- persistence ----------------------------------------------------------------------

nb::object field_state(PerilMap &f) {
    return nb::make_tuple(nb::bool_(f.reload_center), f.bbox, f.center_point,
                          nb::bool_(f.conservative), nb::float_(f.conservative_tol), f.extra_info,
                          f.maximum_cell_size, f.minimum_cell_size, f.quadtree,
                          nb::int_(f.rgj_idx), f.rgjs, nb::float_(f.risk_epsilon), f.size);
}

nb::object field_reduce(nb::handle self) {
    PerilMap &f = nb::cast<PerilMap &>(self);
    nb::object state = field_state(f);
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    bool set_state = !f.bbox.is_none() || !f.center_point.is_none() ||
                     !f.extra_info.is_none() || !f.maximum_cell_size.is_none() ||
                     !f.minimum_cell_size.is_none() || !f.quadtree.is_none() ||
                     !f.rgjs.is_none() || !f.size.is_none();
    if (!dict.is_none() && nb::len(dict) > 0) {
        state = state + nb::make_tuple(dict);
        set_state = true;
    }
    nb::object unpickler = nb::module_::import_("vorn.field.perilmap").attr("__unpickle_PerilMap");
    nb::int_ checksum(vorn::field_layout().checksums[0]);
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
    if (s.size() < 13)
        raise(PyExc_IndexError, "the state holds %zu elements, 13 are needed", s.size());
    const bool reload_center = truth(s[0]);
    const bool conservative = truth(s[3]);
    const double conservative_tol = to_float(s[4]);
    // the cursor as the integer-index protocol gives it (negative ones too)
    nb::object cursor = nb::steal(PyNumber_Index(s[9].ptr()));
    if (!cursor.is_valid())
        throw nb::python_error();
    const Py_ssize_t rgj_idx = PyLong_AsSsize_t(cursor.ptr());
    if (rgj_idx == -1 && PyErr_Occurred())
        throw nb::python_error();
    nb::object rgjs = s[10];
    if (!rgjs.is_none() && !PyList_Check(rgjs.ptr()))
        raise(PyExc_TypeError, "Expected %.42s, got %.200s", "list", Py_TYPE(rgjs.ptr())->tp_name);
    const double risk_epsilon = to_float(s[11]);
    EditGuard guard(f);
    if (s.size() > 13 && truth(s[13])) {
        // merged into a copy first, so that a failed update changes nothing
        nb::object dict = nb::getattr(self, "__dict__"); // AttributeError without one
        nb::object merged = nb::steal(PyDict_Copy(dict.ptr()));
        if (!merged.is_valid())
            throw nb::python_error();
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
    f.risk_epsilon = risk_epsilon;
    f.size = s[12];
}

nb::object field_unpickle(nb::handle type, nb::handle checksum, nb::handle state) {
    nb::object index = nb::steal(PyNumber_Index(checksum.ptr()));
    if (!index.is_valid())
        throw nb::python_error();
    vorn::check_state_arg(state);
    vorn::check_checksum(checksum, vorn::field_layout());
    nb::object obj = vorn::new_instance<PerilMap>(type);
    if (!state.is_none())
        field_restore(obj, state);
    return obj;
}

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
    const bool paired = !properties.is_none() && (items.empty() || !is_geometry(items[0]));
    if (paired) {
        for (nb::handle h : properties)
            props.push_back(nb::borrow(h));
        if (props.size() != items.size())
            raise(PyExc_ValueError,
                  "properties has %zu entries but rgjs has %zu; give one properties "
                  "dictionary per geometry",
                  props.size(), items.size());
    }
    f.rgjs = nb::list();
    f.reload_center = false;
    f.center_point = nb::borrow(center_point);
    f.extra_info = extra_info.is_none() ? nb::object(nb::dict()) : nb::borrow(extra_info);
    f.bbox = none_box();
    f.minimum_cell_size = nb::borrow(minimum_cell_size);
    f.maximum_cell_size = nb::borrow(maximum_cell_size);
    f.risk_epsilon = to_float(risk_epsilon);
    f.conservative_tol = to_float(conservative_tol);
    f.conservative = truth(conservative);
    f.quadtree = nb::none();
    if (size.is_none())
        f.size = nb::none();
    else if (truth(np().attr("isscalar")(size)))
        f.size = np().attr("array")(nb::make_tuple(size, size), "dtype"_a.none() = "float64");
    else
        f.size = np().attr("atleast_1d")(np().attr("array")(size, "dtype"_a.none() = "float64"));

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
        std::vector<nb::object> geoms;
        for (std::size_t i = 0; i < items.size(); ++i)
            geoms.push_back(new_rgj(items[i], paired ? nb::handle(props[i]) : nb::handle(Py_None),
                                    nb::none()));
        for (nb::object &g : geoms)
            if (PyList_Append(f.rgjs.ptr(), g.ptr()) < 0)
                throw nb::python_error();
    }

    own_reload_bbox(self);
    const bool any = field_len(f) > 0;
    if (f.center_point.is_none()) {
        f.reload_center = true;
        if (any) {
            nb::tuple cs = nb::cast<nb::tuple>(own_center(self, true));
            f.center_point = cs[0];
            if (f.size.is_none())
                f.size = square_size(cs[1]);
        }
    } else {
        f.reload_center = false;
        if (any) {
            nb::object diff = np().attr("abs")(f.bbox - np().attr("asarray")(f.center_point));
            double s = to_double(np().attr("max")(diff)) * 2.0;
            if (f.size.is_none()) {
                const double v[2] = {s, s};
                f.size = vorn::f64_array(v, {2});
            }
        }
    }
    if (!f.minimum_cell_size.is_none())
        own_build_quadtree(self);
}

// ---- attributes -----------------------------------------------------------------

// A property like vorn::def_property's, with separate annotations for what
// reading it gives and what assigning it accepts.
template <typename Class, typename Get, typename Set, typename Del>
void def_typed_property(Class &cls, const char *name, Get &&get, Set &&set, Del &&del,
                        const char *doc, const char *get_type, const char *set_type) {
    const std::string get_sig = std::string("def ") + name + "(self, /) -> " + get_type;
    const std::string set_sig =
        std::string("def ") + name + "(self, value: " + set_type + ", /) -> None";
    nb::object getter = nb::cpp_function(std::forward<Get>(get), nb::is_method(),
                                         nb::sig(get_sig.c_str()));
    nb::object setter = nb::cpp_function(std::forward<Set>(set), nb::is_method(),
                                         nb::arg("value").none(), nb::sig(set_sig.c_str()));
    nb::object deleter = nb::cpp_function(std::forward<Del>(del), nb::is_method());
    cls.attr(name) = nb::module_::import_("builtins").attr("property")(getter, setter, deleter,
                                                                       nb::str(doc));
}

// A read/write attribute holding any object; deleting it stores None.
template <typename Class>
void def_typed_field(Class &cls, const char *name, nb::object PerilMap::*member, const char *doc,
                     const char *get_type, const char *set_type) {
    def_typed_property(
        cls, name, [member](PerilMap &self) -> nb::object { return self.*member; },
        [member](PerilMap &self, nb::object value) { self.*member = std::move(value); },
        [member](PerilMap &self) { self.*member = nb::none(); }, doc, get_type, set_type);
}

template <typename Class> void bind_attributes(Class &cls) {
    def_typed_property(
        cls, "rgjs", [](PerilMap &f) -> nb::object { return f.rgjs; },
        [](PerilMap &f, nb::object value) {
            if (!value.is_none() && !PyList_Check(value.ptr()))
                raise(PyExc_TypeError, "Expected %.42s, got %.200s", "list",
                      Py_TYPE(value.ptr())->tp_name);
            f.rgjs = std::move(value);
        },
        [](PerilMap &f) { f.rgjs = nb::none(); },
        "The field's geometries, a list (None on a field that was never initialised).\n\n"
        "Geometry i of this list is the one every index of the field's methods\n"
        "names. Assigning accepts a list or None (else TypeError); it does not\n"
        "refresh `bbox`, the centre or the quadtree.",
        "list[vorn.field.geometry.base.RGJGeometry] | None",
        "list[vorn.field.geometry.base.RGJGeometry] | None");
    vorn::def_object_field(cls, "center_point", &PerilMap::center_point,
                           "The field's centre (x, y), or None.\n\n"
                           "It follows `bbox` while automatic centring is on (see\n"
                           "`reload_center_point`). `get_extent`, `to_image` and the quadtree's\n"
                           "root cell are placed around it.",
                           "numpy.typing.ArrayLike | None");
    def_typed_field(cls, "size", &PerilMap::size,
                    "The field's (width, height), or None.\n\n"
                    "The rectangle of `size` around `center_point` is the field's extent\n"
                    "(`get_extent`); the quadtree's root cell has side max(size).",
                    "numpy.typing.NDArray[typing.Any] | None", "numpy.typing.ArrayLike | None");
    def_typed_field(cls, "bbox", &PerilMap::bbox,
                    "The box [[x_min, y_min], [x_max, y_max]] around the geometries.\n\n"
                    "A field without geometries has a 2x2 object array of None. It is\n"
                    "recomputed by `reload_bbox` and by the edits given reload_bbox=True,\n"
                    "and set by `set_bbox`.",
                    "numpy.typing.NDArray[typing.Any] | None", "numpy.typing.ArrayLike | None");
    def_typed_field(cls, "extra_info", &PerilMap::extra_info,
                    "Extra members of the exported document (a mapping).\n\n"
                    "`toRGeoJSON` merges them into the FeatureCollection it returns; its keys\n"
                    "replace the document's own members.",
                    "collections.abc.Mapping[str, typing.Any] | None",
                    "collections.abc.Mapping[str, typing.Any] | None");
    def_typed_field(cls, "quadtree", &PerilMap::quadtree,
                    "The field's quadtree, or None when queries loop over all geometries.\n\n"
                    "Built by `enable_quadtree` (or the constructor's minimum_cell_size);\n"
                    "`disable_quadtree` drops it.",
                    "vorn.field.quadtree.QuadTree | None", "vorn.field.quadtree.QuadTree | None");
    def_typed_field(cls, "minimum_cell_size", &PerilMap::minimum_cell_size,
                    "The quadtree's smallest cell side: a number, Ellipsis (let the tree\n"
                    "choose it from the field size) or None (no quadtree).",
                    "typing.SupportsFloat | types.EllipsisType | None",
                    "typing.SupportsFloat | types.EllipsisType | None");
    def_typed_field(cls, "maximum_cell_size", &PerilMap::maximum_cell_size,
                    "The quadtree's largest leaf side: cells larger than this always split.",
                    "typing.SupportsFloat | None", "typing.SupportsFloat | None");

    auto no_delete = [](PerilMap &) { raise(PyExc_NotImplementedError, "__del__"); };
    def_typed_property(
        cls, "risk_epsilon", [](PerilMap &f) { return f.risk_epsilon; },
        [](PerilMap &f, nb::handle v) { f.risk_epsilon = to_float(v); }, no_delete,
        "The smallest risk the quadtree keeps track of (float).\n\n"
        "A cell lists a geometry when the geometry's risk can reach this value\n"
        "somewhere in it; quadtree answers differ from direct ones by at most\n"
        "this much. Assigning converts with float(); the tree is not rebuilt.",
        "float", "typing.SupportsFloat");
    def_typed_property(
        cls, "conservative_tol", [](PerilMap &f) { return f.conservative_tol; },
        [](PerilMap &f, nb::handle v) { f.conservative_tol = to_float(v); }, no_delete,
        "The error bound of the cheaper listing test of a non-conservative quadtree build.",
        "float", "typing.SupportsFloat");
    def_typed_property(
        cls, "conservative", [](PerilMap &f) { return f.conservative; },
        [](PerilMap &f, nb::handle v) { f.conservative = truth(v); }, no_delete,
        "Whether the quadtree is built with the guaranteed test (no geometry is\n"
        "ever missed). Assigning tests the value for truth.",
        "bool", "bool");
}

// ---- repr -------------------------------------------------------------------------

// "PointRGJ" -> "Point"; a type's name without module or the RGJ suffix.
std::string short_type_name(PyTypeObject *t, bool strip_rgj = true) {
    std::string name = t->tp_name ? t->tp_name : "?";
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name = name.substr(dot + 1);
    if (strip_rgj && name.size() > 3 && name.compare(name.size() - 3, 3, "RGJ") == 0)
        name.resize(name.size() - 3);
    return name;
}

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Depth of the deepest node under a native root (the root is at 0), or -1
// when `root` is not a native node. Each node is visited once.
long deepest_node(nb::handle root) {
    vorn::QuadNode *r = vorn::node_ptr(root);
    if (!r)
        return -1;
    std::vector<vorn::QuadNode *> stack{r};
    std::unordered_set<vorn::QuadNode *> seen{r};
    long deepest = 0;
    while (!stack.empty()) {
        vorn::QuadNode *n = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, n->depth);
        for (vorn::QuadNode *k : n->kids)
            if (k && seen.insert(k).second)
                stack.push_back(k);
    }
    return deepest;
}

std::string geometries_text(nb::handle rgjs) {
    if (!PyList_Check(rgjs.ptr()))
        return "geometries in a " + short_type_name(Py_TYPE(rgjs.ptr()), false);
    const Py_ssize_t n = PyList_GET_SIZE(rgjs.ptr());
    std::string out = std::to_string(n) + (n == 1 ? " geometry" : " geometries");
    std::vector<std::pair<PyTypeObject *, std::size_t>> counts; // in order of appearance
    std::unordered_map<PyTypeObject *, std::size_t> at;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *t = Py_TYPE(PyList_GET_ITEM(rgjs.ptr(), i));
        auto it = at.emplace(t, counts.size()).first;
        if (it->second == counts.size())
            counts.push_back({t, 0});
        ++counts[it->second].second;
    }
    for (std::size_t k = 0; k < counts.size(); ++k)
        out += (k ? ", " : ": ") + std::to_string(counts[k].second) + " " +
               short_type_name(counts[k].first);
    return out;
}

std::string extent_text(const PerilMap &f) {
    if (f.center_point.is_none() || f.size.is_none())
        return "no extent";
    try {
        vorn::F64 c = vorn::to_f64(f.center_point, "center_point");
        vorn::F64 s = vorn::to_f64(f.size, "size");
        if (c.size != 2 || s.size != 2)
            return "extent unknown";
        const double hx = s.data[0] / 2.0, hy = s.data[1] / 2.0;
        return "extent [" + number_text(c.data[0] - hx) + ", " + number_text(c.data[0] + hx) +
               "] x [" + number_text(c.data[1] - hy) + ", " + number_text(c.data[1] + hy) + "]";
    } catch (...) {
        PyErr_Clear();
        return "extent unknown";
    }
}

std::string tree_text(nb::handle tree) {
    if (tree.is_none())
        return "no quadtree";
    long depth = -1;
    try {
        if (vorn::QuadTree *t = vorn::native_tree(tree))
            depth = deepest_node(t->root);
        else
            depth = deepest_node(nb::getattr(tree, "root", nb::none()));
    } catch (...) {
        PyErr_Clear();
    }
    if (depth < 0)
        return "quadtree " + short_type_name(Py_TYPE(tree.ptr()), false);
    return "quadtree depth " + std::to_string(depth);
}

// A one-line summary; never raises.
nb::str field_repr(nb::handle self) {
    std::string name = short_type_name(Py_TYPE(self.ptr()), false);
    std::string text;
    try {
        const PerilMap *f = nb::inst_ready(self) ? nb::inst_ptr<PerilMap>(self) : nullptr;
        if (!f || f->rgjs.is_none())
            text = name + "(not initialised)";
        else
            text = name + "(" + geometries_text(f->rgjs) + "; " + extent_text(*f) + "; " +
                   tree_text(f->quadtree) + ")";
    } catch (...) {
        PyErr_Clear();
        text = name + "(?)";
    }
    return nb::str(text.c_str(), text.size());
}


// ---- docstrings -------------------------------------------------------------------

// Parameter texts shared by several methods.
#define DOC_POINTS                                                                          \
    "points : array_like, shape (n, 2)\n"                                                   \
    "    Query points, one (x, y) row each.\n"
#define DOC_FILTED_IDX                                                                      \
    "filted_idx : iterable of int, optional\n"                                              \
    "    The selection of geometry indexes to consult, in the given order\n"                \
    "    (negative ones count from the end). Giving it bypasses the quadtree.\n"            \
    "    None (the default) consults every geometry, through the quadtree when\n"           \
    "    the field has one.\n"
#define DOC_MAX_DEPTH(d)                                                                    \
    "max_depth : int or None, default " #d "\n"                                             \
    "    How many levels below the root a point's quadtree cell is looked up\n"             \
    "    (the answering cell is the deepest one on that path that lists a\n"                \
    "    geometry); None goes down to the leaves. Deeper is faster for big\n"               \
    "    fields, as deeper cells list fewer geometries; shallow cells list\n"               \
    "    more. Answers stay within `risk_epsilon` either way. Only the quadtree\n"          \
    "    route reads it; there an integer must be >= 0.\n"
#define DOC_SCALED                                                                          \
    "scaled : bool, default True\n"                                                         \
    "    Measure with the geometries' repulsion metric; False measures plain\n"             \
    "    Euclidean distance.\n"                                                             \
    "inverted : bool, default True\n"                                                       \
    "    With `scaled`, measure with the inverse repulsion R^-1 (the metric of\n"           \
    "    the risk); False measures with R itself.\n"
#define DOC_MIN_DIST_SELECT                                                                 \
    "min_dist_select : bool, default True\n"                                                \
    "    Passed to the geometries: True gives one row per point (its nearest\n"             \
    "    part); False one row per part and point, part-major.\n"
#define DOC_POINTS_RAISES                                                                   \
    "ValueError, TypeError\n"                                                               \
    "    When `points` is not an (n, 2) array of numbers.\n"
#define DOC_INDEX_RAISES                                                                    \
    "IndexError\n"                                                                          \
    "    When an index is out of range for the field.\n"
#define DOC_DEPTH_RAISES                                                                    \
    "TypeError, ValueError\n"                                                               \
    "    On the quadtree route, when `max_depth` is not an integer >= 0.\n"

const char *const kClassSections = R"(

Parameters
----------
rgjs : iterable of RGJGeometry or dict, optional
    The geometries, or their RGeoJSON dictionaries (see Notes).
center_point : array_like, optional
    A fixed centre (x, y). None: the centre follows the box of the
    geometries (automatic centring, see `reload_center_point`).
size : float or array_like, optional
    The field's (width, height); a number gives a square.
properties : iterable of dict, optional
    One properties dictionary per RGeoJSON dictionary of `rgjs`.
extra_info : mapping, optional
    Extra members of the exported document (`toRGeoJSON`).
minimum_cell_size : float or Ellipsis, optional
    The quadtree's smallest cell side; None: no quadtree.
maximum_cell_size : float, default inf
    Cells larger than this always split.
risk_epsilon : float, default 0.01
    The smallest risk the quadtree keeps track of.
conservative_tol : float, default 0.05
    The error bound of the cheaper, non-conservative listing test.
conservative : bool, default False
    Build the quadtree with the guaranteed test (no geometry missed).

Notes
-----
RGJ (RGeoJSON) is GeoJSON with a repulsion: a geometry dictionary such as
``{"type": "Point", "coordinates": [x, y], "repulsion": [[1, 0], [0, 1]]}``
(or a GeoJSON Feature holding one) whose 2x2 `repulsion` matrix R spreads
its risk like a covariance. A geometry's risk at x is exp(-d2(x)), d2 the
squared distance to it under R^-1; it is 1 on the geometry. The field's
risk is the largest risk of its geometries.

Queries take one of two routes. Without a quadtree, or when a selection
`filted_idx` is given (geometry indexes, in the given order), the
geometries are consulted directly. With a quadtree and no selection, each
point is answered with the geometries its cell lists: the deepest cell, at
most `max_depth` levels below the root, that lists any (the defaults of
`max_depth` differ by method). The two routes agree within
`risk_epsilon`. Vector queries (`repulsion_vectors`, `contact_points`)
stack their rows group by group of points sharing a cell, and `gradient`
sums over the cell's geometries.

Examples
--------
>>> from vorn.field.perilmap import PerilMap
>>> field = PerilMap([{"type": "Point", "coordinates": [0.0, 0.0]}])
>>> field.eval([[0.0, 0.0], [1.0, 0.0]]).round(4)
array([1.    , 0.3679])
)";

const char *const kInitDoc = R"(Build the field from geometries or RGeoJSON dictionaries.

Parameters
----------
rgjs : iterable of RGJGeometry or dict, optional
    The geometries, or RGeoJSON dictionaries (a geometry dictionary with
    "type", "coordinates" and optionally "repulsion", or a GeoJSON Feature
    holding one). None: an empty field.
center_point : array_like, optional
    A fixed centre (x, y); `size` then defaults to the square reaching
    the farthest box corner. None: automatic centring, the centre of the
    box of the geometries, and `size` defaults to the square of its
    longer side.
size : float or array_like, optional
    The field's (width, height); a number gives a square.
properties : iterable of dict, optional
    One properties dictionary per entry of `rgjs`, used when `rgjs` holds
    dictionaries (ignored when its first entry is a geometry). A Feature's
    own properties are used when this is None.
extra_info : mapping, optional
    Extra members of the exported document (`toRGeoJSON`); None: {}.
minimum_cell_size : float or Ellipsis, optional
    None (the default) builds no quadtree. A number builds one with that
    smallest cell side; `...` (Ellipsis) lets the tree choose the minimum
    cell size from the field size.
maximum_cell_size : float, default inf
    Cells larger than this always split.
risk_epsilon : float, default 0.01
    The smallest risk the quadtree keeps track of; quadtree answers differ
    from direct ones by at most this much.
conservative_tol : float, default 0.05
    The error bound of the cheaper listing test used when `conservative`
    is False.
conservative : bool, default False
    Build the quadtree with the guaranteed test (no geometry is missed).

Raises
------
TypeError
    When `rgjs` is not iterable, or a Feature's properties are given twice.
ValueError
    When `properties` and `rgjs` differ in length, an entry is neither a
    geometry nor a dictionary of a known "type", or a geometry is invalid.
)";

const char *const kLenDoc = R"(The number of geometries.

Returns
-------
int

Raises
------
TypeError
    When the field's `rgjs` is None.
)";

const char *const kIterDoc = R"(A fresh iterator over the geometries.

It also resets the field's own cursor, so that `next(field)` starts again
from the first geometry.

Returns
-------
iterator of RGJGeometry

Raises
------
TypeError
    When the field's `rgjs` is None.
)";

const char *const kNextDoc = R"(The geometry at the field's own cursor, which then advances.

Returns
-------
RGJGeometry

Raises
------
StopIteration
    Past the last geometry.
)";

const char *const kGetItemDoc = R"(Geometry by index, or a list of geometries by indexes.

Parameters
----------
key : int or iterable of int
    One index (Python list rules) or several (each converted with int()).

Returns
-------
RGJGeometry or list of RGJGeometry
    The geometry, or the list of them in the order of `key`. Any other key
    (a slice, say) gives a warning and None.

Raises
------
IndexError
    When an index is out of range.
)";

const char *const kReloadBboxDoc = R"(Recompute bbox from the geometries and return it.

Returns
-------
numpy.ndarray, shape (2, 2)
    [[x_min, y_min], [x_max, y_max]] over the boxes of all geometries; a
    2x2 object array of None for a field without geometries. The centre is
    left as it is.

Raises
------
TypeError
    When the field's `rgjs` is None.
ValueError
    When a geometry's bbox is not finite (x, y) rows.
)";

const char *const kCenterDoc = R"(Centre of bbox; with suggest_size the pair (centre, box width and height).

Parameters
----------
suggest_size : bool, default False
    Also return the box's (width, height).

Returns
-------
numpy.ndarray or tuple of numpy.ndarray
    (bbox[0] + bbox[1]) / 2, or the pair (that, bbox[1] - bbox[0]).

Raises
------
TypeError
    When the field's `bbox` is None.
)";

const char *const kReloadCenterDoc = R"(Switch automatic centring on or off; when on, recompute the centre now.

While it is on, every edit that refreshes the box also moves the centre to
the box's centre.

Parameters
----------
toggle : bool, default True
    Turn automatic centring on (True) or off (False).
recal_size : bool, default False
    When turning it on, also set `size` to the square of the box's longer
    side.

Returns
-------
array_like or None
    The field's `center_point` (left as it was for a field without
    geometries or when turning centring off).

Raises
------
TypeError
    When the field's `bbox` is None.
)";

const char *const kSetBboxDoc = R"(Set bbox, and the centre and size that follow from it.

The quadtree is not rebuilt.

Parameters
----------
x_min, y_min, x_max, y_max : float
    The corners of the box.

Returns
-------
None
)";

const char *const kGetExtentDoc = R"(The rectangle of `size` around the centre, widened by margin.

Parameters
----------
margin : float, default 0.0
    Added on every side.

Returns
-------
list of float
    [x_min, x_max, y_min, y_max].

Raises
------
TypeError
    When `size` or `center_point` is None.
ValueError
    When `size` is not two numbers or `center_point` not one (x, y) pair.
)";

const char *const kSetAllRepulsionDoc = R"(Give every geometry the same repulsion matrix.

The quadtree, when there is one, is rebuilt. All or nothing: when a
geometry refuses the matrix or the rebuild fails, every geometry keeps its
former repulsion.

Parameters
----------
new_repulsion : array_like, shape (2, 2)
    A finite matrix whose symmetric part is positive definite.

Returns
-------
None

Raises
------
ValueError
    When the matrix is not a valid repulsion.
numpy.linalg.LinAlgError
    When it is singular.
)";

const char *const kNewRgjDoc = R"(The geometry an RGJGeometry or RGeoJSON dictionary stands for.

The field is not changed.

Parameters
----------
rgj : RGJGeometry or dict
    A geometry (returned as it is), an RGeoJSON geometry dictionary (its
    "type" names the class, its other members are the keyword arguments),
    or a GeoJSON Feature holding one.
properties : dict, optional
    The geometry's properties (a Feature's own properties when None).
**kwargs
    Further keyword arguments of the geometry's class.

Returns
-------
RGJGeometry

Raises
------
ValueError
    When `rgj` is neither a geometry nor a dictionary with a known "type".
TypeError
    When an argument is given twice (in the dictionary and as an argument).
)";

const char *const kAddRgjDoc = R"(Add one geometry (or RGeoJSON dictionary); returns its index.

With a quadtree the geometry is merged into the tree on the tree's own
grid (its `conservative` flag is cleared, with a warning when it was
set). All or nothing: when a step fails the field is as it was.

Parameters
----------
rgj : RGJGeometry or dict
    The geometry, or its RGeoJSON dictionary (see `_new_rgj`).
properties : dict, optional
    The geometry's properties, for a dictionary `rgj`.
reload_bbox : bool, default True
    Recompute `bbox` (and, with automatic centring, the centre).
_skip_quad : bool, default False
    Internal: append without updating the quadtree.
**kwargs
    Further keyword arguments of the geometry's class.

Returns
-------
list of int or numpy.ndarray of intp
    The new index, as a one-element list; an integer array when the
    quadtree took part.

Raises
------
ValueError, TypeError
    As `_new_rgj`, or when the field's `rgjs` is not a list.
)";

const char *const kAddFieldDoc = R"(Add every geometry of another field or sequence; returns their indexes.

Adding a field to itself adds each geometry once. With a quadtree the new
geometries are merged into the tree on the tree's own grid, so that it
answers as a fresh build would inside its extent (its `conservative` flag
is cleared, with a warning when it was set). All or nothing.

Parameters
----------
new_field : PerilMap or iterable of RGJGeometry or dict
    The geometries to add, or their RGeoJSON dictionaries.
reload_bbox : bool, default True
    Recompute `bbox` (and, with automatic centring, the centre).

Returns
-------
numpy.ndarray of intp
    The indexes of the added geometries.

Raises
------
ValueError, TypeError
    As `_new_rgj`, or when the field's `rgjs` is not a list.
)";

const char *const kDelRgjDoc = R"(Remove geometries by index (wrapping around); with pop_field return them as a new field.

Indexes wrap modulo the field's length, fractional ones are truncated
toward zero and repeated ones count once. The quadtree, when there is one,
is renumbered and cleared of the removed geometries (its `conservative`
flag is cleared, with a warning when it was set). All or nothing.

Parameters
----------
idxs : int or array_like of int
    The indexes to remove.
reload_bbox : bool, default True
    Recompute `bbox` (and, with automatic centring, the centre).
pop_field : bool, default False
    Return the removed geometries as a new field.

Returns
-------
PerilMap or None
    With `pop_field`, a field of the removed geometries, highest index
    first; else None.

Raises
------
IndexError
    When indexes are given for an empty field.
ValueError
    When an index is not a finite number.
OverflowError
    When an index is too large for a machine integer.
)";

const char *const kBuildQuadtreeDoc = R"(Build the quadtree from the field's current settings.

The tree is built with `minimum_cell_size`, `maximum_cell_size`,
`risk_epsilon`, `conservative_tol` and `conservative`, and stored in
`quadtree`.

Returns
-------
None

Raises
------
TypeError
    When the field's `rgjs` is None.
)";

const char *const kEnableQuadtreeDoc = R"(Build (or rebuild) the quadtree for this field.

The settings are stored and the tree built; when the build fails, the
settings and the former tree are kept.

Parameters
----------
minimum_cell_size : float or Ellipsis, default Ellipsis
    The smallest cell side; `...` (Ellipsis) lets the tree choose the
    minimum cell size from the field size (None is taken as Ellipsis).
maximum_cell_size : float, default inf
    Cells larger than this always split.
risk_epsilon : float, default 0.01
    A cell lists a geometry when its risk can reach this value in the
    cell; quadtree answers differ from direct ones by at most this much.
conservative_tol : float, default 0.05
    The error bound of the cheaper listing test (conservative=False).
conservative : bool, default False
    Use the guaranteed listing test (no geometry is ever missed).

Returns
-------
None

Raises
------
ValueError, TypeError
    When a setting cannot be converted or the tree cannot be built.
)";

const char *const kDisableQuadtreeDoc = R"(Drop the quadtree; queries loop over all geometries.

Sets `quadtree` and `minimum_cell_size` to None.

Returns
-------
None
)";

const char *const kEvalDoc = R"(Risk at every point: the largest risk any consulted geometry gives it, shape (n,).

A geometry's risk is exp(-d2), d2 the squared distance under its inverse
repulsion. A point that no consulted geometry reaches has risk 0.

Parameters
----------
)" DOC_POINTS DOC_FILTED_IDX DOC_MAX_DEPTH(2) R"(
Returns
-------
numpy.ndarray of float64, shape (n,)

Raises
------
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

const char *const kEvalPerDoc = R"(Risk of point k under geometry idxs[k], shape (n,).

Parameters
----------
)" DOC_POINTS R"(idxs : iterable of int
    One geometry index per point (required).

Returns
-------
numpy.ndarray of float64, shape (n,)

Raises
------
TypeError
    When `idxs` is None or holds something that is not an integer.
RuntimeError
    When `idxs` and `points` differ in length.
)" DOC_POINTS_RAISES DOC_INDEX_RAISES;

const char *const kSquaredDistDoc = R"(Squared distance of every point to the nearest consulted geometry.

Parameters
----------
)" DOC_POINTS DOC_FILTED_IDX DOC_SCALED R"(return_reference : bool, default False
    Also return the index of the nearest geometry of every point.
)" DOC_MAX_DEPTH(2) R"(
Returns
-------
numpy.ndarray of float64, shape (n,), or tuple
    The distances; with `return_reference` the pair (distances,
    references). A reference is a geometry index as `filted_idx` wrote it
    (ties go to the earlier one; on the quadtree route to the lower index,
    and a point whose cell lists nothing gets +inf and reference 0). A
    field without geometries warns and gives +inf, with references -1.0
    (floats).

Raises
------
ValueError
    When `filted_idx` is empty.
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

const char *const kSquaredDistListDoc = R"(Squared distances of every point to every consulted geometry.

Parameters
----------
)" DOC_POINTS DOC_FILTED_IDX DOC_SCALED DOC_MAX_DEPTH(3) R"(
Returns
-------
numpy.ndarray of float64
    Directly, shape (n, k): column j belongs to the j-th consulted
    geometry (an empty selection or field warns and gives shape (n, 0)).
    On the quadtree route, shape (n, G) for the field's G geometries, +inf
    where a point's cell does not list the geometry (a field without
    geometries warns and gives one column of +inf).

Raises
------
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

const char *const kSquaredDistPerDoc = R"(Squared distance of point k to geometry idxs[k], shape (n,).

Parameters
----------
)" DOC_POINTS R"(idxs : iterable of int
    One geometry index per point. When the count differs (and is not 0) a
    warning is issued and point k is measured to geometry k.
)" DOC_SCALED R"(
Returns
-------
numpy.ndarray of float64, shape (n,)

Raises
------
RuntimeError
    When `idxs` is None or empty.
)" DOC_POINTS_RAISES DOC_INDEX_RAISES;

const char *const kGroupDoc = R"((unique_quads, quad_to_point_indices): the quadtree node answering for each point, and the points of each node.

A point's node is the deepest node of its chain (at most `max_depth`
levels below the root) that lists a geometry, else the chain's first.

Parameters
----------
)" DOC_POINTS DOC_MAX_DEPTH(3) R"(
Returns
-------
tuple
    The nodes in order of first appearance, and a defaultdict(list)
    mapping each node's position to the indexes of its points.

Raises
------
TypeError
    When the field has no quadtree, or `max_depth` is not an integer.
)" DOC_POINTS_RAISES;

#define DOC_VECTORS_PARAMS                                                                  \
    "Parameters\n"                                                                          \
    "----------\n" DOC_POINTS DOC_FILTED_IDX DOC_MIN_DIST_SELECT                            \
    "return_reference : bool, default False\n"                                              \
    "    Also return the geometry index of every row.\n"

const char *const kRepulsionVectorsDoc = R"(Every consulted geometry's repulsion vectors, stacked geometry by geometry.

A repulsion vector points from the geometry's contact point c towards the
query point x: x - c (MultiPoint geometries answer c - x). Directly, the
rows of every selected geometry follow each other in selection order. On
the quadtree route the points are grouped by the cell answering for them
(groups in order of first appearance) and each group gets the rows of the
geometries its cell lists (ascending index), so the row count depends on
the cells.

)" DOC_VECTORS_PARAMS DOC_MAX_DEPTH(3) R"(
Returns
-------
numpy.ndarray of float64, shape (m, 2), or tuple
    The rows; with `return_reference` the pair (rows, geometry index of
    every row, intp). A field without geometries gives points * inf (and
    references -1).

Raises
------
ValueError
    When `filted_idx` is empty.
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

const char *const kContactPointsDoc = R"(Every consulted geometry's contact points, stacked like repulsion_vectors.

A contact point is the point of the geometry closest to the query point
under its inverse repulsion metric.

)" DOC_VECTORS_PARAMS DOC_MAX_DEPTH(3) R"(
Returns
-------
numpy.ndarray of float64, shape (m, 2), or tuple
    The rows; with `return_reference` the pair (rows, geometry index of
    every row, intp). A field without geometries gives points * inf (and
    references -1).

Raises
------
ValueError
    When `filted_idx` is empty.
)" DOC_POINTS_RAISES DOC_INDEX_RAISES DOC_DEPTH_RAISES;

const char *const kRepulsionFlatDoc = R"(Every selected geometry's repulsion vectors, stacked in selection order, without the quadtree.

)" DOC_VECTORS_PARAMS R"(
Returns
-------
numpy.ndarray of float64, shape (m, 2), or tuple
    The rows; with `return_reference` the pair (rows, geometry index of
    every row, intp).

Raises
------
ValueError
    When the selection (or the field) is empty.
)" DOC_INDEX_RAISES;

const char *const kContactFlatDoc = R"(Every selected geometry's contact points, stacked in selection order, without the quadtree.

)" DOC_VECTORS_PARAMS R"(
Returns
-------
numpy.ndarray of float64, shape (m, 2), or tuple
    The rows; with `return_reference` the pair (rows, geometry index of
    every row, intp).

Raises
------
ValueError
    When the selection (or the field) is empty.
)" DOC_INDEX_RAISES;

const char *const kGradientDoc = R"(Gradient of the risk at every point, shape (n, 2).

Without a quadtree it is the gradient of the geometry nearest to the point
(the one giving it the largest risk). With one, it is the sum of the
gradients of all geometries the point's cell lists (the summed repulsion
of potential-field planners). A point that no geometry reaches keeps
(0, 0).

Parameters
----------
)" DOC_POINTS R"(min_dist_select : bool, default True
    Passed to the geometries' gradient.
)" DOC_MAX_DEPTH(2) R"(
Returns
-------
numpy.ndarray of float64, shape (n, 2)

Raises
------
)" DOC_POINTS_RAISES DOC_DEPTH_RAISES;

const char *const kInBboxDoc = R"(Whether a consulted geometry's bounding box contains the point.

Parameters
----------
point : array_like, shape (2,)
    The point (x, y).
)" DOC_FILTED_IDX R"(max_depth : int or None, default 5
    With a quadtree and no selection, only the geometries of the deepest
    cell holding the point, at most this many levels below the root, are
    asked (None: down to the leaves).

Returns
-------
bool

Raises
------
)" DOC_INDEX_RAISES;

const char *const kFindBboxDoc = R"(Indexes of the geometries whose bounding box contains the point.

Parameters
----------
point : array_like, shape (2,)
    The point (x, y).
)" DOC_FILTED_IDX R"(max_depth : int or None, default 3
    With a quadtree and no selection, the cells of the point's chain (at
    most this many levels below the root; None: down to the leaves) are
    searched from the deepest up, and the first with a hit answers; when
    none has one, every geometry is asked.

Returns
-------
numpy.ndarray of intp
    Ascending indexes; with `filted_idx`, its indexes as written, in its
    order.

Raises
------
)" DOC_INDEX_RAISES;

#define DOC_ROUTE_PARAMS(step)                                                              \
    "route : array_like, shape (k, 2)\n"                                                    \
    "    The polyline, k >= 1 vertices.\n"                                                  \
    "step : float, default " #step "\n"                                                     \
    "    The sampling step along the route (adjusted so that the samples are\n"             \
    "    evenly spaced from the first vertex to the last, both included).\n"                \
    "n : int, default 0\n"                                                                  \
    "    When >= 2, the number of samples instead (the step is then\n"                      \
    "    length / (n - 1)).\n"                                                              \
    "scale_transform : callable, optional\n"                                                \
    "    Applied to the array of risks at the samples; the default, the\n"                  \
    "    module's identity function `_identity` (and None), leaves the risks\n"             \
    "    as they are.\n" DOC_MAX_DEPTH(3)

const char *const kRouteAreaDoc = R"(Integral of the (transformed) risk along the route.

The sum of the transformed risks at the route's samples times the
sampling step. With `n` > 0 the last sample is left out.

Parameters
----------
)" DOC_ROUTE_PARAMS(0.001) R"(
Returns
-------
float
    (Whatever `scale_transform`'s answer sums to.)

Raises
------
ValueError
    When the route or the sampling is invalid (see
    `vorn.fn.interpolate_along_route`).
)";

const char *const kRouteHighestDoc = R"(Largest (transformed) risk along the route.

Every sample counts, the route's last one included.

Parameters
----------
)" DOC_ROUTE_PARAMS(0.01) R"(
Returns
-------
float

Raises
------
ValueError
    When the route or the sampling is invalid, or leaves no sample.
)";

const char *const kToImageDoc = R"(The risk on a grid over the rectangle of `size` around the centre.

The grid has `resolution` columns from x_min to x_max and
max(1, int(resolution * height / width)) rows from y_max (row 0, the top)
down to y_min, ready for ``imshow(image, extent=extent)``. The risk comes
from the field's `eval`.

Parameters
----------
resolution : int, default 200
    The number of columns, >= 1.
margin : float, default 0.0
    Added on every side of the rectangle.
center_point : array_like, optional
    The rectangle's centre; None: the field's `center_point`.
size : array_like, optional
    The rectangle's (width, height); None: the field's `size`.
)" DOC_FILTED_IDX R"(return_extent : bool, default True
    Also return the extent [x_min, x_max, y_min, y_max].
)" DOC_MAX_DEPTH(2) R"(
Returns
-------
numpy.ndarray of float64, shape (rows, resolution), or tuple
    The image, or the pair (image, extent) with `return_extent`.

Raises
------
RuntimeError
    When there is no centre or size.
TypeError
    When `resolution` is not an integer (bools are refused).
ValueError
    When `resolution` < 1, the rectangle is not finite or the image would
    exceed 2.5e8 pixels.
vorn.errors.ZeroExtentError
    When the rectangle has zero width.
)";

const char *const kToRGeoJSONDoc = R"(The field as an RGeoJSON FeatureCollection of plain JSON data.

Parameters
----------
return_bbox : bool, default False
    Add "bbox": [x_min, y_min, x_max, y_max] of the field's extent.

Returns
-------
dict
    {"type": "FeatureCollection", "_version_": "2D", "features": [...]}
    with every geometry's feature, merged with `extra_info` (whose keys
    replace these members); `json.dumps` accepts it.

Raises
------
TypeError
    When the field's `rgjs` is None or `extra_info` is not a mapping.
)";

const char *const kGeoInterfaceDoc = R"(Standard geospatial interchange protocol (shapely/geopandas/fiona).

Returns
-------
dict
    The field's `toRGeoJSON()` document.
)";

const char *const kReduceDoc = R"(Pickling support: the field's state, restored by `__setstate__`.

Returns
-------
tuple
)";

const char *const kSetStateDoc = R"(Restore a state made by `__reduce__`.

Parameters
----------
state : tuple
    The 13 settings of the field (and optionally its __dict__).

Returns
-------
None

Raises
------
TypeError, IndexError, ValueError
    When the state is not such a tuple; nothing is changed then.
)";

const char *const kReprDoc = R"(A one-line summary: geometries by type, extent, quadtree depth.

Returns
-------
str
)";

const char *const kIdentityDoc = R"(Return x unchanged.

Parameters
----------
x : object

Returns
-------
object
    `x` itself.
)";

// Signature texts.
#define T_PTS "numpy.typing.ArrayLike"
#define T_F64 "numpy.typing.NDArray[numpy.float64]"
#define T_INTP "numpy.typing.NDArray[numpy.intp]"
#define T_SEL "collections.abc.Iterable[typing.SupportsIndex] | None"
#define T_DEPTH "typing.SupportsIndex | None"
#define T_GEOM "vorn.field.geometry.base.RGJGeometry"
#define T_RGJ T_GEOM " | dict[str, typing.Any]"
#define T_TRANSFORM                                                                         \
    "collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], typing.Any] | None"
#define T_PAIR(a, b) "tuple[" a ", " b "]"

} // namespace

NB_MODULE(perilmap, m) {
    VORN_ATTACH();
    m.doc() = "The risk field PerilMap.";
    nb::module_::import_("numpy");
    nb::module_::import_("warnings");
    nb::module_::import_("collections.abc");
    geometry_package();
    nb::module_::import_("vorn.field.quadtree");
    nb::module_::import_("vorn.fn");

    static const std::string class_doc = std::string(kDoc) + kClassSections;
    auto cls = nb::class_<PerilMap>(m, "PerilMap", nb::type_slots(vorn::bare_slots<PerilMap>(perilmap_slots)),
                                    nb::is_weak_referenceable(), class_doc.c_str());
    perilmap_type = cls.ptr();
    cls.def("__init__",
            [](nb::handle self, nb::handle rgjs, nb::handle center_point, nb::handle size,
               nb::handle properties, nb::handle extra_info, nb::handle minimum_cell_size,
               nb::handle maximum_cell_size, nb::handle risk_epsilon,
               nb::handle conservative_tol, nb::handle conservative) {
                Self me{&vorn::init_self<PerilMap>(self), self};
                edit(*me.p, [&] {
                    construct(me, rgjs, center_point, size, properties, extra_info,
                              minimum_cell_size, maximum_cell_size, risk_epsilon,
                              conservative_tol, conservative);
                });
            },
            "rgjs"_a.none() = nb::none(), "center_point"_a.none() = nb::none(),
            "size"_a.none() = nb::none(), "properties"_a.none() = nb::none(), "extra_info"_a.none() = nb::none(),
            "minimum_cell_size"_a.none() = nb::none(), "maximum_cell_size"_a.none() = nb::float_(INFINITY),
            "risk_epsilon"_a.none() = nb::float_(0.01), "conservative_tol"_a.none() = nb::float_(0.05),
            "conservative"_a.none() = nb::bool_(false),
            nb::sig("def __init__(self, rgjs: collections.abc.Iterable[" T_RGJ "] | None = None, "
                    "center_point: numpy.typing.ArrayLike | None = None, "
                    "size: numpy.typing.ArrayLike | None = None, "
                    "properties: collections.abc.Iterable[dict[str, typing.Any] | None] | None = None, "
                    "extra_info: collections.abc.Mapping[str, typing.Any] | None = None, "
                    "minimum_cell_size: typing.SupportsFloat | types.EllipsisType | None = None, "
                    "maximum_cell_size: typing.SupportsFloat | None = float(\"inf\"), "
                    "risk_epsilon: typing.SupportsFloat = 0.01, "
                    "conservative_tol: typing.SupportsFloat = 0.05, "
                    "conservative: bool = False) -> None"),
            kInitDoc);
    bind_attributes(cls);
    cls.def("__repr__", &field_repr, nb::sig("def __repr__(self) -> str"), kReprDoc);

    // container protocol
    cls.def("__len__", [](PerilMap &f) { return field_len(f); },
            nb::sig("def __len__(self) -> int"), kLenDoc);
    cls.def("__iter__",
            [](PerilMap &f) {
                f.rgj_idx = 0;
                return nb::iter(f.rgjs);
            },
            nb::sig("def __iter__(self) -> collections.abc.Iterator[" T_GEOM "]"), kIterDoc);
    cls.def("__next__", &next_item, nb::sig("def __next__(self) -> " T_GEOM), kNextDoc);
    cls.def("__getitem__", &getitem, "key"_a.none(),
            nb::sig("def __getitem__(self, key: typing.SupportsIndex | "
                    "collections.abc.Iterable[typing.SupportsInt]) -> " T_GEOM " | list[" T_GEOM
                    "] | None"),
            kGetItemDoc);

    // frame
    cls.def("reload_bbox", [](PerilMap &f) { return edit(f, [&] { return reload_bbox(f); }); },
            nb::sig("def reload_bbox(self) -> numpy.typing.NDArray[typing.Any]"), kReloadBboxDoc);
    cls.def("__calculate_center_point__",
            [](PerilMap &f, nb::handle suggest) {
                return calculate_center_point(f, truth(suggest));
            },
            "suggest_size"_a.none() = false,
            nb::sig("def __calculate_center_point__(self, suggest_size: bool = False) -> "
                    "numpy.typing.NDArray[typing.Any] | " T_PAIR(
                        "numpy.typing.NDArray[typing.Any]", "numpy.typing.NDArray[typing.Any]")),
            kCenterDoc);
    cls.def("reload_center_point", &reload_center_point, "toggle"_a.none() = true,
            "recal_size"_a.none() = false,
            nb::sig("def reload_center_point(self, toggle: bool = True, recal_size: bool = False) "
                    "-> numpy.typing.ArrayLike | None"),
            kReloadCenterDoc);
    cls.def("set_bbox", &set_bbox, "x_min"_a.none(), "y_min"_a.none(), "x_max"_a.none(), "y_max"_a.none(),
            nb::sig("def set_bbox(self, x_min: typing.SupportsFloat, y_min: typing.SupportsFloat, "
                    "x_max: typing.SupportsFloat, y_max: typing.SupportsFloat) -> None"),
            kSetBboxDoc);
    cls.def("get_extent", &get_extent, "margin"_a.none() = 0.0,
            nb::sig("def get_extent(self, margin: typing.SupportsFloat = 0.0) -> list[float]"),
            kGetExtentDoc);
    cls.def("set_all_repulsion", &set_all_repulsion, "new_repulsion"_a.none(),
            nb::sig("def set_all_repulsion(self, new_repulsion: numpy.typing.ArrayLike) -> None"),
            kSetAllRepulsionDoc);

    // adding geometries
    cls.def("_new_rgj",
            [](PerilMap &, nb::handle rgj, nb::handle properties, nb::kwargs kwargs) {
                return new_rgj(rgj, properties, kwargs);
            },
            "rgj"_a.none(), "properties"_a.none() = nb::none(), "kwargs"_a,
            nb::sig("def _new_rgj(self, rgj: " T_RGJ ", properties: typing.Any | None = None, "
                    "**kwargs: typing.Any) -> " T_GEOM),
            kNewRgjDoc);
    cls.def("addRGJ",
            [](Self self, nb::handle rgj, nb::handle properties, nb::handle reload,
               nb::handle skip_quad, nb::kwargs kwargs) {
                return edit(*self.p, [&] {
                    return add_rgj(self, rgj, properties, truth(reload), truth(skip_quad), kwargs);
                });
            },
            "rgj"_a.none(), "properties"_a.none() = nb::none(), "reload_bbox"_a.none() = true,
            "_skip_quad"_a.none() = false, "kwargs"_a,
            nb::sig("def addRGJ(self, rgj: " T_RGJ ", properties: typing.Any | None = None, "
                    "reload_bbox: bool = True, _skip_quad: bool = False, **kwargs: typing.Any) "
                    "-> list[int] | " T_INTP),
            kAddRgjDoc);
    cls.def("addField",
            [](Self self, nb::handle new_field, nb::handle reload) {
                return edit(*self.p, [&] { return add_field(self, new_field, truth(reload)); });
            },
            "new_field"_a.none(), "reload_bbox"_a.none() = true,
            nb::sig("def addField(self, new_field: collections.abc.Iterable[" T_RGJ "], "
                    "reload_bbox: bool = True) -> " T_INTP),
            kAddFieldDoc);
    // quadtree
    cls.def("_build_quadtree", [](Self self) { edit(*self.p, [&] { build_quadtree(self); }); },
            nb::sig("def _build_quadtree(self) -> None"), kBuildQuadtreeDoc);
    cls.def("enable_quadtree", &enable_quadtree, "minimum_cell_size"_a.none() = nb::ellipsis(),
            "maximum_cell_size"_a.none() = nb::float_(INFINITY), "risk_epsilon"_a.none() = nb::float_(0.01),
            "conservative_tol"_a.none() = nb::float_(0.05), "conservative"_a.none() = nb::bool_(false),
            nb::sig("def enable_quadtree(self, minimum_cell_size: typing.SupportsFloat | "
                    "types.EllipsisType | None = ..., "
                    "maximum_cell_size: typing.SupportsFloat | None = float(\"inf\"), "
                    "risk_epsilon: typing.SupportsFloat = 0.01, "
                    "conservative_tol: typing.SupportsFloat = 0.05, "
                    "conservative: bool = False) -> None"),
            kEnableQuadtreeDoc);
    cls.def("disable_quadtree",
            [](PerilMap &f) {
                edit(f, [&] {
                    f.minimum_cell_size = nb::none();
                    f.quadtree = nb::none();
                });
            },
            nb::sig("def disable_quadtree(self) -> None"), kDisableQuadtreeDoc);

    // queries
    cls.def("eval", &eval_points, "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 2,
            nb::sig("def eval(self, points: numpy.typing.ArrayLike, filted_idx: "
                    "collections.abc.Iterable[typing.SupportsIndex] | None = None, "
                    "max_depth: typing.SupportsIndex | None = 2) -> "
                    "numpy.typing.NDArray[numpy.float64]"),
            kEvalDoc);
    cls.def("__call__", &eval_points, "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 2,
            nb::sig("def __call__(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "max_depth: " T_DEPTH " = 2) -> " T_F64),
            kEvalDoc);
    cls.def("eval_per", &eval_per, "points"_a.none(), "idxs"_a.none() = nb::none(),
            nb::sig("def eval_per(self, points: " T_PTS ", idxs: "
                    "collections.abc.Iterable[typing.SupportsIndex] | None = None) -> " T_F64),
            kEvalPerDoc);
    cls.def("squared_dist", &squared_dist, "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "scaled"_a.none() = true, "inverted"_a.none() = true, "return_reference"_a.none() = false,
            "max_depth"_a.none() = 2,
            nb::sig("def squared_dist(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "scaled: bool = True, inverted: bool = True, return_reference: bool = False, "
                    "max_depth: " T_DEPTH " = 2) -> " T_F64 " | " T_PAIR(
                        T_F64, "numpy.typing.NDArray[numpy.intp | numpy.float64]")),
            kSquaredDistDoc);
    cls.def("squared_dist_list", &squared_dist_list, "points"_a.none(),
            "filted_idx"_a.none() = nb::none(), "scaled"_a.none() = true, "inverted"_a.none() = true,
            "max_depth"_a.none() = 3,
            nb::sig("def squared_dist_list(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "scaled: bool = True, inverted: bool = True, max_depth: " T_DEPTH " = 3) -> " T_F64),
            kSquaredDistListDoc);
    cls.def("squared_dist_per", &squared_dist_per, "points"_a.none(), "idxs"_a.none() = nb::none(),
            "scaled"_a.none() = true, "inverted"_a.none() = true,
            nb::sig("def squared_dist_per(self, points: " T_PTS ", idxs: "
                    "collections.abc.Iterable[typing.SupportsIndex] | None = None, "
                    "scaled: bool = True, inverted: bool = True) -> " T_F64),
            kSquaredDistPerDoc);
    cls.def("_PerilMap__group_points_by_quads_with_rgjs", &group_points_py, "points"_a.none(),
            "max_depth"_a.none() = 3,
            nb::sig("def _PerilMap__group_points_by_quads_with_rgjs(self, points: " T_PTS ", "
                    "max_depth: " T_DEPTH " = 3) -> "
                    T_PAIR("list[vorn.field.quadtree.QuadNode]",
                           "collections.defaultdict[int, list[int]]")),
            kGroupDoc);

    // vector queries: the same two routes for repulsion vectors and contact points
    struct VectorQuery {
        const char *name, *flat_name, *method, *doc, *flat_doc, *sig, *flat_sig;
    };
#define VECTOR_SIG(name, depth)                                                             \
    "def " name "(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "                  \
    "min_dist_select: bool = True, return_reference: bool = False" depth ") -> " T_F64      \
    " | " T_PAIR(T_F64, T_INTP)
    for (const VectorQuery &q :
         {VectorQuery{"repulsion_vectors", "_repulsion_vectors_flat", "repulsion_vector",
                      kRepulsionVectorsDoc, kRepulsionFlatDoc,
                      VECTOR_SIG("repulsion_vectors", ", max_depth: " T_DEPTH " = 3"),
                      VECTOR_SIG("_repulsion_vectors_flat", "")},
          VectorQuery{"contact_points", "_contact_points_flat", "contact_point",
                      kContactPointsDoc, kContactFlatDoc,
                      VECTOR_SIG("contact_points", ", max_depth: " T_DEPTH " = 3"),
                      VECTOR_SIG("_contact_points_flat", "")}}) {
        const char *method = q.method;
        cls.def(
            q.name,
            [method](PerilMap &f, nb::handle points, nb::handle filted_idx, nb::handle select,
                     nb::handle refs, nb::handle max_depth) {
                return vectors(f, points, filted_idx, select, refs, max_depth, method);
            },
            "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "min_dist_select"_a.none() = true, "return_reference"_a.none() = false,
            "max_depth"_a.none() = 3, nb::sig(q.sig), q.doc);
        cls.def(
            q.flat_name,
            [method](PerilMap &f, nb::handle points, nb::handle filted_idx, nb::handle select,
                     nb::handle refs) {
                return flat_vectors_py(f, points, filted_idx, select, truth(refs), method);
            },
            "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "min_dist_select"_a.none() = true, "return_reference"_a.none() = false,
            nb::sig(q.flat_sig), q.flat_doc);
    }
#undef VECTOR_SIG
    cls.def("gradient", &gradient, "points"_a.none(), "min_dist_select"_a.none() = true,
            "max_depth"_a.none() = 2,
            nb::sig("def gradient(self, points: " T_PTS ", min_dist_select: bool = True, "
                    "max_depth: " T_DEPTH " = 2) -> " T_F64),
            kGradientDoc);

    // bounding boxes
    cls.def("in_bbox", &in_bbox, "point"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 5,
            nb::sig("def in_bbox(self, point: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "max_depth: " T_DEPTH " = 5) -> bool"),
            kInBboxDoc);
    cls.def("find_bbox", &find_bbox, "point"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 3,
            nb::sig("def find_bbox(self, point: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "max_depth: " T_DEPTH " = 3) -> " T_INTP),
            kFindBboxDoc);

    // routes
    nb::object identity = nb::cpp_function([](nb::handle x) { return nb::borrow(x); },
                                           nb::arg("x").none(),
                                           nb::sig("def _identity(x: typing.Any) -> typing.Any"),
                                           kIdentityDoc);
    m.attr("_identity") = identity;
    cls.def("estimate_route_area", &estimate_area, "route"_a.none(), "step"_a.none() = 0.001,
            "n"_a.none() = 0, "scale_transform"_a.none() = identity, "max_depth"_a.none() = 3,
            nb::sig("def estimate_route_area(self, route: " T_PTS ", "
                    "step: typing.SupportsFloat = 0.001, n: typing.SupportsIndex = 0, "
                    "scale_transform: " T_TRANSFORM " = _identity, max_depth: " T_DEPTH " = 3) -> "
                    "typing.Any"),
            kRouteAreaDoc);
    cls.def("estimate_route_highest_risk", &estimate_highest, "route"_a.none(),
            "step"_a.none() = 0.01, "n"_a.none() = 0, "scale_transform"_a.none() = identity,
            "max_depth"_a.none() = 3,
            nb::sig("def estimate_route_highest_risk(self, route: " T_PTS ", "
                    "step: typing.SupportsFloat = 0.01, n: typing.SupportsIndex = 0, "
                    "scale_transform: " T_TRANSFORM " = _identity, max_depth: " T_DEPTH " = 3) -> "
                    "typing.Any"),
            kRouteHighestDoc);

    // exports
    cls.def("to_image", &to_image, "resolution"_a.none() = 200, "margin"_a.none() = 0.0,
            "center_point"_a.none() = nb::none(), "size"_a.none() = nb::none(),
            "filted_idx"_a.none() = nb::none(), "return_extent"_a.none() = true,
            "max_depth"_a.none() = 2,
            nb::sig("def to_image(self, resolution: typing.SupportsIndex = 200, "
                    "margin: typing.SupportsFloat = 0.0, "
                    "center_point: numpy.typing.ArrayLike | None = None, "
                    "size: numpy.typing.ArrayLike | None = None, filted_idx: " T_SEL " = None, "
                    "return_extent: bool = True, max_depth: " T_DEPTH " = 2) -> " T_F64
                    " | " T_PAIR(T_F64, "list[float]")),
            kToImageDoc);
    cls.def("toRGeoJSON", &to_rgeojson, "return_bbox"_a.none() = false,
            nb::sig("def toRGeoJSON(self, return_bbox: bool = False) -> dict[str, typing.Any]"),
            kToRGeoJSONDoc);
    cls.def_prop_ro("__geo_interface__",
                    [](Self self) -> nb::object {
                        if (!overridden(self.h, "toRGeoJSON"))
                            return to_rgeojson(self, nb::bool_(false));
                        return self.h.attr("toRGeoJSON")();
                    },
                    nb::sig("def __geo_interface__(self, /) -> dict[str, typing.Any]"),
                    kGeoInterfaceDoc);

    // persistence
    vorn::def_restore(m, "__unpickle_PerilMap", &vorn::restore_entry<&field_unpickle>);
    cls.def("__reduce__", &field_reduce, nb::sig("def __reduce__(self) -> tuple[typing.Any, ...]"),
            kReduceDoc);
    cls.def("__setstate__", [](nb::handle self, nb::handle state) { field_restore(self, state); },
            "state"_a.none(),
            nb::sig("def __setstate__(self, state: tuple[typing.Any, ...]) -> None"),
            kSetStateDoc);

    // removing geometries
    cls.def("delRGJ",
            [](Self self, nb::handle idxs, nb::handle reload, nb::handle pop_field) {
                return del_rgj(self, idxs, truth(reload), truth(pop_field));
            },
            "idxs"_a.none(), "reload_bbox"_a.none() = true, "pop_field"_a.none() = false,
            nb::sig("def delRGJ(self, idxs: numpy.typing.ArrayLike, reload_bbox: bool = True, "
                    "pop_field: bool = False) -> PerilMap | None"),
            kDelRgjDoc);
}
