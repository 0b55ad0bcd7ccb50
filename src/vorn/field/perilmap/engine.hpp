// vorn.field.perilmap: the engine that measures a query's points against the
// geometries it consults, and the points grouped by the quadtree cell that
// answers for them.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/distance.hpp"
#include "native/compiled.hpp"
#include "native/geometry.hpp"
#include "native/parallel.hpp"

#include "state.hpp"

namespace vorn::field {

// What the measuring reads of the quadtree cell that answers for a group of
// points: its square and the reach of its long geometries (in the tree's
// arena, or a copy that the query owns when it runs without the GIL).
struct Focus {
    core::Cell cell{0.0, 0.0, 0.0};
    const std::vector<vorn::Reach> *reach = nullptr;

    const vorn::Reach *reach_of(std::size_t geom) const {
        if (reach)
            for (const vorn::Reach &r : *reach)
                if (r.geom == geom)
                    return &r;
        return nullptr;
    }
};

// The geometries of a field as consulted by one query: a snapshot of the
// field's compiled model, and the models of the geometries that it does not
// keep, read on first use. Geometries measured by their own Python methods
// are asked once per query with all the points that need them.
class Engine {
public:
    Engine(vorn::Snapshot model, vorn::Metric metric, bool scaled = true, bool inverted = true)
        : metric_(metric), scaled_(scaled), inverted_(inverted), snap_(std::move(model)),
          scratch_(Scratch::take()), sets_(scratch_->sets), set_pos_(scratch_->set_pos),
          python_(scratch_->python), near_(scratch_->near) {}
    ~Engine() { Scratch::give(std::move(scratch_)); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    Engine(const std::vector<nb::object> &geoms, vorn::Metric metric, bool scaled = true,
           bool inverted = true)
        : Engine(vorn::loose_items(geoms), metric, scaled, inverted) {}
    std::size_t size() const { return snap_->size(); }
    nb::handle geom(std::size_t i) const { return snap_->entries[i].obj; }

    // The quadtree cell that the following calls answer for (null: none).
    // Its long geometries are measured on the segments within its reach,
    // and on all of them for the points that needs (risk metric only).
    void focus(const Focus *cell) { node_ = cell; }

    // An engine for another thread of the same query: it reads the models
    // that `from` read (see without_python) and reads no other.
    struct Share {};
    Engine(const Engine &from, Share)
        : Engine(from.snap_, from.metric_, from.scaled_, from.inverted_) {
        shared_ = &from.read_;
    }

    // Whether every geometry at `list` is measured natively under this
    // metric (from the model's parts with a finite metric now, or from a
    // native model read now): then no call of this engine, nor of the
    // engines that share it, touches a Python object, and they may run
    // without the GIL.
    bool without_python(const std::size_t *list, std::size_t k) {
        return parts_without_python(list, k) > 0 || k == 0;
    }
    // The same, as the number of parts (points and segments) of those
    // geometries (at least one per geometry); 0 when some geometry must be
    // asked through Python.
    std::size_t parts_without_python(const std::size_t *list, std::size_t k) {
        const int m = (int) metric_;
        core::PartSet s;
        std::size_t parts = 0;
        for (std::size_t j = 0; j < k; ++j) {
            if (snap_->entries[list[j]].kind[m] != vorn::CompiledEntry::Cached) {
                const vorn::GeomModel *read = model(list[j]);
                if (!read)
                    return 0;
                std::size_t own = 0;
                for (const core::PartSet &set : read->sets)
                    own += set.count;
                parts += std::max<std::size_t>(1, own);
                continue;
            }
            std::size_t own = 0;
            for (const core::LivePart *p = snap_->begin_parts(list[j], metric_),
                                      *end = snap_->end_parts(list[j], metric_);
                 p != end; ++p) {
                if (!core::measure_now(*p, s))
                    return 0; // measured with the GIL: the geometry's own error
                own += p->count;
            }
            parts += std::max<std::size_t>(1, own);
        }
        return parts;
    }

    // Appends the part sets of geometry i to out; false when it must be
    // asked through Python.
    bool sets(std::size_t i, std::vector<core::PartSet> &out) {
        if (node_ && reach_sets(i, out))
            return true;
        if (vorn::cached_sets(*snap_, i, metric_, out))
            return true;
        const vorn::GeomModel *m = model(i);
        if (!m)
            return false;
        out.insert(out.end(), m->sets.begin(), m->sets.end());
        return true;
    }

    // Model of geometry i read by this query, or nullptr when it must be
    // asked through Python.
    const vorn::GeomModel *model(std::size_t i) {
        if (shared_) {
            auto at = shared_->find(i);
            if (at != shared_->end())
                return at->second.native ? &at->second.model : nullptr;
        }
        auto it = read_.find(i);
        if (it == read_.end()) {
            if (vorn::without_gil())
                raise(PyExc_RuntimeError, "a geometry read through Python in a call without the GIL");
            vorn::RGJGeometry *g = vorn::native_measure(geom(i));
            Read r;
            r.native = g && g->build_model(r.model, metric_);
            it = read_.emplace(i, std::move(r)).first;
        }
        return it->second.native ? &it->second.model : nullptr;
    }

    // Squared distances (or risks) of pts from geometry i asked through Python.
    void ask(std::size_t i, const Pts &pts, double *out, bool risk) {
        if (vorn::without_gil())
            raise(PyExc_RuntimeError, "a geometry measured through Python in a call without the GIL");
        nb::object r = risk ? geom(i).attr("eval")(pts.array())
                            : geom(i).attr("squared_dist")(pts.array(), "scaled"_a.none() = scaled_,
                                                           "inverted"_a.none() = inverted_);
        vorn::F64 a = vorn::to_f64(r, risk ? "eval result" : "squared_dist result");
        if (a.size != pts.n)
            raise(PyExc_ValueError, "a geometry's %s returned %zu values for %zu points",
                  risk ? "eval" : "squared_dist", a.size, pts.n);
        std::copy(a.data, a.data + pts.n, out);
    }

    // Squared distances of pts to geometry i.
    void column(std::size_t i, const Pts &pts, double *out) {
        sets_.clear();
        reduced_ = false;
        if (sets(i, sets_)) {
            std::fill(out, out + pts.n, INFINITY);
            core::min_sq_dist(pts.data, pts.n, sets_.data(), sets_.size(), out);
            if (reduced_)
                recheck_min(&i, 1, pts, out);
        } else {
            ask(i, pts, out, false);
        }
    }

    // ---- every point against the listed geometries ----

    // risk() of every geometry of the model, in one sweep over their parts
    // when that is how they are kept (a few points against many
    // geometries); false, and out untouched, otherwise.
    bool risk_of_all(const Pts &pts, double *out) {
        if (node_ || pts.n > kFewPoints || size() <= kManyGeometries)
            return false;
        double d2[kFewPoints];
        std::fill(d2, d2 + pts.n, INFINITY);
        if (!vorn::fold_all_few(*snap_, metric_, pts.data, pts.n, d2))
            return false;
        reduced_ = false;
        python_.clear();
        for (std::size_t p = 0; p < pts.n; ++p)
            out[p] = std::exp(-core::clean_sq_dist(d2[p]));
        return true;
    }

    // Risk: the largest risk of the listed geometries (0 when none).
    void risk(const std::size_t *list, std::size_t k, const Pts &pts, double *out) {
        std::fill(out, out + pts.n, INFINITY);
        if (!node_ && pts.n <= kFewPoints && k > kManyGeometries) {
            // a few points against many geometries: measured geometry by
            // geometry, point by point, straight from the parts (the same
            // values as the blocks; the minimum does not depend on the order)
            reduced_ = false;
            python_.clear();
            const bool swept = all_in_order(list, k) &&
                               vorn::fold_all_few(*snap_, metric_, pts.data, pts.n, out);
            for (std::size_t j = swept ? k : 0; j < k; ++j) {
                j = vorn::cached_fold_few(*snap_, list, j, k, metric_, pts.data, pts.n, out);
                if (j == k)
                    break;
                sets_.clear();
                if (sets(list[j], sets_))
                    for (const core::PartSet &s : sets_)
                        core::fold_sq_dist_few(pts.data, pts.n, s, out);
                else
                    python_.push_back(list[j]);
            }
            for (std::size_t p = 0; p < pts.n; ++p)
                out[p] = core::clean_sq_dist(out[p]);
        } else {
            collect(list, k, sets_, &python_, nullptr);
            core::min_sq_dist(pts.data, pts.n, sets_.data(), sets_.size(), out);
            if (reduced_)
                recheck_min(list, k, pts, out);
        }
        for (std::size_t p = 0; p < pts.n; ++p)
            out[p] = std::exp(-out[p]);
        if (python_.empty())
            return;
        std::vector<double> r(pts.n);
        const std::vector<std::size_t> python = python_;
        for (std::size_t g : python) {
            ask(g, pts, r.data(), true);
            for (std::size_t p = 0; p < pts.n; ++p)
                out[p] = (r[p] > out[p] || std::isnan(r[p])) ? r[p] : out[p];
        }
    }

    // Nearest squared distance; pos receives the position in `list` of the
    // geometry giving it, ties going to the earlier position. With `near`
    // (only without a focus node), also the nearest part of every point that
    // a native geometry gives (its set indexes the sets of nearest_sets()).
    void nearest(const std::size_t *list, std::size_t k, const Pts &pts, double *best,
                 std::int64_t *pos, std::vector<core::Nearest> *near_out = nullptr) {
        if (!node_ && pts.n <= kFewPoints && k > kManyGeometries) {
            // a few points against many geometries, as in risk(); every
            // point's nearest set ends up in sets_ (for nearest_sets())
            reduced_ = false;
            near_.assign(pts.n, {INFINITY, -1, -1, 0.0});
            std::vector<core::PartSet> chosen(pts.n);
            python_.clear();
            for (std::size_t j = 0; j < k; ++j) {
                j = vorn::cached_nearest_few(*snap_, list, j, k, metric_, pts.data, pts.n,
                                             near_.data(), chosen.data());
                if (j == k)
                    break;
                sets_.clear();
                if (sets(list[j], sets_))
                    for (const core::PartSet &s : sets_)
                        core::fold_nearest_few(pts.data, pts.n, s, (std::int64_t) j,
                                               near_.data(), chosen.data());
                else
                    python_.push_back(j);
            }
            sets_.clear();
            for (std::size_t p = 0; p < pts.n; ++p) {
                best[p] = near_[p].d2;
                pos[p] = near_[p].set;
                if (near_[p].set >= 0) {
                    near_[p].set = (std::int64_t) sets_.size();
                    sets_.push_back(chosen[p]);
                }
            }
        } else {
            collect(list, k, sets_, &python_, &set_pos_);
            near_.resize(pts.n);
            core::nearest(pts.data, pts.n, sets_.data(), sets_.size(), near_.data());
            for (std::size_t p = 0; p < pts.n; ++p) {
                best[p] = near_[p].d2;
                pos[p] = near_[p].set < 0 ? -1 : set_pos_[near_[p].set];
            }
        }
        if (reduced_) {
            // the points for which the segments within reach do not settle it
            std::vector<std::size_t> rows = rows_to_recheck(pts, best);
            if (!rows.empty()) {
                std::vector<core::PartSet> full;
                std::vector<std::int64_t> full_pos;
                unfocused([&] { collect(list, k, full, nullptr, &full_pos); });
                std::vector<double> buf;
                Pts sub = gather(pts, rows.data(), rows.size(), buf);
                std::vector<core::Nearest> again(rows.size());
                core::nearest(sub.data, sub.n, full.data(), full.size(), again.data());
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    best[rows[r]] = again[r].d2;
                    pos[rows[r]] = again[r].set < 0 ? -1 : full_pos[again[r].set];
                }
            }
        }
        if (near_out)
            *near_out = near_;
        if (python_.empty())
            return;
        std::vector<double> d(pts.n);
        const std::vector<std::size_t> python = python_;
        for (std::size_t j : python) {
            ask(list[j], pts, d.data(), false);
            for (std::size_t p = 0; p < pts.n; ++p)
                if (pos[p] < 0 || d[p] < best[p] ||
                    (d[p] == best[p] && (std::int64_t) j < pos[p])) {
                    best[p] = d[p];
                    pos[p] = (std::int64_t) j;
                    if (near_out)
                        (*near_out)[p].set = -1;
                }
        }
    }
    // The sets of the latest nearest() call.
    const std::vector<core::PartSet> &nearest_sets() const { return sets_; }

    // The nearest part of native geometry i for every point, and the set it
    // lies in; false when i must be asked through Python.
    bool geometry_nearest(std::size_t i, const Pts &pts, std::vector<core::Nearest> &near,
                          std::vector<core::PartSet> &set_of) {
        std::vector<core::PartSet> own;
        reduced_ = false;
        if (!sets(i, own))
            return false;
        near.resize(pts.n);
        core::nearest(pts.data, pts.n, own.data(), own.size(), near.data());
        set_of.resize(pts.n);
        for (std::size_t p = 0; p < pts.n; ++p)
            if (near[p].set >= 0)
                set_of[p] = own[near[p].set];
        if (!reduced_)
            return true;
        std::vector<double> d(pts.n);
        for (std::size_t p = 0; p < pts.n; ++p)
            d[p] = near[p].d2;
        std::vector<std::size_t> rows = rows_to_recheck(pts, d.data());
        if (rows.empty())
            return true;
        std::vector<core::PartSet> full;
        unfocused([&] { sets(i, full); });
        std::vector<double> buf;
        Pts sub = gather(pts, rows.data(), rows.size(), buf);
        std::vector<core::Nearest> again(rows.size());
        core::nearest(sub.data, sub.n, full.data(), full.size(), again.data());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            near[rows[r]] = again[r];
            if (again[r].set >= 0)
                set_of[rows[r]] = full[again[r].set];
        }
        return true;
    }

private:
    // Runs f with no focus node: long geometries on every segment.
    template <typename F> void unfocused(F f) {
        struct Restore {
            Engine &e;
            const Focus *node;
            ~Restore() { e.node_ = node; }
        } restore{*this, node_};
        node_ = nullptr;
        f();
    }

    // Whether list is every geometry of the model in order.
    bool all_in_order(const std::size_t *list, std::size_t k) const {
        if (k != snap_->size())
            return false;
        for (std::size_t j = 0; j < k; ++j)
            if (list[j] != j)
                return false;
        return true;
    }

    // The part sets of the listed geometries in list order (the ones asked
    // through Python go to `python`); `owner` receives each set's position
    // in the list. Sets reduced to a reach mark reduced_.
    void collect(const std::size_t *list, std::size_t k, std::vector<core::PartSet> &out,
                 std::vector<std::size_t> *python, std::vector<std::int64_t> *owner) {
        out.clear();
        if (python)
            python->clear();
        if (owner)
            owner->clear();
        reduced_ = false;
        const bool bulk = !node_ || !node_->reach;
        for (std::size_t j = 0; j < k; ++j) {
            if (bulk) {
                j = vorn::cached_run(*snap_, list, j, k, metric_, out, owner);
                if (j == k)
                    break;
            }
            const std::size_t before = out.size();
            if (sets(list[j], out)) {
                if (owner)
                    owner->insert(owner->end(), out.size() - before, (std::int64_t) j);
            } else if (python) {
                python->push_back(owner ? j : list[j]);
            }
        }
    }

    // The sets of a long geometry within the focus node's reach; false when
    // the node has none for it or the geometry changed since the build.
    bool reach_sets(std::size_t i, std::vector<core::PartSet> &out) {
        if (metric_ != vorn::Metric::Inverse)
            return false;
        const vorn::Reach *r = node_ ? node_->reach_of(i) : nullptr;
        if (!r || r->runs.empty())
            return false;
        const vorn::CompiledEntry &e = snap_->entries[i];
        const int m = (int) metric_;
        if (e.kind[m] != vorn::CompiledEntry::Cached || !e.geom || e.version != r->version ||
            e.end[m] - e.begin[m] != 1)
            return false;
        const core::LivePart &part = *snap_->begin_parts(i, metric_);
        if (!part.v || part.count != r->count || part.p != r->p || part.v != r->v)
            return false;
        core::PartSet s;
        if (!core::measure_now(part, s))
            return false; // cached_sets raises the geometry's own error
        if (s.metric.a != r->metric[0] || s.metric.h != r->metric[1] || s.metric.d != r->metric[2])
            return false; // the metric was edited in place since the build
        for (std::size_t q = 0; q + 1 < r->runs.size(); q += 2)
            out.push_back({s.metric, s.p + 2 * r->runs[q], s.v + 2 * r->runs[q],
                           (std::size_t) (r->runs[q + 1] - r->runs[q])});
        limit_ = reduced_ ? std::min(limit_, r->limit) : r->limit;
        reduced_ = true;
        return true;
    }

    // Points whose answer from the reach is not known to be the answer:
    // beyond the limit, or outside the node's cell.
    std::vector<std::size_t> rows_to_recheck(const Pts &pts, const double *d2) const {
        std::vector<std::size_t> rows;
        for (std::size_t p = 0; p < pts.n; ++p)
            if (!(d2[p] <= limit_) || !node_ ||
                !node_->cell.contains(pts.data[2 * p], pts.data[2 * p + 1]))
                rows.push_back(p);
        return rows;
    }

    // min_sq_dist again, on every segment, for the points that need it.
    void recheck_min(const std::size_t *list, std::size_t k, const Pts &pts, double *d2) {
        std::vector<std::size_t> rows = rows_to_recheck(pts, d2);
        if (rows.empty())
            return;
        std::vector<core::PartSet> full;
        unfocused([&] { collect(list, k, full, nullptr, nullptr); });
        std::vector<double> buf, again(rows.size(), INFINITY);
        Pts sub = gather(pts, rows.data(), rows.size(), buf);
        core::min_sq_dist(sub.data, sub.n, full.data(), full.size(), again.data());
        for (std::size_t r = 0; r < rows.size(); ++r)
            d2[rows[r]] = again[r];
    }

    static constexpr std::size_t kFewPoints = 16, kManyGeometries = 64;

    struct Read {
        vorn::GeomModel model;
        bool native = false;
    };
    // Buffers of the calls above, reused by the queries of a thread so that
    // a small query allocates nothing (a query run inside another takes
    // buffers of its own).
    struct Scratch {
        std::vector<core::PartSet> sets;
        std::vector<std::int64_t> set_pos;
        std::vector<std::size_t> python;
        std::vector<core::Nearest> near;

        static std::vector<std::unique_ptr<Scratch>> &pool() {
            thread_local std::vector<std::unique_ptr<Scratch>> p;
            return p;
        }
        static std::unique_ptr<Scratch> take() {
            std::vector<std::unique_ptr<Scratch>> &p = pool();
            if (p.empty())
                return std::make_unique<Scratch>();
            std::unique_ptr<Scratch> s = std::move(p.back());
            p.pop_back();
            return s;
        }
        static void give(std::unique_ptr<Scratch> s) {
            // keep moderate buffers only
            constexpr std::size_t kKeep = std::size_t(1) << 20;
            if (s->sets.capacity() > kKeep || s->near.capacity() > kKeep || pool().size() >= 4)
                return;
            pool().push_back(std::move(s));
        }
    };
    vorn::Metric metric_;
    bool scaled_, inverted_;
    vorn::Snapshot snap_;
    std::unordered_map<std::size_t, Read> read_;
    const std::unordered_map<std::size_t, Read> *shared_ = nullptr; // another engine's
    const Focus *node_ = nullptr;
    bool reduced_ = false;
    double limit_ = 0.0;
    std::unique_ptr<Scratch> scratch_;
    std::vector<core::PartSet> &sets_;
    std::vector<std::int64_t> &set_pos_;
    std::vector<std::size_t> &python_;
    std::vector<core::Nearest> &near_;
};

// The quadtree route of a query: the points grouped by the node answering
// for them, each group's geometry indexes (wrapped into the field's range,
// ascending), every index any group consults (ascending, once), and what
// the measuring reads of each group's cell.
struct TreeRoute {
    Grouping gr;
    std::vector<std::vector<std::size_t>> lists;
    std::vector<std::size_t> consulted;
    std::vector<Focus> cells;     // per group
    std::vector<char> has_cell;   // per group: whether its node is a native cell
    std::vector<std::vector<vorn::Reach>> owned; // the reach copied by own_reach()
    bool stale = false; // see tree_route

    const Focus *focus(std::size_t g) const { return has_cell[g] ? &cells[g] : nullptr; }
    // Copies the reach of the groups' cells: from then on the measuring
    // reads nothing of the tree, which an edit may change meanwhile (see
    // tree_route).
    void own_reach() {
        if (!owned.empty())
            return;
        owned.assign(cells.size(), {});
        for (std::size_t g = 0; g < cells.size(); ++g)
            if (cells[g].reach) {
                owned[g] = *cells[g].reach;
                cells[g].reach = &owned[g];
            }
    }
};

// `walk_free`: the walk may run without the GIL; then, when an edit ran
// meanwhile (edit_epoch() moved from `epoch`), the route is left `stale`
// and nothing more is read.
inline TreeRoute tree_route(nb::handle tree, const vorn::F64 &pts, long max_depth, std::size_t G,
                            bool walk_free = false, std::uint64_t epoch = 0) {
    TreeRoute r;
    r.gr = group_by_node(tree, pts, max_depth, true, false, walk_free);
    if (walk_free && edit_epoch() != epoch) {
        r.stale = true;
        return r;
    }
    const bool native = r.gr.objects.empty(); // else group_by_node read the lists
    const std::size_t groups = r.gr.groups.nodes.size();
    r.lists.resize(groups);
    r.cells.resize(groups);
    r.has_cell.assign(groups, 0);
    std::vector<char> seen(G, 0);
    for (std::size_t g = 0; g < groups; ++g) {
        std::vector<std::size_t> &list = r.lists[g];
        vorn::NodeList l;
        if (native) {
            if (r.gr.groups.nodes[g]) // (else its arena gave its cells to another: none)
                l = vorn::node_list(r.gr.groups.nodes[g]);
        } else {
            l.idx = r.gr.lists[g].data();
            l.n = r.gr.lists[g].size();
        }
        list.reserve(l.n);
        for (std::size_t e = 0; e < l.n; ++e) {
            const std::size_t at = wrap_index(l.idx[e], G);
            list.push_back(at);
            if (!seen[at]) {
                seen[at] = 1;
                r.consulted.push_back(at);
            }
        }
        if (!std::is_sorted(list.begin(), list.end())) // (a build lists them ascending)
            std::stable_sort(list.begin(), list.end());
        if (const vorn::NodeRef &node = r.gr.groups.nodes[g]) {
            r.has_cell[g] = 1;
            r.cells[g].cell = node.rec().cell;
            r.cells[g].reach = node.arena->cells.reach_at(node.index);
        }
    }
    std::sort(r.consulted.begin(), r.consulted.end());
    // what the measuring reads of the tree is the query's own from here: a
    // geometry's Python method (or a finalizer) may edit the tree meanwhile
    r.own_reach();
    return r;
}

// A query's start and its quadtree route (when it takes one) read together:
// the walk of many points runs without the GIL, and when an edit of a field
// ran meanwhile the query starts again, from the field as it is now, and
// walks with the GIL held. `start()` reads the query's start.
struct Started {
    QueryStart q;
    std::optional<TreeRoute> route; // on the quadtree route with geometries
};
template <typename Start> Started start_with_route(const PerilMap &f, const vorn::F64 &pts, Start start) {
    for (int attempt = 0;; ++attempt) {
        Started s{start(), std::nullopt};
        if (!s.q.tree_route() || s.q.G == 0)
            return s;
        const bool free = attempt == 0 && f.edit_depth == 0 && vorn::native_tree(s.q.tree);
        s.route.emplace(tree_route(s.q.tree, pts, s.q.depth, s.q.G, free, edit_epoch()));
        if (!s.route->stale)
            return s;
    }
}

// Runs `each(rows, k, sub, list)` for every group of points that share the
// quadtree node answering for them: `sub` holds the group's points, `list`
// the node's geometry indexes. Groups whose node lists nothing are skipped.
// `engine` is focused on each group's node.
template <typename Each>
void for_groups(const TreeRoute &r, const vorn::F64 &pts, Engine &engine, Each each) {
    std::vector<double> buf;
    for (std::size_t g = 0; g < r.lists.size(); ++g) {
        const std::vector<std::size_t> &list = r.lists[g];
        if (list.empty())
            continue;
        const std::size_t *rows = r.gr.groups.order.data() + r.gr.groups.start[g];
        const std::size_t k = r.gr.groups.start[g + 1] - r.gr.groups.start[g];
        Pts sub = gather(Pts::of(pts), rows, k, buf);
        engine.focus(r.focus(g));
        each(rows, k, sub, list);
    }
    engine.focus(nullptr);
}

// ---- large calls: blocks over threads ----

// A call with at least this many points takes the large-call route (the
// quadtree's walk in blocks, then the measuring in blocks).
constexpr std::size_t kLargeCall = 2048;
// Measuring work (points times geometries) in one block.
constexpr std::size_t kBlockWork = std::size_t(1) << 16;
// Points of one geometry in one block, at most.
constexpr std::size_t kBlockPoints = 8192;

// As for_groups, the groups split in blocks over threads: `each(engine,
// rows, k, sub, list)` with an engine per block, made by `make()`, for
// every group, also those whose node lists nothing. Without the GIL when
// `release`.
template <typename Make, typename Each>
void groups_in_blocks(const TreeRoute &r, const vorn::F64 &pts, bool release, Make make,
                      Each each) {
    // pieces of groups (a large group is cut in runs of points), and blocks
    // of consecutive pieces, each of about kBlockWork
    struct Piece {
        std::size_t group, begin, end; // rows order[begin .. end)
    };
    std::vector<Piece> pieces;
    std::vector<std::size_t> cut{0};
    std::size_t work = 0;
    for (std::size_t g = 0; g < r.lists.size(); ++g) {
        // a group whose node lists nothing is passed on too (with its empty list)
        const std::size_t listed = std::max<std::size_t>(1, r.lists[g].size());
        const std::size_t step = std::max<std::size_t>(64, kBlockWork / listed);
        for (std::size_t b = r.gr.groups.start[g], end = r.gr.groups.start[g + 1]; b < end;) {
            const std::size_t e = std::min(end, b + step);
            pieces.push_back({g, b, e});
            work += (e - b) * listed;
            b = e;
            if (work >= kBlockWork) {
                cut.push_back(pieces.size());
                work = 0;
            }
        }
    }
    if (cut.back() != pieces.size())
        cut.push_back(pieces.size());
    // the points without their array object: no reference is counted in a block
    const Pts all{pts.data, pts.shape[0], {}};
    vorn::run_blocks(cut.size() - 1, release, [&](std::size_t b) {
        Engine engine = make();
        std::vector<double> buf;
        for (std::size_t p = cut[b]; p < cut[b + 1]; ++p) {
            const Piece &piece = pieces[p];
            const std::size_t *rows = r.gr.groups.order.data() + piece.begin;
            const std::size_t k = piece.end - piece.begin;
            Pts sub = gather(all, rows, k, buf);
            engine.focus(r.focus(piece.group));
            each(engine, rows, k, sub, r.lists[piece.group]);
        }
    });
}

// The points of a direct call split in blocks over threads: `each(engine,
// first, sub)` for the points [first, first + sub.n), with an engine per
// block made by `make()`; `per_point` is the measuring work of one point
// against `geoms` geometries.
template <typename Make, typename Each>
void points_in_blocks(const vorn::F64 &pts, std::size_t per_point, std::size_t geoms,
                      bool release, Make make, Each each) {
    const std::size_t n = pts.shape[0];
    // blocks of about kBlockWork; a block reads the parts of every geometry
    // first, so that of many geometries measures 64 points at least (and of
    // a few very long ones a few points)
    const std::size_t least = geoms >= 64 ? 64 : 4;
    const std::size_t size =
        std::clamp<std::size_t>(kBlockWork / std::max<std::size_t>(1, per_point), least, 8192);
    vorn::run_blocks(vorn::block_count(n, size), release, [&](std::size_t b) {
        Engine engine = make();
        const std::size_t first = b * size, k = std::min(n, first + size) - first;
        Pts sub{pts.data + 2 * first, k, {}};
        each(engine, first, sub);
    });
}

// Whether a call of n points on the quadtree route, consulting `consulted`,
// takes the large-call route: many points, every geometry measured from the
// model (the blocks then run without the GIL).
inline bool large(Engine &engine, std::size_t n, const std::vector<std::size_t> &consulted) {
    return n >= kLargeCall && engine.without_python(consulted.data(), consulted.size());
}
// The same on the direct route, for the geometries at `list`: the work of
// one point (the parts it is measured against) when the call is large,
// else 0.
inline std::size_t large_direct(Engine &engine, std::size_t n,
                                const std::vector<std::size_t> &list) {
    if (n < 128 || n * list.size() < 2 * kBlockWork)
        return 0;
    return engine.parts_without_python(list.data(), list.size());
}

// Buffers of a block's groups, reused by the thread that runs them.
template <typename T> inline std::vector<T> &sized(std::vector<T> &buf, std::size_t k) {
    if (buf.capacity() > 65536 && k <= 65536)
        std::vector<T>().swap(buf); // a thread keeps no large buffer
    buf.resize(k);
    return buf;
}
inline std::vector<double> &block_buffer(std::size_t k) {
    thread_local std::vector<double> buf;
    return sized(buf, k);
}
inline std::vector<std::int64_t> &block_positions(std::size_t k) {
    thread_local std::vector<std::int64_t> buf;
    return sized(buf, k);
}

} // namespace vorn::field
