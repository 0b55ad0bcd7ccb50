// vorn.field.quadtree: QuadTree and QuadNode. Building and point location
// live in the shared native library; this module binds them.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <set>
#include <vector>

#include "native/arrays.hpp"
#include "native/bind.hpp"
#include "native/geometry.hpp"
#include "native/pickle.hpp"
#include "native/quadtree.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::QuadNode;
using vorn::QuadTree;
using vorn::raise;

namespace {

#define NDF64 "numpy.typing.NDArray[numpy.float64]"

const char *const kTreeDoc =
    R"(QuadTree(field, minimum_length_limit=..., maximum_length_limit=inf,
         risk_epsilon=0.01, conservative_tol=0.05, conservative=False,
         build_tree=True, size=None)

A quadtree over a field's geometries. The root is the square centred on the
field's center_point with side max(size) (the field's size when size is
None). A cell lists every geometry whose risk can reach risk_epsilon in it,
with an upper bound of that risk in rgj_risks (inf where the geometry passes
through the cell); the root lists every geometry, so points outside the
tree's extent are answered exactly. A cell splits while it lists a geometry
and its children would not be smaller than minimum_length_limit (Ellipsis or
None: the side divided by 64), and always while its side exceeds
maximum_length_limit. Listing uses the exact smallest distance from each
geometry to each cell, so no geometry that matters is ever missed. Cells
smaller than 1024 units in the last place of the extent's largest coordinate
would not be computed exactly enough: limits that would reach them raise
ValueError.

Parameters
----------
field : vorn.field.perilmap.PerilMap
    The field whose geometries the tree indexes.
minimum_length_limit : float, Ellipsis or None, optional
    The smallest cell side: a cell listing a geometry splits while its
    children would not be smaller. Ellipsis (the default) or None lets the
    tree choose it from the root side (side / 64); cells deeper than that
    are only reached through a larger max_depth of the queries.
maximum_length_limit : float or None, optional
    Cells larger than this always split; inf (the default) or None: no
    limit.
risk_epsilon : float, optional
    The smallest risk that matters: a geometry is listed in a cell when its
    risk can reach risk_epsilon there. The tree's answers differ from the
    direct ones by at most this much. Default 0.01.
conservative_tol : float, optional
    The error bound of the cheaper listing test used when not
    conservative. Default 0.05.
conservative : bool, optional
    Build with a guaranteed lower bound of each geometry's distance to each
    cell. Default False.
build_tree : bool, optional
    Build the cells now. Default True.
size : array_like or float or None, optional
    The root side is max(size); None (the default) takes the field's size
    (or its bbox extent).

Notes
-----
Queries take max_depth, the number of levels below the root they may
descend: a smaller depth is faster and coarser, a larger one more precise.
)";

const char *const kTreeInitDoc = R"(Build the tree over a field (again, on an existing object).

Parameters
----------
field : vorn.field.perilmap.PerilMap
    The field whose geometries the tree indexes.
minimum_length_limit : float, Ellipsis or None, optional
    The smallest cell side; Ellipsis (default) or None: the tree chooses it
    (root side / 64).
maximum_length_limit : float or None, optional
    Cells larger than this always split; inf (default) or None: no limit.
risk_epsilon : float, optional
    A geometry is listed in a cell when its risk can reach this there.
    Default 0.01.
conservative_tol : float, optional
    Error bound of the cheaper test used when not conservative. Default
    0.05.
conservative : bool, optional
    Use a guaranteed lower bound of the distances. Default False.
build_tree : bool, optional
    Build the cells now. Default True.
size : array_like or float or None, optional
    Root side max(size); None (default): the field's size.

Raises
------
ValueError
    Limits or sizes that are not usable (not finite, negative, or so small
    that the cells could not be computed exactly enough).
TypeError
    Arguments that are not numbers, or a field that is not a field.
)";

// One-line summaries of the tree: the root cell, how deep the nodes go, how
// many leaves, how many geometries the root lists. Never raises.
std::string tree_repr(nb::handle self) {
    // A repr can run on an instance whose __init__ never ran or failed (init_tree destroys the
    // QuadTree before rethrowing), so the storage is read only when nanobind reports the instance
    // ready.
    if (!nb::inst_ready(self))
        return "QuadTree(not initialised)";
    QuadTree &t = *nb::inst_ptr<QuadTree>(self);
    // A root of None and an object that node_ptr does not recognise as a QuadNode both end here
    // with "no root".
    QuadNode *root_view = t.root.is_none() ? nullptr : vorn::node_ptr(t.root);
    if (!root_view)
        return "QuadTree(no root)";
    const vorn::NodeRef root = root_view->ref();
    // levels below the root, each node visited once (children may be edited)
    std::size_t depth = 0, leaf_count = 0;
    // The walk is breadth-first, one level at a time. Nodes are keyed by arena and index, so a
    // node reached through two parents (children can be reassigned from Python) is counted once,
    // and a child slot that points back up cannot loop forever.
    std::vector<vorn::NodeRef> level{root}, next;
    std::set<std::pair<vorn::NodeArena *, std::uint32_t>> seen{{root.arena, root.index}};
    // The level bound caps the walk at kNodeDepthLimit levels even if the child links keep
    // producing unseen nodes.
    while (!level.empty() && depth <= (std::size_t) vorn::kNodeDepthLimit) {
        next.clear();
        for (const vorn::NodeRef &n : level) {
            // Leaves are counted by each node's leaf flag, not by whether its child slots are
            // empty.
            leaf_count += n.rec().leaf;
            for (int q = 0; q < 4; ++q) {
                const vorn::NodeRef k = vorn::child_ref(n, q);
                if (k && seen.insert({k.arena, k.index}).second)
                    next.push_back(k);
            }
        }
        // depth stays at the last level that had nodes. A root with four childless children gives
        // depth 1: the first pass fills next with 4 nodes and sets depth=1, and the second pass
        // finds no children and breaks.
        if (next.empty())
            break;
        ++depth;
        level.swap(next);
    }
    for (const vorn::NodeRef &n : next)
        leaf_count += n.rec().leaf;
    // A leaves set's size wins over the walk's count; None falls back to the walk; any other
    // object gives -1, which is printed as "leaves=?".
    const Py_ssize_t leaves = t.leaves.is_none()             ? (Py_ssize_t) leaf_count
                              : PySet_Check(t.leaves.ptr()) ? PySet_GET_SIZE(t.leaves.ptr())
                                                            : -1;
    char buf[256];
    std::snprintf(buf, sizeof buf, "center=(%s, %s), side=%s, depth=%zu, ",
                  vorn::repr_number(t.extent.cx).c_str(), vorn::repr_number(t.extent.cy).c_str(),
                  vorn::repr_number(t.extent.side).c_str(), depth);
    std::string out = std::string("QuadTree(") + buf;
    // repr_count picks the singular or plural word, and root.rec().n is how many geometries the
    // root lists.
    out += leaves < 0 ? std::string("leaves=?") : vorn::repr_count((std::size_t) leaves, "leaf", "leaves");
    return out + ", " + vorn::repr_count(root.rec().n, "geometry", "geometries") + ")";
}

// Uses the same readiness guard as tree_repr, then formats only the cell, depth, leaf flag and
// list length from the node's record.
std::string node_repr(nb::handle self) {
    if (!nb::inst_ready(self))
        return "QuadNode(not initialised)";
    const vorn::core::ArenaNode &n = nb::inst_ptr<QuadNode>(self)->rec();
    return "QuadNode(center=(" + vorn::repr_number(n.cell.cx) + ", " +
           vorn::repr_number(n.cell.cy) + "), size=" + vorn::repr_number(n.cell.side) +
           ", depth=" + std::to_string(n.depth) + (n.leaf ? ", leaf, " : ", ") +
           vorn::repr_count(n.n, "geometry", "geometries") + ")";
}

// slot indexes of children and neighbours
nb::dict child_slots() {
    // Slot order tl, tr, bl, br must match child_slot, children_of and set_child; this dict is
    // published as QuadNode.chdToIdx.
    nb::dict d;
    d["tl"] = 0;
    d["tr"] = 1;
    d["bl"] = 2;
    d["br"] = 3;
    return d;
}

// Slot order t, r, b, l, tl, tr, bl, br must match neighbors_of and set_neighbor; this dict is
// published as QuadNode.nghToIdx.
nb::dict neighbor_slots() {
    nb::dict d;
    const char *names[8] = {"t", "r", "b", "l", "tl", "tr", "bl", "br"};
    for (int i = 0; i < 8; ++i)
        d[names[i]] = i;
    return d;
}

// A new list is built on each call, so mutating the returned list never changes the node; only the
// children setter or replace_branch does.
nb::list children_of(const QuadNode &n) {
    nb::list out;
    for (int q = 0; q < 4; ++q)
        out.append(vorn::child_object(n.ref(), q));
    return out;
}

// Also a fresh list, so edits to it do not reach the node's neighbour slots.
nb::list neighbors_of(const QuadNode &n) {
    nb::list out;
    for (int q = 0; q < 8; ++q)
        out.append(n.neighbor(q));
    return out;
}

// Checks a list of N slots (QuadNode or None) and hands each to `store`.
template <std::size_t N, typename Store>
void store_slots(nb::handle value, const char *what, Store store) {
    // The iterable is materialised first so its length can be checked, and every item is
    // type-checked before the first store. A bad value therefore changes no slot. For example,
    // three children raise "children must have 4 slots, got 3".
    std::vector<nb::object> items;
    for (nb::handle h : value)
        items.push_back(nb::borrow(h));
    if (items.size() != N)
        raise(PyExc_ValueError, "%s must have %zu slots, got %zu", what, N, items.size());
    for (const nb::object &item : items)
        if (!item.is_none() && !vorn::node_ptr(item))
            raise(PyExc_TypeError, "%s must hold QuadNode objects or None, got %s", what,
                  vorn::type_name_of(item).c_str());
    for (std::size_t i = 0; i < N; ++i)
        store(i, items[i]);
}

// Turns an argument into a QuadNode reference, or raises TypeError naming the argument (what) and
// the type actually given.
QuadNode &node_ref(nb::handle obj, const char *what) {
    QuadNode *n = vorn::node_ptr(obj);
    if (!n)
        raise(PyExc_TypeError, "%s must be a QuadNode, got %s", what,
              vorn::type_name_of(obj).c_str());
    return *n;
}

// Only str keys equal to one of the four slot names are accepted. Ints and other strings raise
// KeyError carrying the key's repr.
int child_slot(nb::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        const char *names[4] = {"tl", "tr", "bl", "br"};
        for (int i = 0; i < 4; ++i)
            if (PyUnicode_CompareWithASCIIString(key.ptr(), names[i]) == 0)
                return i;
    }
    throw nb::key_error(nb::repr(key).c_str());
}

// None becomes -1, which locate receives as "no limit". Negative values raise, and larger ones are
// clamped: max_depth=10**6 becomes kNodeDepthLimit.
long depth_limit(nb::handle max_depth) {
    if (max_depth.is_none())
        return -1;
    const long long d = vorn::to_index(max_depth, "max_depth");
    if (d < 0)
        raise(PyExc_ValueError, "max_depth must be >= 0, got %lld", d);
    return d > vorn::kNodeDepthLimit ? vorn::kNodeDepthLimit : (long) d;
}

// ---- GC slots -------------------------------------------------------------------

template <typename T> int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    // Heap-type instances must visit their type object. An unready instance owns nothing yet, so
    // only the type is visited.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

// Clearing an unready instance is skipped because its C++ object was never constructed; the slot
// always reports success.
template <typename T> int tp_clear(PyObject *self) {
    if (nb::inst_ready(self))
        nb::inst_ptr<T>(self)->clear();
    return 0;
}

// A view holds only its arena, whose clear breaks every cycle through it.
PyType_Slot node_slots[] = {
    {Py_tp_traverse, (void *) tp_traverse<QuadNode>},
    {0, nullptr},
};

// The arena takes part in the collector's traversal and clearing; per the comment above, its clear
// is what breaks cycles that run through node views.
PyType_Slot arena_slots[] = {
    {Py_tp_traverse, (void *) tp_traverse<vorn::NodeArena>},
    {Py_tp_clear, (void *) tp_clear<vorn::NodeArena>},
    {0, nullptr},
};

// The tree holds Python objects (field, root, leaves), so it is traversed and cleared like the
// arena.
PyType_Slot tree_slots[] = {
    {Py_tp_traverse, (void *) tp_traverse<QuadTree>},
    {Py_tp_clear, (void *) tp_clear<QuadTree>},
    {0, nullptr},
};

// ---- tree calls -------------------------------------------------------------------

QuadTree &tree_ref(QuadTree &t) {
    // Every query goes through this check, so a tree without a root raises TypeError instead of
    // descending from a missing node.
    if (t.root.is_none())
        raise(PyExc_TypeError, "this QuadTree has no root");
    return t;
}

// The points are converted and max_depth is checked once, before the loop. The chain vector is
// reused and cleared for each point. locate appends every node it visits, root first, and view_of
// turns each into a QuadNode object. Because tree_ref runs inside the loop, an empty points array
// returns [] even on a tree with no root.
nb::list find_quads_chain(QuadTree &t, nb::handle points, nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const long depth = depth_limit(max_depth);
    nb::list out;
    std::vector<vorn::NodeRef> chain;
    for (std::size_t i = 0; i < pts.shape[0]; ++i) {
        chain.clear();
        vorn::locate(tree_ref(t).root_ref(), pts.data[2 * i], pts.data[2 * i + 1], depth, &chain);
        nb::list c;
        for (const vorn::NodeRef &node : chain)
            c.append(vorn::view_of(node));
        out.append(c);
    }
    return out;
}

// Same per-point walk as find_quads_chain, but with no chain vector; only the deepest node reached
// within max_depth is kept.
nb::list find_quad(QuadTree &t, nb::handle points, nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const long depth = depth_limit(max_depth);
    nb::list out;
    for (std::size_t i = 0; i < pts.shape[0]; ++i)
        out.append(vorn::view_of(vorn::locate(tree_ref(t).root_ref(), pts.data[2 * i],
                                              pts.data[2 * i + 1], depth, nullptr)
                                     .deepest));
    return out;
}

// Uses no tree state, only the subtree under node. A fresh set is created (a failed PySet_New
// raises the pending Python error), and collect_leaves adds the leaves it finds below node.
nb::object search_leaves(nb::handle node) {
    QuadNode &n = node_ref(node, "node");
    nb::object out = nb::steal(PySet_New(nullptr));
    if (!out.is_valid())
        throw nb::python_error();
    vorn::collect_leaves(n.ref(), out);
    return out;
}

// The leaves set is checked before the flag is set, so a tree whose leaves is not a set leaves the
// node unmarked. Adding a node already in the set changes nothing. The node's children are not
// touched.
void mark_leaf(QuadTree &t, nb::handle node) {
    QuadNode &n = node_ref(node, "node");
    nb::object leaves = t.leaves_set();
    if (!PySet_Check(leaves.ptr()))
        raise(PyExc_TypeError, "the tree's leaves are not a set");
    n.rec().leaf = true;
    if (PySet_Add(leaves.ptr(), node.ptr()) < 0)
        throw nb::python_error();
}

// All argument checks run before anything changes: parent, key, the new node's depth (a parent of
// depth 2 needs a new_node of depth 3), then the leaves type. The old subtree's leaves then leave
// the set, the slot is replaced, and the new subtree's leaves join it.
void replace_branch(QuadTree &t, nb::handle node, nb::handle key, nb::handle new_node) {
    QuadNode &parent = node_ref(node, "node");
    const int slot = child_slot(key);
    if (!new_node.is_none() &&
        node_ref(new_node, "new_node").rec().depth != parent.rec().depth + 1)
        raise(PyExc_ValueError, "new_node must be one level below node (depth %ld, not %ld)",
              (long) parent.rec().depth + 1, (long) node_ref(new_node, "new_node").rec().depth);
    nb::object leaves = t.leaves_set();
    if (!PySet_Check(leaves.ptr()))
        raise(PyExc_TypeError, "the tree's leaves are not a set");
    nb::object old = vorn::child_object(parent.ref(), slot);
    // The old subtree's leaves are collected while it is still reachable through old, before
    // set_child drops it from the slot.
    if (!old.is_none())
        leaves.attr("difference_update")(search_leaves(old));
    parent.set_child(slot, new_node);
    // When new_node is None, the slot is only emptied: the parent's leaf flag and its presence in
    // leaves stay as they were.
    if (!new_node.is_none()) {
        // A parent that gains a child stops being a leaf, so both its flag and its entry in the
        // set are cleared before the new leaves are added.
        if (parent.rec().leaf) {
            parent.rec().leaf = false;
            leaves.attr("discard")(node);
        }
        leaves.attr("update")(search_leaves(new_node));
    }
}

// Limits and size stay as Python objects so build_quadtree can interpret Ellipsis, None and arrays
// itself. The numeric and boolean options are converted first, so bad values raise before any
// QuadTree exists.
void init_tree(nb::pointer_and_handle<QuadTree> self, nb::handle field, nb::handle min_limit,
               nb::handle max_limit, nb::handle risk_epsilon, nb::handle conservative_tol,
               nb::handle conservative, nb::handle build_tree, nb::handle size) {
    vorn::TreeOptions opt;
    opt.minimum_length_limit = nb::borrow(min_limit);
    opt.maximum_length_limit = nb::borrow(max_limit);
    opt.size = nb::borrow(size);
    opt.risk_epsilon = vorn::to_double(risk_epsilon);
    opt.conservative_tol = vorn::to_double(conservative_tol);
    opt.conservative = vorn::truth(conservative);
    opt.build = vorn::truth(build_tree);
    // The QuadTree is constructed in place in nanobind's instance storage. If the build throws, it
    // is destroyed again so no half-built tree remains in that storage.
    new (self.p) QuadTree();
    try {
        vorn::build_quadtree(*self.p, field, opt);
    } catch (...) {
        self.p->~QuadTree();
        throw;
    }
}

// ---- persistence ------------------------------------------------------------------

const vorn::Layout &node_layout() {
    // The field order is the order of node_reduce's state tuple and of node_restore's indexes, and
    // fields.size() is the exact tuple length that state_of requires. checksums[0] is written by
    // __reduce__ and compared by check_checksum on load.
    static const vorn::Layout layout{{"center_x", "center_y", "size", "depth", "rgj_idx",
                                      "rgj_risks", "boundary_max_range", "boundary_zone",
                                      "leaf", "children", "neighbors"},
                                     {0x51a0d01, 0x51a0d01, 0x51a0d01}};
    return layout;
}

// Gives the order of tree_reduce's state tuple and of tree_restore's indexes s[0] to s[10].
const vorn::Layout &tree_layout() {
    static const vorn::Layout layout{{"field", "root", "leaves", "conservative",
                                      "min_sector_size", "max_sector_size", "risk_epsilon",
                                      "conservative_tol", "center_x", "center_y", "side"},
                                     {0x51a7e01, 0x51a7e01, 0x51a7e01}};
    return layout;
}

// Rejects NaN and both infinities after the same conversion that to_double applies to other
// numbers.
double finite_number(nb::handle v, const char *what) {
    const double x = vorn::to_double(v);
    if (!std::isfinite(x))
        raise(PyExc_ValueError, "%s must be finite", what);
    return x;
}

// The state must pass check_setstate_arg and then hold exactly n items. A node state of 10 items
// fails with "the state holds 10 elements, 11 are needed".
nb::tuple state_of(nb::handle state, std::size_t n) {
    vorn::check_setstate_arg(state);
    nb::tuple s = nb::borrow<nb::tuple>(state);
    if (s.size() != n)
        raise(PyExc_ValueError, "the state holds %zu elements, %zu are needed", s.size(), n);
    return s;
}

// Every piece of the state is converted and checked before the node changes, so a failing state
// leaves the node as it was.
void node_restore(nb::handle self, nb::handle state) {
    QuadNode &n = node_ref(self, "self");
    nb::tuple s = state_of(state, node_layout().fields.size());
    const double cx = finite_number(s[0], "center_x"), cy = finite_number(s[1], "center_y");
    const double side = finite_number(s[2], "size");
    const long long depth = vorn::to_index(s[3], "depth");
    // Size and depth are range-checked, but max_range is read without a finiteness test, since
    // boundary_max_range may be inf.
    if (side < 0.0 || depth < 0 || depth > vorn::kNodeDepthLimit)
        raise(PyExc_ValueError, "a node needs size >= 0 and depth in [0, %ld]",
              vorn::kNodeDepthLimit);
    const double range = vorn::to_double(s[6]);
    const long zone = (long) vorn::to_index(s[7], "boundary_zone");
    const bool leaf = vorn::truth(s[8]);
    // every child and neighbour is checked (against the new depth) before
    // anything changes
    std::vector<nb::object> kids, near;
    // Each child must be None, or a node other than self whose depth is exactly one more than the
    // restored depth. Restoring depth 3 therefore needs children of depth 4. kids holds strong
    // references, so clearing the old slots later cannot free them.
    store_slots<4>(s[9], "children", [&](std::size_t, nb::handle c) {
        QuadNode *k = c.is_none() ? nullptr : vorn::node_ptr(c);
        if (k && (k == &n || k->rec().depth != depth + 1))
            raise(PyExc_ValueError, "a child of a node of depth %lld must have depth %lld",
                  depth, depth + 1);
        kids.push_back(nb::borrow(c));
    });
    // Neighbours are checked only for count and type; their depths and cells are not compared.
    store_slots<8>(s[10], "neighbors", [&](std::size_t, nb::handle c) { near.push_back(nb::borrow(c)); });
    // the arrays are checked on a scratch node first
    nb::object probe_obj = vorn::new_node({0.0, 0.0, 0.0}, 0);
    QuadNode &probe = *vorn::node_ptr(probe_obj);
    probe.set_rgj_idx(s[4]);
    probe.set_rgj_risks(s[5]);
    const vorn::NodeList probe_list = vorn::node_list(probe.ref());
    const std::vector<std::int64_t> idx(probe_list.idx, probe_list.idx + probe_list.n);
    const std::vector<double> risks = vorn::node_risks(probe.ref());
    // children of the old depth go first: the new depth may not fit them
    for (int q = 0; q < 4; ++q)
        n.set_child(q, nb::none());
    n.rec().cell = {cx, cy, side};
    n.rec().depth = (std::int16_t) depth;
    // Equal lengths are stored as paired lists. Otherwise each array is copied over separately
    // from the probe, as given.
    if (idx.size() == risks.size()) {
        n.set_lists(idx, risks);
    } else { // lists that do not pair up are kept as given
        n.set_rgj_idx(probe.idx_array());
        n.set_rgj_risks(probe.risk_array());
    }
    n.rec().max_range = range;
    n.rec().zone = zone;
    n.rec().leaf = leaf;
    for (int q = 0; q < 4; ++q)
        n.set_child(q, kids[q]);
    for (int q = 0; q < 8; ++q)
        n.set_neighbor(q, near[q]);
}

// The reduce tuple follows pickle's protocol: _restore_QuadNode(type, checksum, None) makes an
// empty node, then __setstate__ receives state. Because the object exists before its children and
// neighbours are set, references that loop back to it can be resolved by pickle's memo.
nb::object node_reduce(nb::handle self) {
    QuadNode &n = node_ref(self, "self");
    // a copy: making the objects below may run a collection, whose finalizers
    // may add cells to the store and move its records
    const vorn::core::ArenaNode r = n.rec();
    // the lists are copied (a node whose lists were never asked for keeps
    // them in the arena)
    nb::object idx, risks;
    // Lists that already live as arrays outside the arena are returned as they are. Otherwise they
    // are copied out of the arena into new int64 and float64 arrays.
    if (r.outside_lists) {
        idx = n.idx_array();
        risks = n.risk_array();
    } else {
        // read before any array is made (the pools may move meanwhile)
        const vorn::NodeList l = vorn::node_list(n.ref());
        const std::vector<std::int64_t> iv(l.idx, l.idx + l.n);
        const std::vector<double> rv = vorn::node_risks(n.ref());
        vorn::OutI64 a = vorn::new_i64({iv.size()});
        std::copy(iv.begin(), iv.end(), a.data);
        idx = std::move(a.obj);
        risks = vorn::f64_array(rv.data(), {rv.size()});
    }
    // The tuple order must follow node_layout; the depth and zone are widened to long so that
    // Python ints are produced.
    nb::object state = nb::make_tuple(r.cell.cx, r.cell.cy, r.cell.side, (long) r.depth, idx,
                                      risks, r.max_range, (long) r.zone, nb::bool_(r.leaf),
                                      children_of(n), neighbors_of(n));
    nb::object fn = nb::module_::import_("vorn.field.quadtree").attr("_restore_QuadNode");
    return nb::make_tuple(fn, nb::make_tuple(nb::borrow(self.type()), node_layout().checksums[0],
                                             nb::none()),
                          state);
}

// The checksum, the state argument and the requested type are checked first. The node is then set
// up as an empty cell at the origin with side 0 and depth 0, and marked ready before node_restore,
// which needs a ready instance to fill it.
nb::object node_unpickle(nb::handle type, nb::handle checksum, nb::handle state) {
    vorn::check_checksum(checksum, node_layout());
    vorn::check_state_arg(state);
    vorn::check_new_type(type, typeid(QuadNode));
    nb::object obj = nb::inst_alloc(type);
    vorn::init_node(obj, nb::inst_ptr<QuadNode>(obj), {0.0, 0.0, 0.0}, 0);
    nb::inst_mark_ready(obj);
    if (!state.is_none())
        node_restore(obj, state);
    return obj;
}

// All elements are checked before any field is assigned, so a rejected state leaves the tree
// unchanged. root must be a QuadNode or None, and leaves a set holding only QuadNodes.
void tree_restore(nb::handle self, nb::handle state) {
    QuadTree &t = nb::cast<QuadTree &>(self);
    nb::tuple s = state_of(state, tree_layout().fields.size());
    nb::object root = s[1], leaves = s[2];
    if (!root.is_none())
        node_ref(root, "root");
    if (!PySet_Check(leaves.ptr()))
        raise(PyExc_TypeError, "leaves must be a set, got %s", vorn::type_name_of(leaves).c_str());
    for (nb::handle leaf : leaves)
        node_ref(leaf, "a leaf");
    const bool conservative = vorn::truth(s[3]);
    // The limits, risk_epsilon and conservative_tol are converted but not range-checked; the
    // maximum limit may be inf. Only the extent must be finite.
    const double lo = vorn::to_double(s[4]), hi = vorn::to_double(s[5]);
    const double eps = vorn::to_double(s[6]), tol = vorn::to_double(s[7]);
    const double cx = finite_number(s[8], "center_x"), cy = finite_number(s[9], "center_y");
    const double side = finite_number(s[10], "side");
    if (side < 0.0)
        raise(PyExc_ValueError, "side must be >= 0");
    // The field is stored as given, with no type check.
    t.field = s[0];
    t.set_root(root);
    t.leaves = leaves;
    t.conservative = conservative;
    t.min_sector_size = lo;
    t.max_sector_size = hi;
    t.risk_epsilon = eps;
    t.conservative_tol = tol;
    t.extent = {cx, cy, side};
}

// The tuple order must follow tree_layout. Reconstruction works as for nodes: _restore_QuadTree
// builds an empty instance and __setstate__ fills it.
nb::object tree_reduce(nb::handle self) {
    QuadTree &t = nb::cast<QuadTree &>(self);
    nb::object state = nb::make_tuple(t.field, t.root, t.leaves_set(), nb::bool_(t.conservative),
                                      t.min_sector_size, t.max_sector_size, t.risk_epsilon,
                                      t.conservative_tol, t.extent.cx, t.extent.cy, t.extent.side);
    nb::object fn = nb::module_::import_("vorn.field.quadtree").attr("_restore_QuadTree");
    return nb::make_tuple(fn, nb::make_tuple(nb::borrow(self.type()), tree_layout().checksums[0],
                                             nb::none()),
                          state);
}

// Unlike node_unpickle, this path does not call check_new_type; the instance comes from
// new_instance, and a state of None returns it unfilled.
nb::object tree_unpickle(nb::handle type, nb::handle checksum, nb::handle state) {
    vorn::check_checksum(checksum, tree_layout());
    vorn::check_state_arg(state);
    nb::object obj = vorn::new_instance<QuadTree>(type);
    if (!state.is_none())
        tree_restore(obj, state);
    return obj;
}

} // namespace

NB_MODULE(quadtree, m) {
    VORN_ATTACH();
    m.doc() = R"(QuadTree and QuadNode: the spatial index of a field.

Classes
-------
QuadTree
    Square cells over a field, each listing the geometries whose risk can
    reach risk_epsilon in it.
QuadNode
    One cell of a QuadTree.
)";
    // numpy is imported when the module loads, so a missing numpy fails the import rather than the
    // first call that makes an array.
    nb::module_::import_("numpy");

    // the cells behind a tree's nodes (never made from Python)
    auto arena = nb::class_<vorn::NodeArena>(m, "_NodeArena", nb::type_slots(arena_slots),
                                             "The cells behind a quadtree's nodes.");
    // Nodes accept weak references; cycle collection goes through node_slots, whose traversal
    // visits only the node's arena.
    auto node = nb::class_<QuadNode>(m, "QuadNode", nb::type_slots(node_slots),
                                     nb::is_weak_referenceable(),
                                     "One square cell of a QuadTree.");
    // The check !(size >= 0.0) also catches NaN, which fails every comparison; isfinite then rules
    // out inf. The depth must be between 0 and kNodeDepthLimit.
    node.def(
        "__init__",
        [](nb::pointer_and_handle<QuadNode> self, nb::handle center, double size, long depth) {
            vorn::F64 c = vorn::to_point(center, "center");
            if (!(size >= 0.0) || !std::isfinite(size))
                raise(PyExc_ValueError, "size must be a finite number >= 0");
            if (depth < 0 || depth > vorn::kNodeDepthLimit)
                raise(PyExc_ValueError, "depth must be in [0, %ld]", vorn::kNodeDepthLimit);
            vorn::init_node(self.h, self.p, {c.data[0], c.data[1], size}, depth);
        },
        "center"_a.none(), "size"_a, "depth"_a.none() = 0,
        nb::sig("def __init__(self, center: numpy.typing.ArrayLike, size: float, depth: int = 0) "
                "-> None"),
        R"(A leaf cell with no geometries listed.

Parameters
----------
center : array_like
    The centre of the cell, one finite (x, y) pair.
size : float
    The side of the cell, finite and >= 0.
depth : int, optional
    Levels below the root, 0 to 64. Default 0.

Raises
------
ValueError
    A centre that is not one finite pair, a size that is negative or not
    finite, or a depth out of range.
)");
    // These are class attributes, so the slot numbers are readable from the class without an
    // instance.
    node.attr("chdToIdx") = child_slots();
    node.attr("nghToIdx") = neighbor_slots();
    // Reads and writes go through the node's own array handling; deleting the attribute raises
    // AttributeError instead of removing it.
    vorn::def_property(
        node, "rgj_idx", [](QuadNode &n) -> nb::object { return n.idx_array(); },
        [](QuadNode &n, nb::handle v) { n.set_rgj_idx(v); },
        [](QuadNode &) { raise(PyExc_AttributeError, "rgj_idx cannot be deleted"); },
        "Indexes of the geometries that matter in this cell (and below it).",
        "numpy.typing.NDArray[numpy.int64]");
    vorn::def_property(
        node, "rgj_risks", [](QuadNode &n) -> nb::object { return n.risk_array(); },
        [](QuadNode &n, nb::handle v) { n.set_rgj_risks(v); },
        [](QuadNode &) { raise(PyExc_AttributeError, "rgj_risks cannot be deleted"); },
        "Upper bound of each listed geometry's risk in the cell (inf: it passes through).",
        "numpy.typing.NDArray[numpy.float64]");
    // Written directly into the record. Nothing recomputes it from rgj_risks or keeps the two
    // consistent.
    node.def_prop_rw(
        "boundary_max_range", [](QuadNode &n) { return n.rec().max_range; },
        [](QuadNode &n, double v) { n.rec().max_range = v; },
        "max(rgj_risks), 0.0 when no geometry is listed.");
    // Stored as given; the setter does not check it against boundary_max_range.
    node.def_prop_rw(
        "boundary_zone", [](QuadNode &n) { return (long) n.rec().zone; },
        [](QuadNode &n, long v) { n.rec().zone = v; },
        "0 when a listed geometry passes through the cell (boundary_max_range is "
        "inf), else 1.");
    // Sets only the node's flag. The tree's leaves set is not updated, whereas mark_leaf and
    // replace_branch update both.
    vorn::def_property(
        node, "leaf", [](QuadNode &n) { return n.rec().leaf; },
        [](QuadNode &n, nb::handle v) { n.rec().leaf = vorn::truth(v); },
        [](QuadNode &) { raise(PyExc_AttributeError, "leaf cannot be deleted"); },
        "Whether the node is a leaf of its tree.", "bool");
    node.def_prop_ro("size", [](QuadNode &n) { return n.rec().cell.side; },
                     nb::sig("def size(self, /) -> float"), "Side of the cell.");
    node.def_prop_ro("depth", [](QuadNode &n) { return (long) n.rec().depth; },
                     nb::sig("def depth(self, /) -> int"), "Levels below the root (0 for the root).");
    node.def_prop_ro("center", [](QuadNode &n) { return nb::make_tuple(n.rec().cell.cx, n.rec().cell.cy); },
                     nb::sig("def center(self, /) -> tuple[float, float]"),
                     "Centre (x, y) of the cell.");
    // The setter checks count and type through store_slots, but does not compare depths the way
    // replace_branch and node_restore do. Deleting the attribute empties all four slots.
    vorn::def_property(
        node, "children", [](QuadNode &n) { return children_of(n); },
        [](QuadNode &n, nb::handle v) {
            store_slots<4>(v, "children",
                           [&](std::size_t i, nb::handle c) { n.set_child((int) i, c); });
        },
        [](QuadNode &n) {
            for (int q = 0; q < 4; ++q)
                n.set_child(q, nb::none());
        },
        "The four child slots tl, tr, bl, br (a new list on every read).",
        "list[vorn.field.quadtree.QuadNode | None]");
    // Slots are stored as given; deleting the attribute empties all eight.
    vorn::def_property(
        node, "neighbors", [](QuadNode &n) { return neighbors_of(n); },
        [](QuadNode &n, nb::handle v) {
            store_slots<8>(v, "neighbors",
                           [&](std::size_t i, nb::handle c) { n.set_neighbor((int) i, c); });
        },
        [](QuadNode &n) {
            for (int q = 0; q < 8; ++q)
                n.set_neighbor(q, nb::none());
        },
        "Eight neighbour slots (t, r, b, l, tl, tr, bl, br); the tree does not fill them.",
        "list[vorn.field.quadtree.QuadNode | None]");
    // Subscripting uses the same name-to-slot map as child_slot, so node["tl"] reads slot 0 and
    // any other key raises KeyError.
    node.def("__getitem__",
             [](QuadNode &n, nb::handle key) { return vorn::child_object(n.ref(), child_slot(key)); },
             "key"_a.none(),
             nb::sig("def __getitem__(self, key: str) -> vorn.field.quadtree.QuadNode | None"),
             R"(The child in slot key.

Parameters
----------
key : str
    "tl", "tr", "bl" or "br" (y grows upwards).

Returns
-------
QuadNode or None

Raises
------
KeyError
    Any other key.
)");
    node.def("__repr__", [](nb::handle self) { return nb::str(node_repr(self).c_str()); },
             nb::sig("def __repr__(self) -> str"),
             "Centre, size, depth, whether a leaf, and how many geometries are listed.");

    // Trees accept weak references and use tree_slots for traversal and clearing during cycle
    // collection.
    auto tree = nb::class_<QuadTree>(m, "QuadTree", nb::type_slots(tree_slots),
                                     nb::is_weak_referenceable(), kTreeDoc);
    // Every parameter accepts None at the binding level; init_tree and build_quadtree decide what
    // None means for each of them.
    tree.def("__init__", &init_tree, "field"_a.none(),
             "minimum_length_limit"_a.none() = nb::ellipsis(),
             "maximum_length_limit"_a.none() = nb::float_(INFINITY),
             "risk_epsilon"_a.none() = nb::float_(0.01), "conservative_tol"_a.none() = nb::float_(0.05),
             "conservative"_a.none() = nb::bool_(false), "build_tree"_a.none() = nb::bool_(true),
             "size"_a.none() = nb::none(),
             nb::sig("def __init__(self, field: vorn.field.perilmap.PerilMap, "
                     "minimum_length_limit: float | types.EllipsisType | None = ..., "
                     "maximum_length_limit: float | None = float('inf'), "
                     "risk_epsilon: float = 0.01, conservative_tol: float = 0.05, "
                     "conservative: bool = False, build_tree: bool = True, "
                     "size: numpy.typing.ArrayLike | None = None) -> None"),
             kTreeInitDoc);
    tree.def_prop_ro("root", [](QuadTree &t) { return t.root; },
                     nb::sig("def root(self, /) -> vorn.field.quadtree.QuadNode | None"),
                     "The root cell (None before a build).");
    tree.def_prop_ro("field", [](QuadTree &t) { return t.field; },
                     nb::sig("def field(self, /) -> vorn.field.perilmap.PerilMap"),
                     "The field the tree was built over.");
    // The setter keeps the very set object passed in (a new reference, not a copy), so later edits
    // to that set are seen by the tree.
    vorn::def_property(
        tree, "leaves", [](QuadTree &t) { return t.leaves_set(); },
        [](QuadTree &t, nb::handle v) {
            if (!PySet_Check(v.ptr()))
                raise(PyExc_TypeError, "leaves must be a set, got %s",
                      vorn::type_name_of(v).c_str());
            t.leaves = nb::borrow(v);
        },
        [](QuadTree &) { raise(PyExc_AttributeError, "leaves cannot be deleted"); },
        "The set of leaf nodes.", "set[vorn.field.quadtree.QuadNode]");
    // Stored as a plain truth value; setting it does not rebuild or check anything.
    vorn::def_property(
        tree, "conservative", [](QuadTree &t) { return t.conservative; },
        [](QuadTree &t, nb::handle v) { t.conservative = vorn::truth(v); },
        [](QuadTree &) { raise(PyExc_AttributeError, "conservative cannot be deleted"); },
        "True while the tree is exactly as a fresh build made it; edits clear it.", "bool");
    tree.def_prop_ro("min_sector_size", [](QuadTree &t) { return t.min_sector_size; },
                     nb::sig("def min_sector_size(self, /) -> float"),
                     "The smallest cell side the build used.");
    tree.def_prop_ro("max_sector_size", [](QuadTree &t) { return t.max_sector_size; },
                     nb::sig("def max_sector_size(self, /) -> float"),
                     "Cells larger than this always split (inf: no limit).");
    tree.def_prop_ro("risk_epsilon", [](QuadTree &t) { return t.risk_epsilon; },
                     nb::sig("def risk_epsilon(self, /) -> float"),
                     "The smallest risk that lists a geometry in a cell.");
    tree.def_prop_ro("conservative_tol", [](QuadTree &t) { return t.conservative_tol; },
                     nb::sig("def conservative_tol(self, /) -> float"),
                     "Error bound of the cheaper listing test.");
    // The root is square, so both entries are the side: a side of 10 gives array([10., 10.]).
    tree.def_prop_ro(
        "size",
        [](QuadTree &t) {
            const double s[2] = {t.extent.side, t.extent.side};
            return vorn::f64_array(s, {2});
        },
        nb::sig("def size(self, /) -> " NDF64), "Width and height of the root cell.");
    tree.def_prop_ro("center", [](QuadTree &t) {
        const double c[2] = {t.extent.cx, t.extent.cy};
        return vorn::f64_array(c, {2});
    }, nb::sig("def center(self, /) -> " NDF64), "Centre of the root cell.");
    tree.def("find_quads_chain", &find_quads_chain, "points"_a.none(),
             "max_depth"_a.none() = nb::none(),
             nb::sig("def find_quads_chain(self, points: numpy.typing.ArrayLike, max_depth: "
                     "typing.SupportsIndex | None = None) -> "
                     "list[list[vorn.field.quadtree.QuadNode]]"),
             R"(For each point, the nodes from the root down to the deepest one holding it, at most max_depth levels below the root.

Parameters
----------
points : array_like
    Query points, shape (n, 2), or a single (x, y) pair; finite.
max_depth : int or None, optional
    At most this many levels below the root (a chain holds at most
    max_depth + 1 nodes); None (default): no limit. Smaller is faster and
    coarser.

Returns
-------
list of list of QuadNode
    One chain per point, root first.

Raises
------
ValueError
    points that are not finite (n, 2) numbers, or a negative max_depth.
TypeError
    The tree has no root, or max_depth is not an integer.
)");
    tree.def("find_quad", &find_quad, "points"_a.none(), "max_depth"_a.none() = nb::none(),
             nb::sig("def find_quad(self, points: numpy.typing.ArrayLike, max_depth: "
                     "typing.SupportsIndex | None = None) -> list[vorn.field.quadtree.QuadNode]"),
             R"(For each point, the deepest node holding it (at most max_depth levels down).

Parameters
----------
points : array_like
    Query points, shape (n, 2), or a single (x, y) pair; finite.
max_depth : int or None, optional
    At most this many levels below the root (a chain holds at most
    max_depth + 1 nodes); None (default): no limit. Smaller is faster and
    coarser.

Returns
-------
list of QuadNode
    One node per point.

Raises
------
ValueError
    points that are not finite (n, 2) numbers, or a negative max_depth.
TypeError
    The tree has no root, or max_depth is not an integer.
)");
    // Delegates to search_leaves; the tree itself is not consulted, so a node from any tree works.
    tree.def("search_leaves", [](QuadTree &, nb::handle n) { return search_leaves(n); },
             "node"_a.none(),
             nb::sig("def search_leaves(self, node: vorn.field.quadtree.QuadNode) -> "
                     "set[vorn.field.quadtree.QuadNode]"),
             R"(The set of leaves at or below node.

Parameters
----------
node : QuadNode
    Where to start.

Returns
-------
set of QuadNode

Raises
------
TypeError
    node is not a QuadNode.
)");
    tree.def("mark_leaf", &mark_leaf, "node"_a.none(),
             nb::sig("def mark_leaf(self, node: vorn.field.quadtree.QuadNode) -> None"),
             R"(Make node a leaf and record it in leaves.

Parameters
----------
node : QuadNode
    The node to mark.

Raises
------
TypeError
    node is not a QuadNode, or leaves is not a set.
)");
    tree.def("replace_branch", &replace_branch, "node"_a.none(), "key"_a.none(),
             "new_node"_a.none(),
             nb::sig("def replace_branch(self, node: vorn.field.quadtree.QuadNode, key: str, "
                     "new_node: vorn.field.quadtree.QuadNode | None) -> None"),
             R"(Put new_node (or None) with its subtree in child slot key of node, keeping leaves up to date.

Parameters
----------
node : QuadNode
    The parent.
key : str
    The child slot: "tl", "tr", "bl" or "br".
new_node : QuadNode or None
    The new child, one level below node; None empties the slot.

Raises
------
KeyError
    An unknown key.
ValueError
    new_node is not one level below node.
TypeError
    node or new_node is not a QuadNode, or leaves is not a set.
)");
    tree.def("__repr__", [](nb::handle self) { return nb::str(tree_repr(self).c_str()); },
             nb::sig("def __repr__(self) -> str"),
             "Root cell (centre, side), depth below the root, number of leaves and of "
             "geometries listed at the root; never raises.");

    // These names must match the attributes looked up in node_reduce and tree_reduce, or
    // unpickling could not find its constructor.
    vorn::def_restore(m, "_restore_QuadNode", &vorn::restore_entry<&node_unpickle>);
    vorn::def_restore(m, "_restore_QuadTree", &vorn::restore_entry<&tree_unpickle>);
    // __setstate__ is also bound directly, so it can be called on an existing node or tree with a
    // state tuple.
    node.def("__reduce__", &node_reduce);
    node.def("__setstate__", &node_restore, "state"_a.none());
    tree.def("__reduce__", &tree_reduce);
    tree.def("__setstate__", &tree_restore, "state"_a.none());

    // Runs last, once the three classes and all their methods exist.
    vorn::register_quadtree_types(node, tree, arena);
}
