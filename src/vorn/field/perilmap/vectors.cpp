// vorn.field.perilmap: the vector queries: repulsion vectors and contact
// points (on both routes, and flat), and the gradient of the risk.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "native/arrays.hpp"
#include "native/errors.hpp"

#include "engine.hpp"
#include "state.hpp"

namespace vorn::field {

// ---- vector queries ----------------------------------------------------------------

namespace {

// Every selected geometry's answer of `method` (repulsion_vector or
// contact_point) for all points, reshaped to two columns and stacked in
// selection order; with refs also the geometry index of every row. `all`
// is the field's geometry list as the query found it.
nb::object flat_vectors(const std::vector<nb::object> &all, nb::handle points,
                        const std::vector<std::size_t> &list, nb::handle select, bool refs,
                        const char *method) {
    if (list.empty())
        raise(PyExc_ValueError, "there is no geometry to ask (empty selection)");
    nb::list blocks;
    std::vector<std::int64_t> owner;
    for (std::size_t idx : list) {
        nb::object block = np().attr("reshape")(
            all[idx].attr(method)(points, "min_dist_select"_a = select), nb::make_tuple(-1, 2));
        owner.insert(owner.end(), (std::size_t) nb::len(block), (std::int64_t) idx);
        blocks.append(block);
    }
    nb::object rows = np().attr("concatenate")(blocks, 0);
    if (!refs)
        return rows;
    vorn::OutI64 r = vorn::new_i64({owner.size()});
    std::copy(owner.begin(), owner.end(), r.data);
    return nb::make_tuple(rows, r.obj);
}

} // namespace

// The flat vector queries: every geometry, or the selection, read before the
// geometry list is taken; every index is checked before any geometry is asked.
nb::object flat_vectors_py(PerilMap &f, nb::handle points, nb::handle selection,
                           nb::handle select, bool refs, const char *method) {
    QueryStart q;
    if (!selection.is_none()) {
        q.selected = true;
        q.given = index_list(selection, "filted_idx");
    }
    const std::vector<nb::object> all = geometries(f);
    return flat_vectors(all, points, q.consulted(all.size()), select, refs, method);
}

nb::object vectors(PerilMap &f, nb::handle points, nb::handle filted_idx, nb::handle select,
                   nb::handle return_reference, nb::handle max_depth, const char *method) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const bool refs = truth(return_reference);
    const std::size_t n = pts.shape[0];
    QueryStart q = start_query(f, filted_idx, max_depth);
    const std::vector<nb::object> &all = q.geoms;
    if (all.empty()) {
        // no geometry: every point is infinitely far (a zero coordinate gives NaN)
        vorn::OutF64 far_arr = vorn::new_f64({n, 2});
        for (std::size_t i = 0; i < 2 * n; ++i)
            far_arr.data[i] = pts.data[i] * INFINITY;
        nb::object far = far_arr.obj;
        if (!refs)
            return far;
        vorn::OutI64 r = vorn::new_i64({n});
        std::fill(r.data, r.data + n, -1);
        return nb::make_tuple(far, r.obj);
    }
    if (!q.tree_route())
        return flat_vectors(all, pts.owner, q.consulted(all.size()), select, refs, method);
    Grouping gr = group_by_node(q.tree, pts, q.depth);
    nb::list rows, owners;
    std::vector<double> buf;
    for (std::size_t g = 0; g < gr.groups.nodes.size(); ++g) {
        if (gr.lists[g].empty())
            continue;
        std::vector<std::size_t> list;
        for (std::int64_t i : gr.lists[g])
            list.push_back(wrap_index(i, all.size()));
        const std::size_t *members = gr.groups.order.data() + gr.groups.start[g];
        const std::size_t k = gr.groups.start[g + 1] - gr.groups.start[g];
        Pts sub = gather(Pts::of(pts), members, k, buf);
        nb::object answer = flat_vectors(all, sub.array(), list, select, refs, method);
        if (refs) {
            rows.append(answer[0]);
            owners.append(answer[1]);
        } else {
            rows.append(answer);
        }
    }
    nb::object out = rows.size() ? np().attr("concatenate")(rows, 0) : vorn::new_f64({0, 2}).obj;
    if (!refs)
        return out;
    nb::object r = owners.size() ? np().attr("concatenate")(owners, 0) : vorn::new_i64({0}).obj;
    return nb::make_tuple(out, r);
}

namespace {

// Gradient of geometry g at the k points `sub`, asked through its own
// method and checked to be (k, 2).
vorn::F64 geometry_gradient(nb::handle geom, std::size_t g, const Pts &sub, nb::handle select) {
    vorn::F64 grad = vorn::to_f64(
        geom.attr("gradient")(sub.array(), "min_dist_select"_a = select), "gradient result");
    if (grad.size != 2 * sub.n)
        raise(PyExc_ValueError, "geometry %zu returned %zu gradient values for %zu points", g,
              grad.size, sub.n);
    return grad;
}

// The native record of a geometry whose gradient follows from its model
// (its type is exactly a native one that keeps the model's gradient).
vorn::RGJGeometry *model_gradient_geometry(nb::handle geom) {
    if (!vorn::is_native_exact(geom))
        return nullptr;
    vorn::RGJGeometry *g = nb::inst_ptr<vorn::RGJGeometry>(geom);
    return g->model_gradient() ? g : nullptr;
}

// -exp(-d2) G (x - c) at the point (x, y) whose nearest part is `b` of `s`,
// as a geometry's own gradient computes it.
void gradient_at(const core::PartSet &s, const core::Nearest &b, const core::Mat2 &G, double x,
                 double y, double *out) {
    double c[2];
    core::part_closest(s, b.part, x, y, b.t, c);
    const double dx = x - c[0], dy = y - c[1];
    const double r = std::exp(-b.d2);
    // + 0.0: no negative zeros in the result
    out[0] = -r * (G.a * dx + G.b * dy) + 0.0;
    out[1] = -r * (G.c * dx + G.d * dy) + 0.0;
}

core::Mat2 grad_matrix_of(const vorn::RGJGeometry &g) {
    return vorn::to_mat2(g.require(g.grad_matrix, "grad_matrix"), "grad_matrix");
}

// For a large call: the gradient matrix of every geometry at `list`, read
// now, when all of them are measured from the model and keep its gradient
// (then the blocks run without the GIL); else false.
bool model_gradients(const Engine &engine, const std::vector<std::size_t> &list,
                     std::vector<core::Mat2> &grads) {
    if (!engine.all_cached(list.data(), list.size()))
        return false;
    grads.assign(engine.size(), core::Mat2{});
    for (std::size_t j : list) {
        vorn::RGJGeometry *g = model_gradient_geometry(engine.geom(j));
        if (!g)
            return false;
        grads[j] = grad_matrix_of(*g);
    }
    return true;
}

} // namespace

// The gradient at every point. Without a quadtree it is the gradient of the
// geometry nearest to the point (the one giving it the largest risk); with
// one, the sum of the gradients of all geometries its node lists (the
// summed repulsion of potential-field planners). A point that no geometry
// reaches, or whose node lists nothing, keeps (0, 0). Native geometries are
// measured here, the others asked through their own gradient.
nb::object gradient(PerilMap &f, nb::handle points, nb::handle select, nb::handle max_depth) {
    vorn::F64 pts = vorn::to_points(points, "points");
    const std::size_t n = pts.shape[0];
    const vorn::Metric metric = vorn::Metric::Inverse;
    // the tree, the depth and the geometries as they are now: whatever a
    // geometry's Python method does to the field meanwhile, the query
    // answers from these
    QueryStart q = start_query(f, nb::none(), max_depth, false, true);
    if (q.G == 0)
        return pts.owner * nb::float_(0.0);
    vorn::OutF64 out = vorn::new_f64({n, 2});
    std::fill(out.data, out.data + 2 * n, 0.0);
    std::vector<double> buf;
    std::vector<core::PartSet> sets;
    std::vector<core::Nearest> near;
    std::vector<core::Mat2> grad_of;
    if (q.tree_route()) {
        TreeRoute r = tree_route(q.tree, pts, q.depth, q.G);
        const vorn::Snapshot snap = q.model(f, metric, &r.consulted);
        Engine engine(snap, metric);
        if (n >= kLargeCall && model_gradients(engine, r.consulted, grad_of)) {
            groups_in_blocks(
                r, pts, true, [&] { return Engine(snap, metric); },
                [&](Engine &e, const std::size_t *rows, std::size_t k, const Pts &sub,
                    const std::vector<std::size_t> &list) {
                    std::vector<core::PartSet> set_of;
                    std::vector<core::Nearest> nearest;
                    for (std::size_t j : list) {
                        e.geometry_nearest(j, sub, nearest, set_of);
                        for (std::size_t i = 0; i < k; ++i) {
                            double v[2];
                            gradient_at(set_of[i], nearest[i], grad_of[j], sub.data[2 * i],
                                        sub.data[2 * i + 1], v);
                            out.data[2 * rows[i]] += v[0];
                            out.data[2 * rows[i] + 1] += v[1];
                        }
                    }
                });
            return out.obj;
        }
        for_groups(r, pts, engine,
                   [&](const std::size_t *rows, std::size_t k, const Pts &sub,
                       const std::vector<std::size_t> &list) {
                       for (std::size_t j : list) {
                           vorn::RGJGeometry *g = model_gradient_geometry(engine.geom(j));
                           if (g && engine.geometry_nearest(j, sub, near, sets)) {
                               const core::Mat2 G = grad_matrix_of(*g);
                               for (std::size_t i = 0; i < k; ++i) {
                                   double v[2];
                                   gradient_at(sets[i], near[i], G, sub.data[2 * i],
                                               sub.data[2 * i + 1], v);
                                   out.data[2 * rows[i]] += v[0];
                                   out.data[2 * rows[i] + 1] += v[1];
                               }
                               continue;
                           }
                           vorn::F64 grad = geometry_gradient(engine.geom(j), j, sub, select);
                           for (std::size_t i = 0; i < k; ++i) {
                               out.data[2 * rows[i]] += grad.data[2 * i];
                               out.data[2 * rows[i] + 1] += grad.data[2 * i + 1];
                           }
                       }
                   });
        return out.obj;
    }
    const vorn::Snapshot snap = q.model(f, metric);
    Engine engine(snap, metric);
    std::vector<std::size_t> list = q.consulted(q.G);
    if (large_direct(engine, n, list) && model_gradients(engine, list, grad_of)) {
        points_in_blocks(pts, list.size(), true, [&] { return Engine(snap, metric); },
                         [&](Engine &e, std::size_t first, const Pts &sub) {
                             std::vector<double> d(sub.n);
                             std::vector<std::int64_t> ref(sub.n);
                             std::vector<core::Nearest> nearest;
                             e.nearest(list.data(), list.size(), sub, d.data(), ref.data(),
                                       &nearest);
                             const std::vector<core::PartSet> &of = e.nearest_sets();
                             for (std::size_t i = 0; i < sub.n; ++i)
                                 if (std::isfinite(d[i]) && ref[i] >= 0 && nearest[i].set >= 0)
                                     gradient_at(of[nearest[i].set], nearest[i],
                                                 grad_of[(std::size_t) ref[i]], sub.data[2 * i],
                                                 sub.data[2 * i + 1], out.data + 2 * (first + i));
                         });
        return out.obj;
    }
    std::vector<double> d(n);
    std::vector<std::int64_t> ref(n);
    engine.nearest(list.data(), list.size(), Pts::of(pts), d.data(), ref.data(), &near);
    sets = engine.nearest_sets();
    // points nearest to a native geometry are answered here; the others are
    // grouped by geometry and asked (points no geometry reaches keep 0)
    std::unordered_map<std::size_t, core::Mat2> grads;
    std::vector<std::vector<std::size_t>> by_geom(q.G);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(d[i]) && ref[i] >= 0))
            continue;
        const std::size_t g = (std::size_t) ref[i];
        vorn::RGJGeometry *native = near[i].set >= 0 ? model_gradient_geometry(engine.geom(g))
                                                     : nullptr;
        if (!native) {
            by_geom[g].push_back(i);
            continue;
        }
        auto it = grads.find(g);
        if (it == grads.end())
            it = grads.emplace(g, grad_matrix_of(*native)).first;
        gradient_at(sets[near[i].set], near[i], it->second, pts.data[2 * i],
                    pts.data[2 * i + 1], out.data + 2 * i);
    }
    for (std::size_t g = 0; g < q.G; ++g) {
        const std::vector<std::size_t> &rows = by_geom[g];
        const std::size_t k = rows.size();
        if (!k)
            continue;
        Pts sub = gather(Pts::of(pts), rows.data(), k, buf);
        vorn::F64 grad = geometry_gradient(engine.geom(g), g, sub, select);
        for (std::size_t j = 0; j < k; ++j) {
            out.data[2 * rows[j]] = grad.data[2 * j];
            out.data[2 * rows[j] + 1] = grad.data[2 * j + 1];
        }
    }
    return out.obj;
}

} // namespace vorn::field
