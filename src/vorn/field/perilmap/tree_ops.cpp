// vorn.field.perilmap: the field's quadtree: building and enabling it,
// merging the tree of added geometries into it, repairing it when
// geometries are removed.
#include <nanobind/nanobind.h>

#include <algorithm>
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

// Maps the indexes through `to` in place; whether any changed.
template <typename To> bool map_in_place(std::vector<std::int64_t> &idx, const To &to) {
    bool changed = false;
    for (std::int64_t &i : idx) {
        const std::int64_t j = to(i);
        changed |= j != i;
        i = j;
    }
    return changed;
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
    // a node whose indexes stay as they are is left alone
    if (map_in_place(idx, to)) {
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

// ---- the same edits made in place on the cells of a native tree ----

// The child in slot q of a native tree's cell: a cell to edit in place, or
// else (in `obj`) a Python subclass's node, edited through its attributes.
// Both empty: no child.
vorn::NodeRef cell_child(const vorn::NodeRef &r, int q, nb::object &obj) {
    obj = nb::object();
    const std::int32_t k = r.rec().kid[q];
    if (k >= 0)
        return {r.arena, (std::uint32_t) k};
    if (k == vorn::core::kOutsideChild) {
        nb::object c = r.arena->extras[r.rec().extra].kid[q];
        if (vorn::QuadNode *n = vorn::exact_node(c))
            return n->ref();
        obj = std::move(c);
    }
    return {};
}

// A cell's reach with every geometry index mapped by `to` (a negative
// result drops the geometry's reach).
template <typename To> std::vector<vorn::Reach> mapped_reach(const vorn::NodeRef &r, const To &to) {
    std::vector<vorn::Reach> out;
    if (const std::vector<vorn::Reach> *rs = r.arena->cells.reach_at(r.index))
        for (const vorn::Reach &x : *rs) {
            const std::int64_t g = to((std::int64_t) x.geom);
            if (g < 0)
                continue;
            out.push_back(x);
            out.back().geom = (std::size_t) g;
        }
    return out;
}

// Whether a subtree's cells are all in its arena, with their lists in the
// pools (a fresh build's are).
bool plain_subtree(const vorn::NodeRef &r, int level = 0) {
    check_level(level);
    const vorn::core::ArenaNode &n = r.rec();
    if (n.outside_lists)
        return false;
    for (std::int32_t k : n.kid) {
        if (k == vorn::core::kOutsideChild)
            return false;
        if (k >= 0 && !plain_subtree({r.arena, (std::uint32_t) k}, level + 1))
            return false;
    }
    return true;
}

// Lets a tree's arena drop the list space no node uses, when no saved cell
// record (of any edit, of any field) refers to it.
void maybe_compact(vorn::NodeArena &a) {
    if (a.saved_records == 0)
        a.cells.compact();
}

void merge_cell(vorn::QuadTree &t, nb::handle tree, const vorn::NodeRef &into,
                const vorn::NodeRef &add, PerilMap &f, int level) {
    check_level(level);
    if (!add || add.rec().n == 0)
        return;
    if (into.rec().outside_lists) {
        merge_node(tree, vorn::view_of(into), vorn::view_of(add), f, level);
        return;
    }
    journal_cell(f, into);
    const vorn::core::ArenaNode a = add.rec();
    {
        vorn::core::ArenaNode &n = into.rec();
        if (a.zone == 0)
            n.zone = 0;
        if (a.max_range > n.max_range)
            n.max_range = a.max_range;
    }
    const vorn::NodeList li = vorn::node_list(into), la = vorn::node_list(add);
    std::vector<std::int64_t> idx(li.idx, li.idx + li.n);
    idx.insert(idx.end(), la.idx, la.idx + la.n);
    std::vector<double> risks = vorn::node_risks(into), more = vorn::node_risks(add);
    risks.insert(risks.end(), more.begin(), more.end());
    auto same = [](std::int64_t g) { return g; };
    std::vector<vorn::Reach> reach = mapped_reach(into, same), added = mapped_reach(add, same);
    for (vorn::Reach &r : added)
        reach.push_back(std::move(r));
    vorn::set_cell_lists(into, idx.data(), risks.data(), idx.size());
    into.arena->cells.set_reach(into.index, std::move(reach));
    if (into.rec().leaf && !a.leaf) {
        if (!t.leaves.is_none())
            t.leaves.attr("remove")(vorn::view_of(into));
        vorn::clear_cell_slots(into);
        into.rec().leaf = false;
    }
    for (int q = 0; q < 4; ++q) {
        const vorn::NodeRef nq = vorn::child_ref(add, q);
        nb::object robj;
        const vorn::NodeRef rq = cell_child(into, q, robj);
        if (rq) {
            merge_cell(t, tree, rq, nq, f, level + 1);
        } else if (robj.is_valid()) {
            merge_node(tree, robj, nq ? vorn::view_of(nq) : nb::none(), f, level + 1);
        } else if (nq && nq.arena != into.arena && plain_subtree(nq)) {
            // an empty slot takes a copy of the new branch; the leaves set
            // is asked for anew, as merging an earlier slot through Python
            // may have made it
            const bool materialized = !t.leaves.is_none();
            const std::uint32_t k = into.arena->cells.copy_subtree(nq.arena->cells, nq.index, 0);
            into.rec().kid[q] = (std::int32_t) k;
            if (into.rec().leaf) {
                into.rec().leaf = false;
                if (materialized)
                    t.leaves.attr("discard")(vorn::view_of(into));
            }
            if (materialized)
                vorn::collect_leaves({into.arena, k}, t.leaves);
        } else if (nq) {
            tree.attr("replace_branch")(vorn::view_of(into), kQuadrants[q], vorn::view_of(nq));
        }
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
    vorn::QuadTree *native = vorn::native_tree(tree);
    vorn::QuadNode *native_root = native ? vorn::exact_node(native->root) : nullptr;
    vorn::QuadNode *merge_root = vorn::exact_node(root);
    const bool in_place = native_root && merge_root && plain_subtree(merge_root->ref());
    if (in_place) {
        // the fresh merge tree's cells are renumbered where they are
        vorn::NodeArena &m = merge_root->arena();
        for (std::int64_t &g : m.cells.idx)
            g += n0;
        for (auto &kv : m.cells.reach)
            for (vorn::Reach &r : kv.second)
                r.geom += (std::size_t) n0;
    } else {
        map_indexes(root, [n0](std::int64_t i) { return i + n0; }, nullptr);
    }

    // the tree is merged right after the append, before a subclass's frame
    // methods run; the flag is cleared when the edit commits
    journal_tree(f, tree);
    nb::object native_root_obj = native ? native->root : nb::none();
    nb::object result = append_geometries(self, geoms, reload, [&] {
        if (field_len(f) != n0 + (std::int64_t) geoms.size())
            raise(PyExc_RuntimeError,
                  "the field's geometry list changed while it was being edited");
        if (in_place && native->root.is(native_root_obj) && merge_root->ref()) {
            maybe_compact(native_root->arena());
            merge_cell(*native, tree, native_root->ref(), merge_root->ref(), f, 0);
        } else {
            merge_node(tree, nb::getattr(tree, "root"), root, f);
        }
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

namespace {

void renumber_cell(nb::handle tree, const vorn::NodeRef &c, const Removal &r, PerilMap &f,
                   int level) {
    check_level(level);
    if (c.rec().outside_lists)
        return renumber(vorn::view_of(c), r, f, level);
    const vorn::NodeList l = vorn::node_list(c);
    if (l.n == 0)
        return;
    if (!c.arena->python_lists) {
        // the cells below list what this one does, or less: when that is
        // all below the first index removed, nothing here or below changes
        const std::int64_t top = *std::max_element(l.idx, l.idx + l.n);
        if (top >= 0 && top < r.first)
            return;
    }
    auto to = [&r](std::int64_t i) { return r.shift[wrap_index(i, r.shift.size())]; };
    std::vector<std::int64_t> idx(l.idx, l.idx + l.n);
    if (map_in_place(idx, to)) {
        journal_cell(f, c);
        std::vector<vorn::Reach> reach = mapped_reach(c, to);
        const std::vector<double> risks = vorn::node_risks(c);
        vorn::set_cell_lists(c, idx.data(), risks.data(), idx.size());
        c.arena->cells.set_reach(c.index, std::move(reach));
    }
    for (int q = 0; q < 4; ++q) {
        nb::object obj;
        if (const vorn::NodeRef k = cell_child(c, q, obj))
            renumber_cell(tree, k, r, f, level + 1);
        else if (obj.is_valid())
            renumber(obj, r, f, level + 1);
    }
}

void clean_cell(vorn::QuadTree &t, nb::handle tree, const vorn::NodeRef &c, const Removal &r,
                PerilMap &f, int level) {
    check_level(level);
    if (c.rec().outside_lists)
        return clean_node(tree, vorn::view_of(c), r, f, level);
    const vorn::NodeList l = vorn::node_list(c);
    std::vector<char> keep(l.n);
    bool all = true;
    for (std::size_t j = 0; j < l.n; ++j) {
        keep[j] = !r.deleted[wrap_index(l.idx[j], r.deleted.size())];
        all &= keep[j] != 0;
    }
    if (all)
        return renumber_cell(tree, c, r, f, level);
    const std::vector<double> risks = vorn::node_risks(c);
    std::vector<std::int64_t> kept;
    std::vector<double> kept_risks;
    for (std::size_t j = 0; j < l.n; ++j)
        if (keep[j]) {
            kept.push_back(r.shift[wrap_index(l.idx[j], r.shift.size())]);
            kept_risks.push_back(risks[j]);
        }
    journal_cell(f, c);
    std::vector<vorn::Reach> reach = mapped_reach(c, [&r](std::int64_t g) {
        const std::size_t i = wrap_index(g, r.deleted.size());
        return r.deleted[i] ? std::int64_t(-1) : r.shift[i];
    });
    vorn::set_cell_lists(c, kept.data(), kept_risks.data(), kept.size());
    c.arena->cells.set_reach(c.index, std::move(reach));
    double top = 0.0;
    for (double v : kept_risks)
        top = v > top ? v : top;
    c.rec().max_range = top;
    c.rec().zone = std::isinf(top) ? 0 : 1;
    if (!c.rec().leaf && kept.empty() && c.rec().cell.side <= t.max_sector_size) {
        const bool materialized = !t.leaves.is_none();
        if (materialized) {
            nb::object below = nb::steal(PySet_New(nullptr));
            if (!below.is_valid())
                throw nb::python_error();
            vorn::collect_leaves(c, below);
            t.leaves.attr("difference_update")(below);
        }
        vorn::clear_cell_slots(c);
        c.rec().leaf = true;
        if (materialized && PySet_Add(t.leaves.ptr(), vorn::view_of(c).ptr()) < 0)
            throw nb::python_error();
        return;
    }
    if (c.rec().leaf)
        return;
    for (int q = 0; q < 4; ++q) {
        nb::object obj;
        if (const vorn::NodeRef k = cell_child(c, q, obj))
            clean_cell(t, tree, k, r, f, level + 1);
        else if (obj.is_valid())
            clean_node(tree, obj, r, f, level + 1);
    }
}

} // namespace

void clean_tree(nb::handle tree, const Removal &r, PerilMap &f) {
    vorn::QuadTree *t = vorn::native_tree(tree);
    vorn::QuadNode *root = t ? vorn::exact_node(t->root) : nullptr;
    if (!root || (!t->leaves.is_none() && !PySet_Check(t->leaves.ptr())))
        return clean_node(tree, nb::getattr(tree, "root"), r, f);
    maybe_compact(root->arena());
    clean_cell(*t, tree, root->ref(), r, f, 0);
}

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
