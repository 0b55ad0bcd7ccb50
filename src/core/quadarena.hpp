// The cells of a quadtree in flat storage: node records with child
// indexes, and the lists of geometry indexes with their risk bounds in
// shared pools. No Python here: the binding layer adds views and the
// references that leave the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/quadcell.hpp"

namespace vorn::core {

// The segments of a long geometry that can come within reach of a cell,
// found by the build: a query measures only those for points in the cell,
// and every segment for a point whose answer from them is beyond `limit`
// (then a farther segment might be the nearest one).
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

// A child slot: an index into the same arena, empty, or a node held outside
// the arena (by the binding layer).
constexpr std::int32_t kNoChild = -1, kOutsideChild = -2;
constexpr std::uint32_t kNoExtra = 0xffffffffu;

struct ArenaNode {
    // what locating a point reads comes first, in the first 48 bytes
    Cell cell{0.0, 0.0, 0.0};
    std::int32_t kid[4] = {kNoChild, kNoChild, kNoChild, kNoChild};
    std::uint32_t n = 0; // the node's entries are [list, list + n) of the pools
    std::int16_t depth = 0;
    bool leaf : 1;
    // the lists are held outside the pools (arrays shared with Python); n
    // still counts them
    bool outside_lists : 1;
    bool has_reach : 1;
    std::uint32_t list = 0;
    std::uint32_t extra = kNoExtra; // the binding layer's record of the node
    double max_range = 0.0;
    std::int64_t zone = 1;

    ArenaNode() : leaf(true), outside_lists(false), has_reach(false) {}
};

class Arena {
public:
    std::vector<ArenaNode> nodes;
    std::vector<std::int64_t> idx; // the pools of the lists
    std::vector<double> risk;
    std::unordered_map<std::uint32_t, std::vector<Reach>> reach; // per node with reach
    std::size_t stale = 0; // pool entries no node refers to any more

    std::uint32_t add(const Cell &cell, int depth);
    // Gives node i the lists (appended to the pools: a saved copy of the
    // old record still finds its lists there). Drops its reach.
    void set_lists(std::uint32_t i, const std::int64_t *indexes, const double *risks,
                   std::size_t n);
    const std::int64_t *indexes(const ArenaNode &node) const { return idx.data() + node.list; }
    const double *risks(const ArenaNode &node) const { return risk.data() + node.list; }

    const Reach *reach_of(std::uint32_t i, std::size_t geom) const;
    const std::vector<Reach> *reach_at(std::uint32_t i) const;
    void set_reach(std::uint32_t i, std::vector<Reach> &&r);
    void drop_reach(std::uint32_t i);

    // Copies the subtree of `from` at `root` (its children in that arena
    // only) into this arena, with every geometry index plus `shift`;
    // returns the copy's root. Nodes and lists come in the order of a
    // depth-first walk (a node, then its children's subtrees in order), the
    // order in which a build makes them.
    std::uint32_t copy_subtree(const Arena &from, std::uint32_t root, std::int64_t shift);
    // Copies node `i` of `from` (record, lists, reach; no children) into
    // this arena, with every geometry index plus `shift`; returns the copy.
    std::uint32_t copy_node(const Arena &from, std::uint32_t i, std::int64_t shift);
    // Moves every node of `from` to the end of this arena (child indexes,
    // lists and reach follow); returns the offset of the moved nodes.
    // `from` is left empty.
    std::uint32_t absorb(Arena &&from);
    // Rewrites the pools without stale entries once they are at least half
    // of them. Records saved before do not survive it: call it only with no
    // saved records outstanding.
    void compact();
};

} // namespace vorn::core
