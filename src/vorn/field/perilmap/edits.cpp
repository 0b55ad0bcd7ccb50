// vorn.field.perilmap: the edits of a field (serialised, all or nothing,
// through the field's own methods), and the edits that add and remove
// geometries.
#include <nanobind/nanobind.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "native/arrays.hpp"
#include "native/errors.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- edits: serialised, all or nothing, through the field's own methods ----------

PyObject *perilmap_type = nullptr; // the native PerilMap class, set at import

namespace {
std::atomic<std::uint64_t> g_edit_epoch{0};
} // namespace

std::uint64_t edit_epoch() { return g_edit_epoch.load(); }

EditGuard::EditGuard(PerilMap &f) : f_(f) {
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
    ++g_edit_epoch;
}

EditGuard::~EditGuard() {
    if (--f_.edit_depth == 0) {
        ++g_edit_epoch;
        f_.editor = std::thread::id();
        f_.deleg_depth = 0;
        f_.edit_mutex.unlock();
    }
}

Delegation::Delegation(PerilMap &f) : f_(f), saved_(f.deleg_depth) {
    active_ = f.edit_depth > 0 && f.editor == std::this_thread::get_id();
    if (active_)
        f.deleg_depth = f.edit_depth;
}

Delegation::~Delegation() {
    if (active_)
        f_.deleg_depth = saved_;
}

// True when type(self).name is not PerilMap's own method: a Python subclass
// overrides it, and the steps written as self.name(...) must call it.
bool overridden(nb::handle self, const char *name) {
    if ((PyObject *) Py_TYPE(self.ptr()) == perilmap_type)
        return false;
    nb::object mine = nb::getattr(self.type(), name);
    nb::object native = nb::getattr(nb::handle(perilmap_type), name);
    return !mine.is(native);
}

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

namespace {

constexpr const char *kNodeAttrs[7] = {"leaf",      "children",  "neighbors",
                                       "rgj_idx",   "rgj_risks", "boundary_max_range",
                                       "boundary_zone"};

} // namespace

void UndoFrame::undo() {
    // while an error propagates: keep it aside meanwhile
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        UndoEntry &e = *it;
        if (e.kind == UndoEntry::Node) {
            for (std::size_t k = 0; k < 7; ++k)
                if (PyObject_SetAttrString(e.target.ptr(), kNodeAttrs[k], e.values[k].ptr()) < 0)
                    PyErr_Clear();
        } else if (e.kind == UndoEntry::Cell) {
            vorn::NodeArena &a = *nb::inst_ptr<vorn::NodeArena>(e.target);
            if (e.index < a.cells.nodes.size()) {
                vorn::core::ArenaNode &n = a.cells.nodes[e.index];
                if (n.has_reach)
                    a.cells.drop_reach(e.index);
                n = e.record;
                n.has_reach = false;
                if (e.reach)
                    a.cells.set_reach(e.index, std::vector<vorn::Reach>(*e.reach));
                if (e.extra && e.record.extra < a.extras.size())
                    a.extras[e.record.extra] = *e.extra;
            }
        } else if (e.kind == UndoEntry::TreeLeaves) {
            if (vorn::QuadTree *t = vorn::native_tree(e.target))
                t->leaves = nb::none();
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

namespace {

UndoFrame &undo_frame(PerilMap &f) {
    if (f.frames.empty())
        raise(PyExc_RuntimeError, "a field edit step ran outside an edit");
    return *f.frames.back();
}

} // namespace

// Saves a tree's set of leaves before the edit changes it.
void journal_tree(PerilMap &f, nb::handle tree) {
    if (vorn::QuadTree *t = vorn::native_tree(tree); t && t->leaves.is_none()) {
        // no set yet: one made during the edit is dropped by the undo
        UndoFrame &frame = undo_frame(f);
        if (frame.touched.insert(tree.ptr()).second)
            frame.entries.push_back({UndoEntry::TreeLeaves, nb::borrow(tree), {}});
        return;
    }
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

void journal_cell(PerilMap &f, const vorn::NodeRef &cell) {
    UndoFrame &frame = undo_frame(f);
    if (!frame.touched_cells.insert({cell.arena->self, cell.index}).second)
        return;
    UndoEntry e{UndoEntry::Cell, nb::borrow(cell.arena->self), {}};
    e.index = cell.index;
    e.record = cell.rec();
    if (const vorn::NodeExtra *x = cell.arena->extra_if(cell.index))
        e.extra = std::make_shared<vorn::NodeExtra>(*x);
    if (const std::vector<vorn::Reach> *r = cell.arena->cells.reach_at(cell.index))
        e.reach = std::make_shared<std::vector<vorn::Reach>>(*r);
    vorn::NodeArena *arena = cell.arena;
    ++arena->saved_records;
    e.saved = std::shared_ptr<void>(arena, [](void *a) {
        --static_cast<vorn::NodeArena *>(a)->saved_records;
    });
    frame.entries.push_back(std::move(e));
}

// Saves a geometry's repulsion before the edit changes it.
void journal_repulsion(PerilMap &f, nb::handle geometry) {
    nb::object previous = nb::getattr(geometry, "repulsion");
    undo_frame(f).entries.push_back({UndoEntry::Repulsion, nb::borrow(geometry), {previous}});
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

namespace {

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

} // namespace

// Appends already built geometries, then refreshes the box and, while the
// centre follows the box, the centre. For a field whose frame methods are
// its own, everything is computed before the field changes; a subclass's
// reload_bbox and __calculate_center_point__ are called after the append.
// `appended` (when set) runs right after the append, before those methods,
// so that the field is consistent whenever the subclass's code runs.
nb::object append_geometries(Self self, const std::vector<nb::object> &geoms, bool reload,
                             const std::function<void()> &appended) {
    PerilMap &f = *self.p;
    if (!PyList_Check(f.rgjs.ptr())) {
        if (f.rgjs.is_none())
            not_set("rgjs");
        raise(PyExc_TypeError, "rgjs must be a list to add geometries, got %s",
              vorn::type_name_of(f.rgjs).c_str());
    }
    nb::object list = f.rgjs;
    // the indexes are known only once the geometries are in: a collection
    // run by an allocation before may run a finalizer that adds to the list
    vorn::OutI64 result = vorn::new_i64({geoms.size()});
    auto append_all = [&] {
        const Py_ssize_t n0 = PyList_GET_SIZE(list.ptr());
        for (const nb::object &g : geoms)
            if (PyList_Append(list.ptr(), g.ptr()) < 0)
                throw nb::python_error();
        for (std::size_t k = 0; k < geoms.size(); ++k)
            result.data[k] = (std::int64_t) n0 + (std::int64_t) k;
    };
    if (overridden(self.h, "reload_bbox") || overridden(self.h, "__calculate_center_point__")) {
        check_unchanged(f, list, list_items(list));
        append_all();
        if (appended)
            appended();
        if (reload)
            own_reload_bbox(self);
        if (f.reload_center && !is_none_box(f.bbox))
            f.center_point = own_center(self, false);
        return result.obj;
    }
    // the box grows from the one kept from the last computation when that
    // still holds (nothing runs Python code then); else every geometry is
    // read again, and Python code may run, so the list is checked after
    nb::object box = f.bbox;
    bool grown = reload && !(box = grown_box(f, list, geoms)).is_none();
    nb::object centre = f.center_point;
    if (grown) {
        if (f.reload_center && !is_none_box(box))
            centre = center_of(box);
        // nothing of the field's ran Python code, but a finalizer (run by a
        // collection meanwhile) may have changed a geometry or the list:
        // then everything is read again
        grown = f.rgjs.is(list) && !grown_box(f, list, {}).is_none();
    }
    if (!grown) {
        std::vector<nb::object> before = list_items(list);
        box = f.bbox;
        if (reload) {
            std::vector<nb::object> all = before;
            all.insert(all.end(), geoms.begin(), geoms.end());
            box = box_and_memo(f, list, all);
        }
        centre = f.center_point;
        if (f.reload_center && !is_none_box(box))
            centre = center_of(box);
        check_unchanged(f, list, before);
    }
    append_all();
    if (grown)
        memo_appended(f, geoms);
    if (appended)
        appended();
    f.bbox = box;
    f.center_point = centre;
    return result.obj;
}

namespace {

nb::object own_add_field(Self self, nb::handle new_field, bool reload) {
    if (!overridden(self.h, "addField"))
        return add_field(self, new_field, reload);
    Delegation d(*self.p);
    return self.h.attr("addField")("new_field"_a = new_field, "reload_bbox"_a = reload);
}

} // namespace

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

namespace {

nb::object own_add_rgj(Self self, nb::handle rgj, bool skip_quad) {
    if (!overridden(self.h, "addRGJ"))
        return add_rgj(self, rgj, nb::none(), false, skip_quad, nb::none());
    Delegation d(*self.p);
    return self.h.attr("addRGJ")("rgj"_a = rgj, "reload_bbox"_a = false,
                                 "_skip_quad"_a = skip_quad);
}

} // namespace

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
    nb::object out = edit(f, [&]() -> nb::object {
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
        r.first = idxs.empty() ? (std::int64_t) total : idxs.back();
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
            box = box_and_memo(f, f.rgjs, kept);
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
            clean_tree(tree, r, f);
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
    // the removed geometries are not held here any longer than elsewhere
    f.forget_geometries();
    return out;
}

} // namespace vorn::field
