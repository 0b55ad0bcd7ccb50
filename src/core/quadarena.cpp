/*
 * Keeps a quadtree's node records in one vector and their geometry lists and risk bounds in shared
 * pools that only grow until compacted. set_lists appends a node's new lists, and the entries its
 * old pooled lists held become stale until compact rewrites the pools. Reach entries live in a map
 * keyed by node index, and each node's has_reach flag lets most lookups skip the map. copy_subtree
 * and copy_node rebuild nodes from another arena with shifted geometry indexes, while absorb moves
 * a whole arena in and rebases its child, list and reach indexes by offsets.
 */
#include "core/quadarena.hpp"

#include <stdexcept>

namespace vorn::core {

namespace {
void check_room(std::size_t used, std::size_t more) {
    // Nodes, child slots and list offsets are stored as 32-bit values, so every count must fit
    // below 2^32.
    if (used + more > 0xffffffffu)
        throw std::length_error("a quadtree may list at most 2**32 - 1 geometries in all");
}
} // namespace

std::uint32_t Arena::add(const Cell &cell, int depth) {
    check_room(nodes.size(), 1);
    ArenaNode n;
    n.cell = cell;
    n.depth = (std::int16_t) depth;
    n.list = (std::uint32_t) idx.size();
    nodes.push_back(n);
    return (std::uint32_t) (nodes.size() - 1);
}

void Arena::set_lists(std::uint32_t i, const std::int64_t *indexes, const double *risks,
                      std::size_t n) {
    check_room(idx.size(), n);
    ArenaNode &node = nodes[i];
    // Lists held outside the pools took no pool entries, so replacing them leaves nothing stale.
    if (!node.outside_lists)
        stale += node.n;
    node.list = (std::uint32_t) idx.size();
    node.n = (std::uint32_t) n;
    node.outside_lists = false;
    idx.insert(idx.end(), indexes, indexes + n);
    risk.insert(risk.end(), risks, risks + n);
    drop_reach(i);
}

const std::vector<Reach> *Arena::reach_at(std::uint32_t i) const {
    // The flag spares nodes without reach a hash lookup.
    if (!nodes[i].has_reach)
        return nullptr;
    auto it = reach.find(i);
    return it == reach.end() ? nullptr : &it->second;
}

const Reach *Arena::reach_of(std::uint32_t i, std::size_t geom) const {
    if (const std::vector<Reach> *rs = reach_at(i))
        for (const Reach &r : *rs)
            if (r.geom == geom)
                return &r;
    return nullptr;
}

void Arena::set_reach(std::uint32_t i, std::vector<Reach> &&r) {
    // An empty reach is stored as none, clearing the flag and the map entry.
    if (r.empty())
        return drop_reach(i);
    reach[i] = std::move(r);
    nodes[i].has_reach = true;
}

void Arena::drop_reach(std::uint32_t i) {
    if (nodes[i].has_reach) {
        reach.erase(i);
        nodes[i].has_reach = false;
    }
}

std::uint32_t Arena::copy_subtree(const Arena &from, std::uint32_t root, std::int64_t shift) {
    const std::uint32_t at = copy_node(from, root, shift);
    // Taken by value: the same arena may be passed as `from`, and the pushes made by copy_node
    // could reallocate its nodes.
    const ArenaNode src = from.nodes[root];
    for (int q = 0; q < 4; ++q)
        if (src.kid[q] >= 0) {
            const std::uint32_t k = copy_subtree(from, (std::uint32_t) src.kid[q], shift);
            // Indexed again after the recursive call, since its pushes may have moved the vector.
            nodes[at].kid[q] = (std::int32_t) k;
        }
    return at;
}

std::uint32_t Arena::copy_node(const Arena &from, std::uint32_t root, std::int64_t shift) {
    const ArenaNode src = from.nodes[root];
    const std::uint32_t at = add(src.cell, src.depth);
    {
        ArenaNode &n = nodes[at];
        n.max_range = src.max_range;
        n.zone = src.zone;
        n.leaf = src.leaf;
    }
    std::vector<std::int64_t> shifted(from.indexes(src), from.indexes(src) + src.n);
    for (std::int64_t &g : shifted)
        g += shift;
    set_lists(at, shifted.data(), from.risks(src), src.n);
    if (const std::vector<Reach> *rs = from.reach_at(root)) {
        std::vector<Reach> copy = *rs;
        for (Reach &r : copy)
            r.geom = (std::size_t) ((std::int64_t) r.geom + shift);
        set_reach(at, std::move(copy));
    }
    return at;
}

std::uint32_t Arena::absorb(Arena &&from) {
    check_room(nodes.size(), from.nodes.size());
    check_room(idx.size(), from.idx.size());
    const std::uint32_t off = (std::uint32_t) nodes.size();
    const std::uint32_t list_off = (std::uint32_t) idx.size();
    // Each record is rebased on a copy; with 10 nodes here, child 2 of `from` becomes node 12.
    for (ArenaNode n : from.nodes) {
        for (std::int32_t &k : n.kid)
            if (k >= 0)
                k += (std::int32_t) off;
        n.list += list_off;
        nodes.push_back(n);
    }
    idx.insert(idx.end(), from.idx.begin(), from.idx.end());
    risk.insert(risk.end(), from.risk.begin(), from.risk.end());
    for (auto &kv : from.reach)
        reach[kv.first + off] = std::move(kv.second);
    stale += from.stale;
    from.nodes.clear();
    from.idx.clear();
    from.risk.clear();
    from.reach.clear();
    from.stale = 0;
    return off;
}

void Arena::compact() {
    // With 100 entries, 40 stale returns early (80 < 100), while 50 stale compacts.
    if (stale == 0 || stale * 2 < idx.size())
        return;
    std::vector<std::int64_t> new_idx;
    std::vector<double> new_risk;
    new_idx.reserve(idx.size() - stale);
    new_risk.reserve(idx.size() - stale);
    for (ArenaNode &n : nodes) {
        // Such a node has no pool entries to carry over; its list offset is simply set to the new
        // pool's current end.
        if (n.outside_lists) {
            n.list = (std::uint32_t) new_idx.size();
            continue;
        }
        const std::uint32_t at = (std::uint32_t) new_idx.size();
        new_idx.insert(new_idx.end(), idx.begin() + n.list, idx.begin() + n.list + n.n);
        new_risk.insert(new_risk.end(), risk.begin() + n.list, risk.begin() + n.list + n.n);
        n.list = at;
    }
    idx.swap(new_idx);
    risk.swap(new_risk);
    stale = 0;
}

} // namespace vorn::core
