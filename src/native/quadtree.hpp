// The native quadtree over a field: node and tree records, building, and
// point location. The extension module vorn.field.quadtree binds them; the
// field uses the locator directly.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "core/quadcell.hpp"
#include "native/errors.hpp"

namespace vorn {

// Nodes are at most this deep (the root is at depth 0).
constexpr long kNodeDepthLimit = 64;

// The segments of a long geometry that can come within reach of a node's
// cell, found by the build: a query measures only those for points in the
// cell, and every segment for a point whose answer from them is beyond
// `limit` (then a farther segment might be the nearest one).
struct Reach {
    std::size_t geom = 0;         // the geometry's index
    std::uint64_t version = 0;    // its version at the build
    std::size_t count = 0;        // its number of segments then
    // the segment tables and the metric the build measured: the reach is
    // used only while they are the same (the metric is compared by value,
    // as it may be edited in place)
    const double *p = nullptr, *v = nullptr;
    double metric[3] = {0.0, 0.0, 0.0}; // a, h, d of the symmetric metric
    double limit = 0.0;
    std::vector<std::uint32_t> runs; // [begin, end) pairs of segment indexes, ascending
};

// Geometries with at least this many segments get a reach in each cell.
constexpr std::size_t kReachMinSegments = 64;

class VORN_API QuadNode {
public:
    // What locating a point reads comes first, in two cache lines.
    core::Cell cell{0.0, 0.0, 0.0};
    long depth = 0;
    bool leaf = true;
    const std::int64_t *idx = nullptr; // the listed indexes (see rgj_idx)
    std::size_t n_idx = 0;
    // the child records behind `children`, for fast descent
    QuadNode *kids[4] = {nullptr, nullptr, nullptr, nullptr};
    nb::object children[4]; // write them through set_child only
    // scratch of group_points: the group of this node in the current call
    std::uint64_t stamp = 0;
    std::size_t group = 0;

    // One-dimensional int64 array of geometry indexes, and the float64 array
    // of their risk bounds. A build keeps them in the vectors below and makes
    // the arrays on the first access from Python (idx_array, risk_array),
    // which from then on hold the lists (an edit in place shows through).
    nb::object rgj_idx;
    nb::object rgj_risks;
    std::vector<std::int64_t> idx_store;
    std::vector<double> risk_store;
    double boundary_max_range = 0.0;
    long boundary_zone = 1;
    nb::object neighbors[8];
    // for long geometries it lists; emptied whenever rgj_idx is set
    std::vector<Reach> reach;

    QuadNode();
    int traverse(visitproc visit, void *arg) const;
    void clear();

    // Validated setters; idx above follows rgj_idx.
    void set_rgj_idx(nb::handle value);
    void set_rgj_risks(nb::handle value);
    // The lists as a build makes them (no arrays yet).
    void set_lists(std::vector<std::int64_t> &&indexes, std::vector<double> &&risks);
    // rgj_idx and rgj_risks, made from the stores on first use.
    nb::object idx_array();
    nb::object risk_array();
    void set_child(int slot, nb::handle value);

    const Reach *reach_of(std::size_t geom) const {
        for (const Reach &r : reach)
            if (r.geom == geom)
                return &r;
        return nullptr;
    }
};

class VORN_API QuadTree {
public:
    nb::object field; // the field the tree was built over
    nb::object root;  // QuadNode
    nb::object leaves; // set of leaf nodes
    bool conservative = false;
    double min_sector_size = 0.0;
    double max_sector_size = 0.0;
    double risk_epsilon = 0.0;
    double conservative_tol = 0.0;
    core::Cell extent{0.0, 0.0, 0.0};

    QuadTree();
    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// Python type objects, set when vorn.field.quadtree is imported.
VORN_API void register_quadtree_types(nb::handle node_type, nb::handle tree_type);

// The node behind `obj`, or nullptr when it is not a QuadNode.
VORN_API QuadNode *node_ptr(nb::handle obj);
// The node behind `obj` when its type is exactly the native QuadNode (whose
// methods are all the native ones); else nullptr.
VORN_API QuadNode *exact_node(nb::handle obj);
// The tree behind `obj` when it is exactly the native QuadTree (not a
// Python subclass, which may answer queries its own way); else nullptr.
VORN_API QuadTree *native_tree(nb::handle obj);

// A new leaf node for a cell, with empty index and risk arrays.
VORN_API nb::object new_node(const core::Cell &cell, long depth);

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
    QuadNode *deepest;
    PyObject *deepest_obj;
    QuadNode *selected;
    PyObject *selected_obj;
};
VORN_API Located locate(nb::handle root, double x, double y, long max_depth,
                        std::vector<PyObject *> *chain);

// Points grouped by the node that answers for them: the deepest node of each
// point's chain that lists a geometry (the root when none does). Groups come
// in order of first appearance; `order` holds the point indexes group by
// group, ascending within a group.
struct PointGroups {
    std::vector<PyObject *> nodes;   // borrowed: the tree keeps them alive
    std::vector<std::size_t> start;  // group g is order[start[g] .. start[g + 1])
    std::vector<std::size_t> order;
};
VORN_API PointGroups group_points(const QuadTree &tree, const double *pts, std::size_t n,
                                  long max_depth);

// All leaves at or below `node`.
VORN_API void collect_leaves(nb::handle node, nb::handle out_set);

} // namespace vorn
