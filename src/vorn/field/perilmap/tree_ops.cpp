// vorn.field.perilmap: the field's quadtree: building and enabling it,
// merging the tree of added geometries into it, repairing it when
// geometries are removed.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "native/arrays.hpp"
#include "native/errors.hpp"
#include "native/quadtree.hpp"

#include "state.hpp"

namespace vorn::field {

// ---- quadtree ---------------------------------------------------------------------

namespace {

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

} // namespace

void build_quadtree(Self self) {
    PerilMap &f = *self.p;
    if (f.rgjs.is_none())
        not_set("rgjs");
    nb::object tree = new_tree(self.h, {f.minimum_cell_size, f.maximum_cell_size,
                                        f.risk_epsilon, f.conservative_tol, f.conservative});
    f.quadtree = std::move(tree);
}

// _build_quadtree as other methods' steps call it: a Python subclass's
// override when there is one, else directly.
void own_build_quadtree(Self self) {
    if (!overridden(self.h, "_build_quadtree"))
        return build_quadtree(self);
    Delegation d(*self.p);
    self.h.attr("_build_quadtree")();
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

namespace {

const char *const kQuadrants[4] = {"tl", "tr", "bl", "br"};

// Node attributes through Python, so that any tree object with the
// documented node interface can be edited (read straight from the record
// of a native node).
nb::object node_child(nb::handle node, int slot) {
    if (node.is_none())
        return nb::none();
    if (vorn::QuadNode *q = vorn::exact_node(node))
        return vorn::child_object(q->ref(), slot);
    return nb::object(node[kQuadrants[slot]]);
}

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
    if (vorn::QuadNode *q = vorn::exact_node(quad)) {
        // a native node is read in place; only a node that changes is
        // rewritten (and saved for the undo)
        const vorn::NodeList l = vorn::node_list(q->ref());
        bool same = true;
        for (std::size_t j = 0; j < l.n && same; ++j)
            same = to(l.idx[j]) == l.idx[j];
        if (l.n == 0)
            return;
        if (same) {
            for (int slot = 0; slot < 4; ++slot) {
                // held: the walk may run Python code
                nb::object child = vorn::child_object(q->ref(), slot);
                map_indexes(child, to, journal, level + 1);
            }
            return;
        }
    }
    std::vector<std::int64_t> idx = node_indexes(quad);
    if (idx.empty())
        return;
    bool changed = false;
    for (std::int64_t &i : idx) {
        const std::int64_t j = to(i);
        changed |= j != i;
        i = j;
    }
    // a node whose indexes stay as they are is left alone
    if (changed) {
        if (journal)
            journal_node(*journal, quad);
        nb::setattr(quad, "rgj_idx", int_array(idx));
    }
    for (int slot = 0; slot < 4; ++slot)
        map_indexes(node_child(quad, slot), to, journal, level + 1);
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
    for (int slot = 0; slot < 4; ++slot) {
        nb::object nq = node_child(add, slot), rq = node_child(into, slot);
        if (rq.is_none())
            tree.attr("replace_branch")(into, kQuadrants[slot], nq);
        else
            merge_node(tree, rq, nq, journal, level + 1);
    }
}

} // namespace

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

// Repair of the tree when geometries are removed.

namespace {

void renumber(nb::handle quad, const Removal &r, PerilMap &journal, int level = 0) {
    map_indexes(
        quad, [&r](std::int64_t i) { return r.shift[wrap_index(i, r.shift.size())]; }, &journal,
        level);
}

} // namespace

void clean_node(nb::handle tree, nb::handle quad, const Removal &r, PerilMap &journal,
                int level) {
    check_level(level);
    if (quad.is_none())
        return;
    if (vorn::QuadNode *q = vorn::exact_node(quad)) {
        const vorn::NodeList l = vorn::node_list(q->ref());
        bool none_deleted = true;
        for (std::size_t j = 0; j < l.n && none_deleted; ++j)
            none_deleted = !r.deleted[wrap_index(l.idx[j], r.deleted.size())];
        if (none_deleted) {
            renumber(quad, r, journal, level);
            return;
        }
    }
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
        for (int slot = 0; slot < 4; ++slot)
            clean_node(tree, node_child(quad, slot), r, journal, level + 1);
}

} // namespace vorn::field
