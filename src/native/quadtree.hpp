// The native quadtree over a field. Its cells live in a flat arena (see
// core/quadarena.hpp); Python sees each cell through a QuadNode view, made
// when first asked for and the same object while it is alive. The
// extension module vorn.field.quadtree binds them; the field uses the
// locator and the tree operations directly.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/quadarena.hpp"
#include "core/quadcell.hpp"
#include "native/errors.hpp"

namespace vorn {

// Nodes are at most this deep (the root is at depth 0).
constexpr long kNodeDepthLimit = 64;

using core::Reach;

// Geometries with at least this many segments get a reach in each cell.
constexpr std::size_t kReachMinSegments = 64;

// What a cell holds beyond its record, once Python has given or asked for
// it: its lists as arrays shared with Python, children that are not cells of
// the same arena, its neighbour slots.
struct NodeExtra {
    nb::object rgj_idx, rgj_risks; // when the record's outside_lists is set
    const std::int64_t *idx = nullptr; // rgj_idx's data
    nb::object kid[4];                 // where the record's slot is kOutsideChild
    nb::object neighbors[8];           // unset: None
};

// The cells of one tree (or of nodes made one by one from Python), a
// Python object of its own that the tree and every view hold.
class VORN_API NodeArena {
public:
    core::Arena cells;
    std::vector<NodeExtra> extras;
    // The view of each cell that has one. While a tree is rooted here the
    // table holds them, so that a cell is the same object for as long as
    // its tree lives; else it borrows them (a view leaves the table when it
    // is freed).
    std::unordered_map<std::uint32_t, PyObject *> views;
    bool holds_views = false;
    PyObject *self = nullptr; // this arena's Python object (borrowed)
    // trees rooted here: the cells of such an arena never move to another
    std::size_t trees = 0;
    // saved copies of records (kept to undo an edit) that still point into
    // the list pools: the pools are compacted only when there are none
    std::size_t saved_records = 0;
    // whether lists or children were ever given from Python; until then
    // every cell lists a subset of what its parent lists (so does a build,
    // and so do the tree's own edits)
    bool python_lists = false;

    void add_tree();
    void drop_tree();
    void hold_views(bool hold);

    NodeExtra &extra(std::uint32_t i);
    NodeExtra *extra_if(std::uint32_t i) {
        const std::uint32_t e = cells.nodes[i].extra;
        return e == core::kNoExtra ? nullptr : &extras[e];
    }
    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// A cell: its arena and index. Invalid once its arena has moved its cells
// to another (which only happens to arenas no tree is rooted in).
struct NodeRef {
    NodeArena *arena = nullptr;
    std::uint32_t index = 0;

    explicit operator bool() const { return arena && index < arena->cells.nodes.size(); }
    core::ArenaNode &rec() const { return arena->cells.nodes[index]; }
    bool operator==(const NodeRef &o) const { return arena == o.arena && index == o.index; }
};

// The geometry indexes a cell lists, read in place.
struct NodeList {
    const std::int64_t *idx = nullptr;
    std::size_t n = 0;
};
VORN_API NodeList node_list(const NodeRef &r);
// The cell's risk bounds (from the pools or its rgj_risks array): a copy.
VORN_API std::vector<double> node_risks(const NodeRef &r);
// The cell in child slot q (falsy when the slot is empty).
VORN_API NodeRef child_ref(const NodeRef &r, int q);
// The Python object in child slot q (None when empty).
VORN_API nb::object child_object(const NodeRef &r, int q);

// Gives a cell new lists in the pools (arrays it shared with Python are let
// go, as when new ones are assigned).
VORN_API void set_cell_lists(const NodeRef &r, const std::int64_t *idx, const double *risks,
                             std::size_t n);
// Empties a cell's child and neighbour slots.
VORN_API void clear_cell_slots(const NodeRef &r);

// The Python view of a cell.
class VORN_API QuadNode {
public:
    nb::object owner; // the NodeArena's object
    std::uint32_t index = 0;

    QuadNode() = default;
    ~QuadNode();
    QuadNode(const QuadNode &) = delete;
    QuadNode &operator=(const QuadNode &) = delete;

    NodeArena &arena() const;
    NodeRef ref() const { return {&arena(), index}; }
    core::ArenaNode &rec() const { return arena().cells.nodes[index]; }
    int traverse(visitproc visit, void *arg) const;

    // Validated setters; queries follow them at once.
    void set_rgj_idx(nb::handle value);
    void set_rgj_risks(nb::handle value);
    // rgj_idx and rgj_risks: from now on arrays shared with Python, so that
    // an edit made in place shows through.
    nb::object idx_array();
    nb::object risk_array();
    // The lists copied into the arena (no array is shared any more).
    void set_lists(const std::vector<std::int64_t> &indexes, const std::vector<double> &risks);
    void set_child(int slot, nb::handle value);
    nb::object neighbor(int slot) const;
    void set_neighbor(int slot, nb::handle value);
};

class VORN_API QuadTree {
public:
    nb::object field; // the field the tree was built over
    nb::object root;  // QuadNode or None
    // The set of leaf nodes; None until Python asks for it (then the leaves
    // at or below the root) or gives one.
    nb::object leaves;
    bool conservative = false;
    double min_sector_size = 0.0;
    double max_sector_size = 0.0;
    double risk_epsilon = 0.0;
    double conservative_tol = 0.0;
    core::Cell extent{0.0, 0.0, 0.0};

    QuadTree();
    ~QuadTree();
    QuadTree(const QuadTree &) = delete;
    QuadTree &operator=(const QuadTree &) = delete;
    int traverse(visitproc visit, void *arg) const;
    void clear();
    void set_root(nb::handle node);
    NodeRef root_ref() const;
    // The leaves set, made now when there is none.
    nb::object leaves_set();
};

// Python type objects, set when vorn.field.quadtree is imported.
VORN_API void register_quadtree_types(nb::handle node_type, nb::handle tree_type,
                                      nb::handle arena_type);

// The node behind `obj`, or nullptr when it is not a QuadNode.
VORN_API QuadNode *node_ptr(nb::handle obj);
// The node behind `obj` when its type is exactly the native QuadNode (whose
// methods are all the native ones); else nullptr.
VORN_API QuadNode *exact_node(nb::handle obj);
// The tree behind `obj` when it is exactly the native QuadTree (not a
// Python subclass, which may answer queries its own way); else nullptr.
VORN_API QuadTree *native_tree(nb::handle obj);

// A new leaf node for a cell, alone in an arena of its own.
VORN_API nb::object new_node(const core::Cell &cell, long depth);
// Constructs the view `n` (the C++ part of the Python object `self`) of a
// new leaf cell, alone in an arena of its own.
VORN_API void init_node(nb::handle self, QuadNode *n, const core::Cell &cell, long depth);
// The view of a cell: its live view, or a new one.
VORN_API nb::object view_of(const NodeRef &r);

struct TreeOptions {
    nb::object minimum_length_limit; // number, None or Ellipsis
    nb::object maximum_length_limit; // number or None (no limit)
    nb::object size;                 // None: the field's size
    double risk_epsilon = 0.01;
    double conservative_tol = 0.05;
    bool conservative = false;
    bool build = true;
};

// Builds the tree over `field` into `tree` (see QuadTree's docstring).
VORN_API void build_quadtree(QuadTree &tree, nb::handle field, const TreeOptions &opt);

// Where a point falls: the deepest node holding it at most max_depth levels
// below the root (max_depth < 0: no limit), and the node that answers for
// it, the deepest node of that chain listing a geometry (the root when none
// does). The chain from the root is appended to `chain` when not null.
struct Located {
    NodeRef deepest;
    NodeRef selected;
};
VORN_API Located locate(const NodeRef &root, double x, double y, long max_depth,
                        std::vector<NodeRef> *chain);

// Points grouped by the node that answers for them: the deepest node of each
// point's chain that lists a geometry (the root when none does). Groups come
// in order of first appearance; `order` holds the point indexes group by
// group, ascending within a group.
// Large buffers that the code fills itself: not set to zero first (their
// memory is first touched where they are filled, by the threads that fill
// them).
template <typename T> struct UninitAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U> UninitAllocator(const UninitAllocator<U> &) {}
    template <typename U> void construct(U *p) { ::new ((void *) p) U; }
    template <typename U, typename... A> void construct(U *p, A &&...a) {
        ::new ((void *) p) U(std::forward<A>(a)...);
    }
};

struct PointGroups {
    std::vector<NodeRef> nodes;
    std::vector<std::size_t> start;  // group g is order[start[g] .. start[g + 1])
    std::vector<std::size_t, UninitAllocator<std::size_t>> order;
};
VORN_API PointGroups group_points(const NodeRef &root, const double *pts, std::size_t n,
                                  long max_depth);
// As group_points for many points, the walk split in blocks over threads
// (see run_blocks). `release`: the walk reads a copy of the cells with the
// GIL released. `any_order`: the groups may come in any order (they come in
// the order of their cells, sorted over threads). False, and `out`
// untouched, when the tree has a child held outside its arena (group_points
// follows those).
VORN_API bool group_points_blocks(const NodeRef &root, const double *pts, std::size_t n,
                                  long max_depth, bool release, bool any_order,
                                  PointGroups &out);
// The same for groups already known per point (group_of[i] < groups).
VORN_API void order_groups(PointGroups &out, const std::vector<std::size_t> &group_of);

// All leaves at or below `node`, as views.
VORN_API void collect_leaves(const NodeRef &node, nb::handle out_set);

} // namespace vorn
