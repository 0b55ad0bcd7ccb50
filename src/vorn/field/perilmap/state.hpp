// vorn.field.perilmap: the field's record PerilMap, the machinery of its
// edits, and what the files of this folder share. Every file of the module
// works in namespace vorn::field; what one file calls in another is declared
// here, under the name of the file that defines it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "native/arrays.hpp"
#include "native/compiled.hpp"
#include "native/errors.hpp"
#include "native/geometry.hpp"
#include "native/quadtree.hpp"

namespace vorn::field {

using namespace nb::literals;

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
    // The box of the geometry list as last computed, and the items it was
    // computed from: an addition extends it rather than reading every
    // geometry again, while the list holds those items and none of them
    // changed (every one has a frozen bbox, see box_memo_valid).
    struct BoxMemo {
        nb::object list = nb::none();
        nb::object items = nb::none(); // a list
        std::uint64_t epoch = 0;
        double lo[2] = {0.0, 0.0}, hi[2] = {0.0, 0.0};
    } box_memo;

    // Lets go of what was kept from the geometries (the field's list was
    // replaced or geometries were removed: they are not held any longer
    // than the list holds them).
    void forget_geometries() {
        CompiledPtr old = std::move(compiled);
        BoxMemo memo = std::move(box_memo);
        box_memo = BoxMemo();
    }

    PerilMap()
        : rgjs(nb::none()), center_point(nb::none()), size(nb::none()), bbox(nb::none()),
          extra_info(nb::none()), quadtree(nb::none()), minimum_cell_size(nb::none()),
          maximum_cell_size(nb::none()) {}
};

using Self = nb::pointer_and_handle<PerilMap>;

// The native PerilMap class, set at import (edits.cpp).
extern PyObject *perilmap_type;

// ---- helpers.cpp: small helpers -------------------------------------------------

nb::handle np();
nb::object geometry_package();
bool is_geometry(nb::handle obj);
Py_ssize_t field_len(const PerilMap &f);
// The bbox of a field without geometries: a 2x2 object array of None.
nb::object none_box();
// True for a box that was never computed from geometries.
bool is_none_box(nb::handle box);
// [[x_min, y_min], [x_max, y_max]] over the bbox rows of all geometries.
nb::object box_of(const std::vector<nb::object> &geoms);

// ---- frame.cpp: the box of the geometries, kept between additions ----

// The box of the field's list (as box_of gives it) grown by `added`, from
// the memo; None when the memo does not cover the list as it is, or an
// added geometry is not one whose box the memo can keep.
nb::object grown_box(PerilMap &f, nb::handle list, const std::vector<nb::object> &added);
// Records `added`, now appended to `list`, in the memo grown_box used.
void memo_appended(PerilMap &f, const std::vector<nb::object> &added);
// Computes the box of `geoms`, which `list` is about to hold (or holds), and
// keeps it in the memo when every geometry's box can be kept.
nb::object box_and_memo(PerilMap &f, nb::handle list, const std::vector<nb::object> &geoms);
std::vector<nb::object> list_items(nb::handle list);
// The centre of a box, (min + max) / 2 per column.
nb::object center_of(nb::handle box);
// A TypeError for a field attribute that a method needs and that is None.
[[noreturn]] void not_set(const char *name);
// The geometries of the field as they are now.
std::vector<nb::object> geometries(const PerilMap &f);
// float(value), as Python converts it: numbers and numeric text.
double to_float(nb::handle value);

// ---- edits.cpp: the edit machinery ----------------------------------------------

// Moves whenever an edit of any field starts or ends: a query that read
// the field without the GIL checks by it that no edit ran meanwhile.
std::uint64_t edit_epoch();

// Serialises the edits of one field. Another thread's edit is waited for
// with the GIL released (Ctrl-C still interrupts the wait); an edit started
// on the thread that is already editing the field (from a geometry's method
// or a warnings hook, say) is refused, unless the running edit called one of
// the field's own methods that a subclass overrides (see Delegation) and
// the new edit starts right there.
class EditGuard {
public:
    explicit EditGuard(PerilMap &f);
    ~EditGuard();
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
    explicit Delegation(PerilMap &f);
    ~Delegation();
    Delegation(const Delegation &) = delete;
    Delegation &operator=(const Delegation &) = delete;

private:
    PerilMap &f_;
    int saved_;
    bool active_ = false;
};

// True when type(self).name is not PerilMap's own method (a Python subclass
// overrides it).
bool overridden(nb::handle self, const char *name);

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

FieldState save_state(const PerilMap &f);
// Puts a saved state back, dropping any failure of its own.
void restore_state(PerilMap &f, const FieldState &s);

// What an edit changes outside the field's own fields, saved before each
// change so that a failed edit can undo it: a quadtree node's attributes, a
// tree's set of leaves, a geometry's repulsion. Undone in reverse order.
struct UndoEntry {
    enum Kind { Node, Leaves, Repulsion, Cell, TreeLeaves } kind;
    // the node, the leaves set, the geometry, the cell's arena, or a tree
    // whose leaves were not made yet
    nb::object target;
    nb::object values[7];
    // a cell edited in its arena: its index, record, extras and reach
    std::uint32_t index = 0;
    vorn::core::ArenaNode record;
    std::shared_ptr<vorn::NodeExtra> extra;
    std::shared_ptr<std::vector<vorn::Reach>> reach;
    // counts the record as saved in its arena while the entry lives (declared
    // after `target`, which keeps the arena alive, so it goes first)
    std::shared_ptr<void> saved;

    UndoEntry(Kind k, nb::object t, std::initializer_list<nb::object> saved = {})
        : kind(k), target(std::move(t)) {
        std::size_t i = 0;
        for (const nb::object &v : saved)
            values[i++] = v;
    }
};

// The undo log of one edit step. A nested step that succeeds hands its
// entries to the step around it, which undoes them too if it fails later.
struct UndoFrame {
    FieldState state;
    std::vector<UndoEntry> entries;
    std::unordered_set<PyObject *> touched;
    std::set<std::pair<PyObject *, std::uint32_t>> touched_cells;

    void undo();
};

// Saves a tree's set of leaves before the edit changes it.
void journal_tree(PerilMap &f, nb::handle tree);
// Saves a quadtree node before the edit first changes it.
void journal_node(PerilMap &f, nb::handle node);
// Saves a cell of a native tree before the edit first changes it in place.
void journal_cell(PerilMap &f, const vorn::NodeRef &cell);
// Saves a geometry's repulsion before the edit changes it.
void journal_repulsion(PerilMap &f, nb::handle geometry);

// Runs an edit step of the field: serialised with the field's other edits,
// and undone when it fails (the field's fields from the saved state, the
// rest from the undo log the step fills in). A nested step that succeeds
// leaves its undo log to the step around it.
template <typename Step> auto edit(PerilMap &f, Step step) -> decltype(step()) {
    EditGuard guard(f);
    UndoFrame frame{save_state(f), {}, {}, {}};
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
                outer.touched_cells.insert(frame.touched_cells.begin(),
                                           frame.touched_cells.end());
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

// ---- frame.cpp: the frame and the container protocol ----------------------------

nb::object getitem(PerilMap &f, nb::handle key);
nb::object next_item(PerilMap &f);
nb::object reload_bbox(PerilMap &f);
nb::object calculate_center_point(const PerilMap &f, bool suggest_size);
nb::object square_size(nb::handle suggested);
// The field's own methods as other methods' steps call them: a Python
// subclass's override when there is one, else directly.
nb::object own_reload_bbox(Self self);
nb::object own_center(Self self, bool suggest_size);
nb::object own_get_extent(Self self);
nb::object reload_center_point(Self self, nb::handle toggle, nb::handle recal_size);
void set_bbox(PerilMap &f, nb::handle x_min, nb::handle y_min, nb::handle x_max,
              nb::handle y_max);
nb::list get_extent(const PerilMap &f, nb::handle margin_obj);
void set_all_repulsion(Self self, nb::handle new_repulsion);

// ---- queries.cpp: what the queries share, and the queries -----------------------

// Index into the geometry list with Python's list rules; IndexError otherwise.
std::size_t wrap_index(std::int64_t i, std::size_t n);
// Geometry indexes given by the caller (filted_idx): integers only.
std::vector<std::int64_t> index_list(nb::handle seq, const char *what);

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
Pts gather(const Pts &pts, const std::size_t *rows, std::size_t k, std::vector<double> &buf);
nb::object int_array(const std::vector<std::int64_t> &v);
// The geometry indexes a quadtree node lists.
std::vector<std::int64_t> node_indexes(nb::handle node);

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
    std::vector<nb::object> keep; // the arenas of the nodes, or the node objects
    // per group, the node object, when a tree of another kind gave them
    std::vector<nb::object> objects;
    std::vector<std::vector<std::int64_t>> lists; // per group, as the node lists them

    void read_lists() {
        lists.clear();
        for (std::size_t g = 0; g < groups.nodes.size(); ++g) {
            if (!objects.empty()) {
                lists.push_back(node_indexes(objects[g]));
                continue;
            }
            const vorn::NodeList l = vorn::node_list(groups.nodes[g]);
            lists.emplace_back(l.idx, l.idx + l.n);
        }
    }
    // The node of group g as a Python object.
    nb::object node_object(std::size_t g) const {
        return objects.empty() ? vorn::view_of(groups.nodes[g]) : objects[g];
    }
};

// `any_order`: the groups may come in any order (a large call then sorts
// them over threads). `read`: the lists are read into `lists` (else the
// caller reads them, right away). `walk_free`: the walk of many points may
// run without the GIL (on a copy of the cells; the caller checks by
// edit_epoch() that no edit ran meanwhile).
Grouping group_by_node(nb::handle qtree, const vorn::F64 &pts, long max_depth,
                       bool any_order = false, bool read = true, bool walk_free = false);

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
    // A tree of another type (whose lookups run Python code) is answered from
    // the items of the start.
    vorn::Snapshot model(PerilMap &f, vorn::Metric metric,
                         const std::vector<std::size_t> *consulted = nullptr) const {
        vorn::Snapshot snap;
        if (tree_route() && !vorn::native_tree(tree)) {
            snap = vorn::loose_items(start_items);
        } else if (tree_route()) {
            snap = vorn::compiled_for(f.compiled, list, metric, consulted->data(),
                                      consulted->size());
        } else if (!selected) {
            snap = vorn::compiled_all(f.compiled, list, metric);
        } else {
            std::vector<std::size_t> idx = this->consulted(G);
            snap = vorn::compiled_for(f.compiled, list, metric, idx.data(), idx.size());
        }
        // the indexes the query computed are for G geometries (a list whose
        // length changed meanwhile, or that reports another length than it
        // holds, is refused)
        if (snap->size() != G)
            raise(PyExc_RuntimeError,
                  "the field's geometry list changed while the query read it (%zu geometries, "
                  "then %zu)",
                  G, snap->size());
        return snap;
    }

    // The positions of the geometries a direct query consults, among G.
    std::vector<std::size_t> consulted(std::size_t G) const {
        std::vector<std::size_t> list;
        if (!selected) {
            list.resize(G);
            for (std::size_t i = 0; i < G; ++i)
                list[i] = i;
        }
        list.reserve(list.size() + given.size());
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
// find_quads_chain, which take None as "no limit".
QueryStart start_query(const PerilMap &f, nb::handle filted_idx, nb::handle max_depth,
                       bool tree_lookup = false, bool measured = false);

nb::object eval_points(PerilMap &f, nb::handle points, nb::handle filted_idx,
                       nb::handle max_depth);
nb::object squared_dist(PerilMap &f, nb::handle points, nb::handle filted_idx,
                        nb::handle scaled_obj, nb::handle inverted_obj,
                        nb::handle return_reference, nb::handle max_depth);
nb::object squared_dist_list(PerilMap &f, nb::handle points, nb::handle filted_idx,
                             nb::handle scaled_obj, nb::handle inverted_obj,
                             nb::handle max_depth);
nb::object eval_per(PerilMap &f, nb::handle points, nb::handle idxs_obj);
nb::object squared_dist_per(PerilMap &f, nb::handle points, nb::handle idxs_obj,
                            nb::handle scaled_obj, nb::handle inverted_obj);
nb::object group_points_py(PerilMap &f, nb::handle points, nb::handle max_depth);
bool in_bbox(PerilMap &f, nb::handle point_obj, nb::handle filted_idx, nb::handle max_depth);
nb::object find_bbox(PerilMap &f, nb::handle point_obj, nb::handle filted_idx,
                     nb::handle max_depth);
nb::object estimate_area(Self self, nb::handle route, nb::handle step, nb::handle n,
                         nb::handle transform, nb::handle max_depth);
nb::object estimate_highest(Self self, nb::handle route, nb::handle step, nb::handle n,
                            nb::handle transform, nb::handle max_depth);

// ---- vectors.cpp: repulsion vectors, contact points, gradient -------------------

nb::object flat_vectors_py(PerilMap &f, nb::handle points, nb::handle selection,
                           nb::handle select, bool refs, const char *method);
nb::object vectors(PerilMap &f, nb::handle points, nb::handle filted_idx, nb::handle select,
                   nb::handle return_reference, nb::handle max_depth, const char *method);
nb::object gradient(PerilMap &f, nb::handle points, nb::handle select, nb::handle max_depth);

// ---- exports.cpp ----------------------------------------------------------------

nb::object to_image(Self self, nb::handle resolution_obj, nb::handle margin_obj,
                    nb::handle center_point, nb::handle size_obj, nb::handle filted_idx,
                    nb::handle return_extent, nb::handle max_depth);
nb::dict to_rgeojson(Self self, nb::handle return_bbox);

// ---- edits.cpp: adding and removing geometries ----------------------------------

nb::object new_rgj(nb::handle rgj, nb::handle properties, nb::handle kwargs);
// Appends already built geometries, then refreshes the box and the centre;
// `appended` (when set) runs right after the append.
nb::object append_geometries(Self self, const std::vector<nb::object> &geoms, bool reload,
                             const std::function<void()> &appended = {});
nb::object add_rgj(Self self, nb::handle rgj, nb::handle properties, bool reload,
                   bool skip_quad, nb::handle kwargs);
nb::object add_field(Self self, nb::handle new_field, bool reload);
nb::object del_rgj(Self self, nb::handle idxs_obj, bool reload, bool pop_field);

// ---- tree_ops.cpp: the field's quadtree -----------------------------------------

void build_quadtree(Self self);
// _build_quadtree as other methods' steps call it (see own_reload_bbox).
void own_build_quadtree(Self self);
void enable_quadtree(Self self, nb::handle minimum_cell_size, nb::handle maximum_cell_size,
                     nb::handle risk_epsilon, nb::handle conservative_tol,
                     nb::handle conservative);
// Adds already built geometries to a field with a quadtree.
nb::object add_with_tree(Self self, const std::vector<nb::object> &geoms, bool reload);

struct Removal {
    std::vector<char> deleted;       // by former index
    std::vector<std::int64_t> shift; // former index -> new index
    std::int64_t first = 0;          // the lowest index removed (those below keep theirs)
};

// Clears the removed geometries out of a subtree and renumbers the rest.
// Repairs the tree after a removal: in place on a native tree's cells, else
// through the nodes' attributes.
void clean_tree(nb::handle tree, const Removal &r, PerilMap &journal);
void clean_node(nb::handle tree, nb::handle quad, const Removal &r, PerilMap &journal,
                int level = 0);

// ---- persistence.cpp ------------------------------------------------------------

nb::object field_reduce(nb::handle self);
void field_restore(nb::handle self, nb::handle state_obj);
nb::object field_unpickle(nb::handle type, nb::handle checksum, nb::handle state);

// ---- construction.cpp -----------------------------------------------------------

void construct(Self self, nb::handle rgjs, nb::handle center_point, nb::handle size,
               nb::handle properties, nb::handle extra_info, nb::handle minimum_cell_size,
               nb::handle maximum_cell_size, nb::handle risk_epsilon,
               nb::handle conservative_tol, nb::handle conservative);

// ---- repr.cpp -------------------------------------------------------------------

nb::str field_repr(nb::handle self);

} // namespace vorn::field
