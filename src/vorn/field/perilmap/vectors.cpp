// vorn.field.perilmap: the vector queries: repulsion vectors and contact
// points (on both routes, and flat), and the gradient of the risk.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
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

// How a geometry answers contact_point or repulsion_vector: the nearest
// part only (select), and for a vector its direction.
struct VectorRule {
    bool select = true;
    bool towards = false; // contact point minus x (else x minus contact point)
};

// The rule of a geometry whose type is exactly a native one with the
// methods this file knows, and its model under the risk metric; false for
// any other (asked through its own method).
bool native_vector_rule(nb::handle geom, bool vector, bool select, VectorRule &rule,
                        vorn::GeomModel &model) {
    if (!vorn::is_native_exact(geom))
        return false;
    vorn::RGJGeometry &g = *nb::inst_ptr<vorn::RGJGeometry>(geom);
    const std::string type = g.type_name();
    rule.select = select;
    rule.towards = false;
    if (type == "PointRGJ")
        rule.select = rule.select || vector; // its repulsion_vector always selects
    else if (type == "MultiPointRGJ")
        rule.towards = vector;
    else if (type != "LineStringRGJ" && type != "MultiLineStringRGJ")
        return false;
    return g.build_model(model, vorn::Metric::Inverse);
}

// The rows one geometry gives for n points, as its own method gives them.
std::size_t vector_rows(const vorn::GeomModel &model, const VectorRule &rule, std::size_t n) {
    if (rule.select)
        return n;
    std::size_t parts = 0;
    for (const core::PartSet &s : model.sets)
        parts += s.count;
    return parts * n;
}

// Writes those rows at out (two columns).
void vector_answer(const vorn::GeomModel &model, const VectorRule &rule, bool vector,
                   const double *x, std::size_t n, double *out) {
    const std::size_t rows = vector_rows(model, rule, n);
    if (rule.select) {
        std::vector<core::Nearest> near(n);
        core::nearest(x, n, model.sets.data(), model.sets.size(), near.data());
        for (std::size_t i = 0; i < n; ++i) {
            const core::Nearest &b = near[i];
            if (b.part < 0) {
                out[2 * i] = out[2 * i + 1] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            core::part_closest(model.sets[b.set], b.part, x[2 * i], x[2 * i + 1], b.t,
                               out + 2 * i);
        }
    } else {
        double *dst = out;
        for (const core::PartSet &s : model.sets) {
            core::all_closest_points(x, n, s, dst);
            dst += 2 * s.count * n;
        }
    }
    if (!vector)
        return;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = n ? r % n : 0;
        for (int k = 0; k < 2; ++k)
            out[2 * r + k] = rule.towards ? out[2 * r + k] - x[2 * i + k]
                                          : x[2 * i + k] - out[2 * r + k];
    }
}

// A run of a vector query's rows: one geometry's answer for a run of
// points (held in `points`), at row `row` of the answer.
struct VectorJob {
    std::size_t geom;
    const double *x;
    std::size_t n, row;
};

// The vector query measured here when every geometry it asks is a native
// one (see native_vector_rule): `groups` are the runs of points (all of
// them on the direct route, else one per quadtree node, in order) with the
// geometries each asks, in order. The answer is the one the geometries'
// own methods give, stacked; the runs are measured in blocks over threads
// without the GIL. None when some geometry must be asked through Python.
nb::object native_vectors(const std::vector<nb::object> &all,
                          const std::vector<std::pair<const double *, std::size_t>> &groups,
                          const std::vector<const std::vector<std::size_t> *> &lists,
                          nb::handle select_obj, bool refs, const char *method) {
    const bool vector = std::string(method) == "repulsion_vector";
    const bool select = truth(select_obj);
    std::vector<vorn::GeomModel> models(all.size());
    std::vector<VectorRule> rules(all.size());
    std::vector<char> read(all.size(), 0);
    std::vector<VectorJob> jobs;
    std::size_t rows = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto [x, n] = groups[g];
        for (std::size_t j : *lists[g]) {
            if (!read[j]) {
                if (!native_vector_rule(all[j], vector, select, rules[j], models[j]))
                    return nb::none();
                read[j] = 1;
            }
            const std::size_t k = vector_rows(models[j], rules[j], n);
            if (rules[j].select) {
                // runs of points: a large group is measured over threads too
                for (std::size_t p = 0; p < n; p += kBlockPoints)
                    jobs.push_back({j, x + 2 * p, std::min(kBlockPoints, n - p), rows + p});
            } else {
                jobs.push_back({j, x, n, rows});
            }
            rows += k;
        }
    }
    vorn::OutF64 out = vorn::new_f64({rows, 2});
    vorn::OutI64 owner = vorn::new_i64({refs ? rows : 0});
    std::vector<std::size_t> cut{0};
    std::size_t work = 0;
    for (std::size_t b = 0; b < jobs.size(); ++b) {
        work += jobs[b].n * std::max<std::size_t>(1, vector_rows(models[jobs[b].geom],
                                                                 rules[jobs[b].geom], 1));
        if (work >= kBlockWork) {
            cut.push_back(b + 1);
            work = 0;
        }
    }
    if (cut.back() != jobs.size())
        cut.push_back(jobs.size());
    vorn::run_blocks(cut.size() - 1, rows >= kLargeCall, [&](std::size_t b) {
        for (std::size_t i = cut[b]; i < cut[b + 1]; ++i) {
            const VectorJob &job = jobs[i];
            const std::size_t k = vector_rows(models[job.geom], rules[job.geom], job.n);
            vector_answer(models[job.geom], rules[job.geom], vector, job.x, job.n,
                          out.data + 2 * job.row);
            if (refs)
                std::fill(owner.data + job.row, owner.data + job.row + k,
                          (std::int64_t) job.geom);
        }
    });
    if (!refs)
        return out.obj;
    return nb::make_tuple(out.obj, owner.obj);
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
    if (!q.tree_route()) {
        const std::vector<std::size_t> list = q.consulted(all.size());
        if (!list.empty()) {
            nb::object answer =
                native_vectors(all, {{pts.data, n}}, {&list}, select, refs, method);
            if (!answer.is_none())
                return answer;
        }
        return flat_vectors(all, pts.owner, list, select, refs, method);
    }
    Grouping gr = group_by_node(q.tree, pts, q.depth);
    {
        // the groups' points gathered, and their lists, for native_vectors
        std::vector<double> gathered(2 * n);
        std::vector<std::vector<std::size_t>> lists;
        std::vector<std::pair<const double *, std::size_t>> runs;
        for (std::size_t g = 0; g < gr.groups.nodes.size(); ++g) {
            if (gr.lists[g].empty())
                continue;
            std::vector<std::size_t> list;
            for (std::int64_t i : gr.lists[g])
                list.push_back(wrap_index(i, all.size()));
            lists.push_back(std::move(list));
            const std::size_t first = gr.groups.start[g];
            const std::size_t k = gr.groups.start[g + 1] - first;
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t p = gr.groups.order[first + i];
                gathered[2 * (first + i)] = pts.data[2 * p];
                gathered[2 * (first + i) + 1] = pts.data[2 * p + 1];
            }
            runs.push_back({gathered.data() + 2 * first, k});
        }
        std::vector<const std::vector<std::size_t> *> of;
        for (const std::vector<std::size_t> &l : lists)
            of.push_back(&l);
        nb::object answer = native_vectors(all, runs, of, select, refs, method);
        if (!answer.is_none())
            return answer;
    }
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
bool model_gradients(Engine &engine, const std::vector<std::size_t> &list,
                     std::vector<core::Mat2> &grads) {
    if (!engine.without_python(list.data(), list.size()))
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
    Started started = start_with_route(
        f, pts, [&] { return start_query(f, nb::none(), max_depth, false, true); });
    QueryStart &q = started.q;
    if (q.G == 0)
        return pts.owner * nb::float_(0.0);
    vorn::OutF64 out = vorn::new_f64({n, 2});
    std::fill(out.data, out.data + 2 * n, 0.0);
    std::vector<double> buf;
    std::vector<core::PartSet> sets;
    std::vector<core::Nearest> near;
    std::vector<core::Mat2> grad_of;
    if (q.tree_route()) {
        TreeRoute &r = *started.route;
        const vorn::Snapshot snap = q.model(f, metric, &r.consulted);
        Engine engine(snap, metric);
        if (n >= kLargeCall && model_gradients(engine, r.consulted, grad_of)) {
            groups_in_blocks(
                r, pts, true, [&] { return Engine(engine, Engine::Share{}); },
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
    const std::size_t work = large_direct(engine, n, list);
    if (work && model_gradients(engine, list, grad_of)) {
        points_in_blocks(pts, work, list.size(), true,
                         [&] { return Engine(engine, Engine::Share{}); },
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
