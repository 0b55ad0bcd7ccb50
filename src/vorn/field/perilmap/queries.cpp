// vorn.field.perilmap: the queries. The engine that consults a field's
// geometries, points grouped by the quadtree cell answering for them, what a
// query reads at its start; risk and squared distances, bounding boxes and
// route estimates.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/distance.hpp"

#include "native/arrays.hpp"
#include "native/errors.hpp"
#include "native/geometry.hpp"
#include "native/quadtree.hpp"

#include "engine.hpp"
#include "state.hpp"

namespace vorn::field {

// ---- queries ----------------------------------------------------------------------

// Index into the geometry list with Python's list rules (negative counts
// from the end); IndexError otherwise.
std::size_t wrap_index(std::int64_t i, std::size_t n) {
    // For n = 5, i = -1 gives 4, while i = 5 or i = -6 raises IndexError.
    const std::int64_t m = (std::int64_t) n;
    if (i < -m || i >= m)
        raise(PyExc_IndexError, "geometry index %lld out of range for a field of %zu",
              (long long) i, n);
    return (std::size_t) (i < 0 ? i + m : i);
}

// Geometry indexes given by the caller (filted_idx): integers only.
std::vector<std::int64_t> index_list(nb::handle seq, const char *what) {
    std::vector<std::int64_t> out;
    // Strings and bytes are refused up front: iterating bytes would yield small integers that
    // would be taken as indexes. Order and duplicates are kept, and an empty iterable gives an
    // empty vector.
    if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()))
        raise(PyExc_TypeError, "%s must be an iterable of geometry indexes", what);
    const std::string entry = std::string("an entry of ") + what;
    for (nb::handle h : seq)
        out.push_back(vorn::to_index(h, entry.c_str()));
    return out;
}

// Rows of pts selected by `rows`, copied into buf.
Pts gather(const Pts &pts, const std::size_t *rows, std::size_t k, std::vector<double> &buf) {
    // The coordinates are interleaved as x,y: rows {3, 0} give buf = x3, y3, x0, y0. The returned
    // Pts points into buf, so it is valid only while buf is neither resized nor destroyed.
    buf.resize(2 * k);
    for (std::size_t i = 0; i < k; ++i) {
        buf[2 * i] = pts.data[2 * rows[i]];
        buf[2 * i + 1] = pts.data[2 * rows[i] + 1];
    }
    return {buf.data(), k, {}};
}

namespace {

// The lookup depth of the quadtree route: None reaches the leaves, as the
// tree's own find_quad and find_quads_chain take it.
long depth_arg(nb::handle max_depth) {
    // None stands for kNodeDepthLimit, a negative value raises ValueError, and anything above the
    // limit is clamped down to the limit.
    if (max_depth.is_none())
        return vorn::kNodeDepthLimit;
    const long long d = vorn::to_index(max_depth, "max_depth");
    if (d < 0)
        raise(PyExc_ValueError, "max_depth must be >= 0, got %lld", d);
    return d > vorn::kNodeDepthLimit ? vorn::kNodeDepthLimit : (long) d;
}

} // namespace

nb::object int_array(const std::vector<std::int64_t> &v) {
    vorn::OutI64 a = vorn::new_i64({v.size()});
    std::copy(v.begin(), v.end(), a.data);
    return a.obj;
}

// The geometry indexes a quadtree node lists.
std::vector<std::int64_t> node_indexes(nb::handle node) {
    // A native node's list is read directly. Any other node is read through its rgj_idx attribute,
    // converted to a contiguous int64 array.
    if (vorn::QuadNode *q = vorn::node_ptr(node)) {
        const vorn::NodeList l = vorn::node_list(q->ref());
        return std::vector<std::int64_t>(l.idx, l.idx + l.n);
    }
    nb::object a = np().attr("ascontiguousarray")(nb::getattr(node, "rgj_idx"),
                                                  "dtype"_a.none() = "int64");
    std::vector<std::int64_t> out;
    for (nb::handle h : a)
        out.push_back(nb::cast<std::int64_t>(h));
    return out;
}

// For a native tree the grouping is computed in C++. For any other tree object, the work goes
// through its find_quads_chain method, and each point is assigned the node chosen from its chain.
Grouping group_by_node(nb::handle qtree, const vorn::F64 &pts, long max_depth,
                       bool any_order, bool read, bool walk_free) {
    Grouping out;
    if (qtree.is_none())
        raise(PyExc_TypeError, "the field has no quadtree");
    if (vorn::QuadTree *tree = vorn::native_tree(qtree)) {
        const vorn::NodeRef root = tree->root_ref();
        const std::size_t n = pts.shape[0];
        // many points: the walk in blocks over threads, and without the GIL
        // on a copy of the cells when that copy is small next to the walk
        // (at most 36 bytes a point; else the walk keeps the GIL, and the
        // tree cannot change meanwhile). The root's arena is held: the
        // groups refer to it.
        nb::object arena = root ? nb::borrow(root.arena->self) : nb::object();
        // Only when the blocked walk is skipped or returns false does the serial group_points
        // produce the groups. The GIL-free flag also needs the cell count to be at most half the
        // point count: for n = 10000, at most 5000 nodes.
        if (!(n >= kLargeCall && root &&
              vorn::group_points_blocks(root, pts.data, n, max_depth,
                                        walk_free && root.arena->cells.nodes.size() <= n / 2,
                                        any_order, out.groups)))
            out.groups = vorn::group_points(root, pts.data, n, max_depth);
        // Every distinct arena among the result nodes gets one reference in keep. The search is
        // linear over the arenas collected so far.
        std::vector<vorn::NodeArena *> arenas;
        for (const vorn::NodeRef &node : out.groups.nodes)
            if (std::find(arenas.begin(), arenas.end(), node.arena) == arenas.end()) {
                arenas.push_back(node.arena);
                out.keep.push_back(nb::borrow(node.arena->self));
            }
        // Node lists are read only on request for a native tree, but always on the chain path
        // below.
        if (read)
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
        // The deepest node in the chain with a non-empty rgj_idx answers, falling back to the
        // chain's first node. For example, [root with 5 indexes, child with none, leaf with none]
        // picks the root.
        for (Py_ssize_t k = (Py_ssize_t) nodes.size() - 1; k >= 0; --k)
            if (nb::len(nb::getattr(nodes[(std::size_t) k], "rgj_idx")) > 0) {
                pick = nodes[(std::size_t) k];
                break;
            }
        // Nodes are keyed by object identity. emplace keeps an existing entry, so only a node seen
        // for the first time gets the next group number and is recorded.
        auto it = index.emplace(pick.ptr(), out.groups.nodes.size()).first;
        if (it->second == out.groups.nodes.size()) {
            vorn::QuadNode *q = vorn::node_ptr(pick);
            out.groups.nodes.push_back(q ? q->ref() : vorn::NodeRef{});
            out.objects.push_back(pick);
            out.keep.push_back(pick);
        }
        group_of.push_back(it->second);
    }
    // The tree must return exactly one chain per point; any other count raises ValueError.
    if (group_of.size() != pts.shape[0])
        raise(PyExc_ValueError, "find_quads_chain returned %zu chains for %zu points",
              group_of.size(), pts.shape[0]);
    vorn::order_groups(out.groups, group_of);
    out.read_lists();
    return out;
}

// `tree_lookup`: the query hands max_depth to the tree's own find_quad or
// find_quads_chain, which take None as "no limit"; it is converted to an
// int here all the same.
QueryStart start_query(const PerilMap &f, nb::handle filted_idx, nb::handle max_depth,
                       bool tree_lookup, bool measured) {
    // A given filted_idx takes precedence, and the quadtree is then left unused. Without one, the
    // quadtree (when the field has one) sets the route.
    QueryStart q;
    if (!filted_idx.is_none()) {
        q.selected = true;
        q.given = index_list(filted_idx, "filted_idx");
    } else if (!f.quadtree.is_none()) {
        q.tree = f.quadtree;
        if (!tree_lookup) {
            // Here the depth is checked and clamped by depth_arg. On the tree_lookup path it stays
            // None unless given, and is then only made an integer, without clamping or a sign
            // check.
            q.depth = depth_arg(max_depth);
        } else if (!max_depth.is_none()) {
            q.depth_arg = nb::steal(PyNumber_Index(max_depth.ptr()));
            if (!q.depth_arg.is_valid())
                throw nb::python_error();
        }
    }
    if (!measured) {
        // Unmeasured queries take the geometry objects and return before the rgjs check, so a
        // missing rgjs does not stop them.
        q.geoms = geometries(f);
        return q;
    }
    if (f.rgjs.is_none())
        not_set("rgjs");
    q.list = f.rgjs;
    q.G = (std::size_t) field_len(f);
    // For a non-native tree route, the list items are read at the start of the query.
    if (q.tree_route() && !vorn::native_tree(q.tree))
        q.start_items = list_items(f.rgjs);
    return q;
}

nb::object eval_points(PerilMap &f, nb::handle points, nb::handle filted_idx,
                       nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    Started started = start_with_route(
        f, pts, [&] { return start_query(f, filted_idx, max_depth, false, true); });
    QueryStart &q = started.q;
    const vorn::Metric metric = vorn::Metric::Inverse;
    vorn::OutF64 out = vorn::new_f64({n});
    if (q.tree_route()) {
        // An empty field gives all-zero risk on the tree route.
        if (q.G == 0) {
            std::fill(out.data, out.data + n, 0.0);
            return out.obj;
        }
        TreeRoute &r = *started.route;
        const vorn::Snapshot snap = q.model(f, metric, &r.consulted);
        Engine engine(snap, metric);
        // Large calls split the groups into blocks. Each block works on its own Engine built with
        // Share from this one and writes only the rows of its group.
        if (large(engine, n, r.consulted)) {
            groups_in_blocks(
                r, pts, true, [&] { return Engine(engine, Engine::Share{}); },
                [&](Engine &e, const std::size_t *rows, std::size_t k, const Pts &sub,
                    const std::vector<std::size_t> &list) {
                    std::vector<double> &vals = block_buffer(k);
                    e.risk(list.data(), list.size(), sub, vals.data());
                    for (std::size_t i = 0; i < k; ++i)
                        out.data[rows[i]] = vals[i];
                });
            return out.obj;
        }
        // The output is prefilled so that any row the group walk does not write reads 0.
        std::fill(out.data, out.data + n, 0.0);
        std::vector<double> vals;
        for_groups(r, pts, engine,
                   [&](const std::size_t *rows, std::size_t k, const Pts &sub,
                       const std::vector<std::size_t> &list) {
                       vals.resize(k);
                       engine.risk(list.data(), list.size(), sub, vals.data());
                       for (std::size_t i = 0; i < k; ++i)
                           out.data[rows[i]] = vals[i];
                   });
        return out.obj;
    }
    const vorn::Snapshot snap = q.model(f, metric);
    Engine engine(snap, metric);
    // Without filted_idx, risk_of_all may answer for the whole field in one pass. When it returns
    // false, the code falls through to the consulted-list path.
    if (!q.selected && engine.risk_of_all(Pts::of(pts), out.data))
        return out.obj;
    std::vector<std::size_t> list = q.consulted(q.G);
    // An empty consulted list gives zero risk rather than an error.
    if (list.empty()) {
        std::fill(out.data, out.data + n, 0.0);
        return out.obj;
    }
    // A nonzero work size from large_direct selects the blocked path, where each block writes its
    // points starting at out.data + first.
    if (const std::size_t work = large_direct(engine, n, list)) {
        points_in_blocks(pts, work, list.size(), true,
                         [&] { return Engine(engine, Engine::Share{}); },
                         [&](Engine &e, std::size_t first, const Pts &sub) {
                             e.risk(list.data(), list.size(), sub, out.data + first);
                         });
        return out.obj;
    }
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
    Started started = start_with_route(
        f, pts, [&] { return start_query(f, filted_idx, max_depth, false, true); });
    QueryStart &q = started.q;
    const vorn::Metric metric = vorn::metric_for(scaled, inverted);
    // With no geometries, the distances stay +inf. The references are a float array of -1 here,
    // unlike the int64 references of the other paths.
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
        TreeRoute &r = *started.route;
        const vorn::Snapshot snap = q.model(f, metric, &r.consulted);
        Engine engine(snap, metric, scaled, inverted);
        if (large(engine, n, r.consulted)) {
            groups_in_blocks(
                r, pts, true, [&] { return Engine(engine, Engine::Share{}); },
                [&](Engine &e, const std::size_t *rows, std::size_t k, const Pts &sub,
                    const std::vector<std::size_t> &list) {
                    std::vector<double> &dk = block_buffer(k);
                    std::vector<std::int64_t> &pk = block_positions(k);
                    e.nearest(list.data(), list.size(), sub, dk.data(), pk.data());
                    for (std::size_t i = 0; i < k; ++i) {
                        best.data[rows[i]] = dk[i];
                        // pk is a position within the node's list, so it is mapped back to a
                        // geometry index: list {2, 7, 9} with pk = 1 gives reference 7.
                        refs.data[rows[i]] = pk[i] < 0 ? 0 : (std::int64_t) list[pk[i]];
                    }
                });
        } else {
        for_groups(r, pts, engine,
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
        }
    } else {
        // given and list are paired by position, so a reference is taken from given at the
        // position nearest returns.
        std::vector<std::int64_t> given = q.written(q.G);
        std::vector<std::size_t> list = q.consulted(q.G);
        // Unlike eval_points, an empty selection is an error here, because no nearest geometry
        // exists.
        if (list.empty())
            raise(PyExc_ValueError, "filted_idx is empty: there is no geometry to measure to");
        const vorn::Snapshot snap = q.model(f, metric);
        Engine engine(snap, metric, scaled, inverted);
        std::vector<std::int64_t> pos(n);
        if (const std::size_t work = large_direct(engine, n, list))
            points_in_blocks(pts, work, list.size(), true,
                             [&] { return Engine(engine, Engine::Share{}); },
                             [&](Engine &e, std::size_t first, const Pts &sub) {
                                 e.nearest(list.data(), list.size(), sub, best.data + first,
                                           pos.data() + first);
                             });
        else
            engine.nearest(list.data(), list.size(), Pts::of(pts), best.data, pos.data());
        // a geometry without parts reaches no point: +inf, reference 0
        for (std::size_t i = 0; i < n; ++i)
            refs.data[i] = pos[i] < 0 ? 0 : given[pos[i]];
    }
    if (!with_ref)
        return best.obj;
    return nb::make_tuple(best.obj, refs.obj);
}

// The tree route returns an n by G matrix whose column g is geometry g, and geometries not listed
// for a point's node stay +inf. The direct route returns n by k, with column j standing for
// list[j].
nb::object squared_dist_list(PerilMap &f, nb::handle points, nb::handle filted_idx,
                             nb::handle scaled_obj, nb::handle inverted_obj,
                             nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    const bool scaled = truth(scaled_obj), inverted = truth(inverted_obj);
    Started started = start_with_route(
        f, pts, [&] { return start_query(f, filted_idx, max_depth, false, true); });
    QueryStart &q = started.q;
    const vorn::Metric metric = vorn::metric_for(scaled, inverted);
    const std::size_t G = q.G;
    if (q.tree_route()) {
        // An empty field on the tree route yields an n by 1 column of +inf.
        if (G == 0) {
            vorn::warn("There are no RGJs in the field.");
            vorn::OutF64 out = vorn::new_f64({n, 1});
            std::fill(out.data, out.data + n, INFINITY);
            return out.obj;
        }
        vorn::OutF64 out = vorn::new_f64({n, G});
        std::fill(out.data, out.data + n * G, INFINITY);
        std::vector<double> d;
        TreeRoute &r = *started.route;
        const vorn::Snapshot snap = q.model(f, metric, &r.consulted);
        Engine engine(snap, metric, scaled, inverted);
        if (large(engine, n, r.consulted)) {
            groups_in_blocks(
                r, pts, true, [&] { return Engine(engine, Engine::Share{}); },
                [&](Engine &e, const std::size_t *rows, std::size_t k, const Pts &sub,
                    const std::vector<std::size_t> &list) {
                    std::vector<double> &dk = block_buffer(k);
                    for (std::size_t g : list) {
                        e.column(g, sub, dk.data());
                        for (std::size_t i = 0; i < k; ++i)
                            out.data[rows[i] * G + g] = dk[i];
                    }
                });
            return out.obj;
        }
        for_groups(r, pts, engine,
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
        // An empty selection on the direct route yields an n by 0 array.
        return vorn::new_f64({n, 0}).obj;
    }
    const std::size_t k = list.size();
    const vorn::Snapshot snap = q.model(f, metric);
    Engine engine(snap, metric, scaled, inverted);
    vorn::OutF64 out = vorn::new_f64({n, k});
    if (const std::size_t work = large_direct(engine, n, list)) {
        points_in_blocks(pts, work, list.size(), true,
                         [&] { return Engine(engine, Engine::Share{}); },
                         [&](Engine &e, std::size_t first, const Pts &sub) {
                             std::vector<double> &dk = block_buffer(sub.n);
                             for (std::size_t j = 0; j < k; ++j) {
                                 e.column(list[j], sub, dk.data());
                                 for (std::size_t i = 0; i < sub.n; ++i)
                                     out.data[(first + i) * k + j] = dk[i];
                             }
                         });
        return out.obj;
    }
    std::vector<double> d(n);
    for (std::size_t j = 0; j < k; ++j) {
        engine.column(list[j], Pts::of(pts), d.data());
        for (std::size_t i = 0; i < n; ++i)
            out.data[i * k + j] = d[i];
    }
    return out.obj;
}

namespace {

// Shared by eval_per and squared_dist_per: point k is asked of geometry
// given[k] (Python list indexing); points sharing a geometry are asked
// together, by ask(g, points, out).
template <typename Ask>
nb::object per_geometry(const vorn::F64 &pts, const std::vector<std::int64_t> &given,
                        std::size_t G, Ask ask) {
    // Every index is wrapped before any geometry is asked, so one out-of-range index raises
    // IndexError with nothing evaluated. Callers must pass exactly one index per point, since each
    // row is written once.
    std::vector<std::size_t> idxs;
    for (std::int64_t i : given)
        idxs.push_back(wrap_index(i, G));
    std::vector<std::size_t> order(idxs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The stable sort makes the points of one geometry contiguous while keeping their original
    // order. For example, given [2, 0, 2] gives order [1, 0, 2]: geometry 0 gets row 1, and
    // geometry 2 gets rows 0 and 2.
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

} // namespace

nb::object eval_per(PerilMap &f, nb::handle points, nb::handle idxs_obj) {
    vorn::F64 pts = vorn::to_points(points, "points");
    if (idxs_obj.is_none())
        raise(PyExc_TypeError, "eval_per needs idxs, one geometry index per point");
    std::vector<std::int64_t> given = index_list(idxs_obj, "idxs");
    // The index count must equal the point count; there is no fallback here.
    if (given.size() != pts.shape[0])
        raise(PyExc_RuntimeError, "The number of points doesn't match the number of indexes");
    // The engine covers all geometries, and its size is the bound used when indexes are wrapped.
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
    // A mismatch with no indexes, whether idxs is None or empty, raises. A mismatch with some
    // indexes falls back to pairing point i with geometry i: three points with idxs [5] become [0,
    // 1, 2]. With more points than geometries, wrap_index then raises.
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
    // The depth is clamped by depth_arg, and the remaining grouping options take their defaults.
    Grouping gr = group_by_node(f.quadtree, pts, depth_arg(max_depth));
    nb::list quads;
    nb::object mapping =
        nb::module_::import_("collections").attr("defaultdict")(nb::handle((PyObject *) &PyList_Type));
    for (std::size_t g = 0; g < gr.groups.nodes.size(); ++g) {
        quads.append(gr.node_object(g));
        nb::list rows;
        for (std::size_t i = gr.groups.start[g]; i < gr.groups.start[g + 1]; ++i)
            rows.append(nb::int_(gr.groups.order[i]));
        mapping[nb::int_(g)] = rows;
    }
    return nb::make_tuple(quads, mapping);
}

// ---- bounding-box queries ---------------------------------------------------------

bool in_bbox(PerilMap &f, nb::handle point_obj, nb::handle filted_idx, nb::handle max_depth) {
    nb::object point = np().attr("array")(point_obj);
    // This is a tree lookup, so a max_depth of None goes to find_quad as None.
    QueryStart b = start_query(f, filted_idx, max_depth, true);
    const std::vector<nb::object> &all = b.geoms;
    std::vector<std::size_t> ask;
    // Without a tree, which includes any call with filted_idx, the consulted list is asked.
    // Otherwise only the geometries listed by the point's node are asked.
    if (b.tree.is_none()) {
        ask = b.consulted(all.size());
    } else {
        nb::list one;
        one.append(point);
        nb::object quad = b.tree.attr("find_quad")(one, "max_depth"_a = b.depth_arg)[0];
        for (std::int64_t i : node_indexes(quad))
            ask.push_back(wrap_index(i, all.size()));
    }
    // Asking stops at the first geometry whose bounding box contains the point.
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
        // Selected indexes are reported as the caller wrote them, duplicates included, and only
        // the lookup itself is wrapped.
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
        // When no node in the chain yields a hit, every geometry is asked in index order.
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

namespace {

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
    // When keep_last is false and n is above 0, the last sample is sliced off.
    if (!keep_last && !(n <= nb::int_(0)))
        samples = samples[nb::slice(nb::none(), nb::int_(-1), nb::none())];
    // The samples are evaluated by calling the Python-level eval attribute with the same
    // max_depth, and transform is applied to its result.
    nb::object risk = self.h.attr("eval")("points"_a = samples, "max_depth"_a = max_depth);
    // None leaves the risk as it is
    nb::object values = transform.is_none() ? risk : nb::object(transform(risk));
    return {values, to_double(parts[1])};
}

} // namespace

nb::object estimate_area(Self self, nb::handle route, nb::handle step, nb::handle n,
                         nb::handle transform, nb::handle max_depth) {
    auto [values, used] = route_values(self, route, step, n, transform, max_depth, false);
    // The sum of the sample values is multiplied by the step: values [0.2, 0.3, 0.5] with step 2
    // give 2.0.
    return values.attr("sum")() * nb::float_(used);
}

nb::object estimate_highest(Self self, nb::handle route, nb::handle step, nb::handle n,
                            nb::handle transform, nb::handle max_depth) {
    // every sample counts, the route's end included: a route that ends on a
    // hazard is not safe
    auto [values, used] = route_values(self, route, step, n, transform, max_depth, true);
    (void) used;
    // An empty sample set raises ValueError before max is asked.
    if (nb::len(values) == 0)
        raise(PyExc_ValueError, "the route leaves no sample to evaluate");
    return values.attr("max")();
}

} // namespace vorn::field
