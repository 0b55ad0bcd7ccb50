#include "native/compiled.hpp"
#include "native/parallel.hpp"

#include <cstring>

namespace vorn {

int CompiledField::traverse(visitproc visit, void *arg) const {
    Py_VISIT(list.ptr());
    for (const CompiledEntry &e : entries) {
        Py_VISIT(e.obj.ptr());
        for (const nb::object &h : e.hold)
            Py_VISIT(h.ptr());
    }
    return 0;
}

namespace {

// The model in `slot`, ready to be changed: copied first while a query
// still reads the one it holds.
CompiledField &writable(CompiledPtr &slot) {
    if (!slot)
        slot = std::make_shared<CompiledField>();
    else if (slot.use_count() > 1)
        slot = std::make_shared<CompiledField>(*slot);
    return *slot;
}

// Objects the model lets go of are released only once it is consistent
// again (at the end of the call that changes it): releasing one may run a
// finalizer, which may edit the list or query the field.
using Dead = std::vector<nb::object>;

void forget(CompiledField &c, std::size_t i, Dead &dead) {
    CompiledEntry &e = c.entries[i];
    for (int m = 0; m < 3; ++m) {
        if (e.kind[m] == CompiledEntry::Cached)
            c.stale_parts[m] += e.end[m] - e.begin[m];
        e.kind[m] = CompiledEntry::Unread;
        e.begin[m] = e.end[m] = 0;
    }
    for (nb::object &h : e.hold)
        dead.push_back(std::move(h));
    e.hold.clear();
    e.geom = nullptr;
    e.version = 0;
}

// Entry i now stands for the list's item `obj`.
void adopt(CompiledField &c, std::size_t i, PyObject *obj, Dead &dead) {
    for (int m = 0; m < 3; ++m)
        c.complete[m] = c.ordered[m] = false;
    forget(c, i, dead);
    CompiledEntry &e = c.entries[i];
    c.items[i] = obj;
    dead.push_back(std::move(e.obj));
    if (!obj) {
        e.obj = nb::object();
        return;
    }
    e.obj = nb::borrow(obj);
    if (is_native_exact(obj)) {
        e.geom = nb::inst_ptr<RGJGeometry>(obj);
        e.geom->observed = true;
        e.version = e.geom->version;
    }
}

// The items of a list object as they are now.
void list_view(nb::handle list, PyObject **&items, std::size_t &n) {
    items = PySequence_Fast_ITEMS(list.ptr());
    n = (std::size_t) PyList_GET_SIZE(list.ptr());
}

bool same_items(const CompiledField *c, nb::handle list) {
    if (!c || !c->list.is(list))
        return false;
    PyObject **items;
    std::size_t n;
    list_view(list, items, n);
    return n == c->items.size() &&
           (n == 0 || std::memcmp(items, c->items.data(), n * sizeof(PyObject *)) == 0);
}

// Makes the entries follow the list: same list object, same length, the
// same objects at every position; a new list starts a new model. Runs no
// Python code (what it lets go of goes to `dead`).
void follow_list(CompiledField &c, nb::handle list, Dead &dead) {
    if (!c.list.is(list)) {
        for (std::size_t i = 0; i < c.entries.size(); ++i)
            adopt(c, i, nullptr, dead);
        dead.push_back(std::move(c.list));
        c = CompiledField();
        c.list = nb::borrow(list);
    }
    PyObject **items;
    std::size_t n;
    list_view(list, items, n);
    const std::size_t old = c.entries.size();
    for (std::size_t i = n; i < old; ++i)
        adopt(c, i, nullptr, dead);
    c.entries.resize(n);
    c.items.resize(n, nullptr);
    for (std::size_t i = 0; i < n; ++i)
        if (c.items[i] != items[i])
            adopt(c, i, items[i], dead);
}

// Compacts the flat part arrays once most of them are no longer used.
void compact(CompiledField &c, int m) {
    if (c.stale_parts[m] < 1024 || 2 * c.stale_parts[m] < c.parts[m].size())
        return;
    std::vector<core::LivePart> fresh;
    fresh.reserve(c.parts[m].size() - c.stale_parts[m]);
    for (CompiledEntry &e : c.entries) {
        if (e.kind[m] != CompiledEntry::Cached)
            continue;
        const std::uint32_t b = (std::uint32_t) fresh.size();
        fresh.insert(fresh.end(), c.parts[m].begin() + e.begin[m], c.parts[m].begin() + e.end[m]);
        e.begin[m] = b;
        e.end[m] = (std::uint32_t) fresh.size();
    }
    c.parts[m] = std::move(fresh);
    c.stale_parts[m] = 0;
}

// Reads entry i under metric m; errors of the geometry propagate and leave
// the entry unread.
void read_entry(CompiledField &c, std::size_t i, Metric metric) {
    const int m = (int) metric;
    CompiledEntry &e = c.entries[i];
    if (!e.geom) {
        e.kind[m] = CompiledEntry::PerQuery;
        return;
    }
    // the parts are kept only when the geometry did not change while they
    // were read (reading may run Python code) since the entry took it
    RGJGeometry *g = e.geom;
    const std::uint64_t version = e.version;
    GeomModel model;
    const bool native = g->build_model(model, metric);
    nb::object held = metric == Metric::Inverse  ? g->inv_repulsion
                      : metric == Metric::Direct ? g->repulsion
                                                 : g->eye_repulsion;
    const double *matrix = g->live_matrix(metric);
    CompiledEntry &now = c.entries[i];
    if (!native || !model.live || !matrix || g->version != version || now.geom != g ||
        now.version != version) {
        now.kind[m] = CompiledEntry::PerQuery;
        return;
    }
    now.begin[m] = (std::uint32_t) c.parts[m].size();
    for (const core::PartSet &s : model.sets)
        c.parts[m].push_back({s.p, s.v, s.count, matrix});
    now.end[m] = (std::uint32_t) c.parts[m].size();
    now.kind[m] = CompiledEntry::Cached;
    for (nb::object &k : model.keep)
        now.hold.push_back(std::move(k));
    now.hold.push_back(std::move(held));
}

bool entry_current(const CompiledEntry &e, Metric metric) {
    if (e.kind[(int) metric] == CompiledEntry::Unread)
        return false;
    return !e.geom || e.geom->version == e.version;
}

// A model of a sequence that is not a list: read afresh for one query.
Snapshot one_off(nb::handle seq, Metric metric) {
    auto c = std::make_shared<CompiledField>();
    nb::list items;
    for (nb::handle h : seq)
        items.append(h);
    Dead dead;
    follow_list(*c, items, dead);
    for (std::size_t i = 0; i < c->size(); ++i)
        read_entry(*c, i, metric);
    return c;
}

// A cached part measured now; a metric that is no longer finite raises the
// geometry's own error.
core::PartSet measured(const CompiledEntry &e, const core::LivePart &part, Metric metric) {
    core::PartSet s;
    if (!core::measure_now(part, s)) {
        // (the geometry's own error reads it, which needs the GIL)
        if (!without_gil())
            e.geom->metric_matrix(metric); // raises the geometry's own error
        raise(PyExc_ValueError, "the geometry's metric is not finite");
    }
    return s;
}

} // namespace

Snapshot compiled_all(CompiledPtr &slot, nb::handle list, Metric metric) {
    if (!PyList_CheckExact(list.ptr()))
        return one_off(list, metric);
    const int m = (int) metric;
    const std::uint64_t now = geometry_epoch();
    if (same_items(slot.get(), list) && slot->epoch == now && slot->complete[m])
        return slot;
    Dead dead; // released last, see Dead
    CompiledField &c = writable(slot);
    // ours while we read: a query that a geometry's conversion runs
    // meanwhile works on a copy
    CompiledPtr keep = slot;
    follow_list(c, list, dead);
    for (std::size_t i = 0; i < c.size(); ++i) {
        CompiledEntry &e = c.entries[i];
        if (e.geom && e.geom->version != e.version)
            adopt(c, i, c.items[i], dead);
    }
    c.epoch = now;
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c.entries[i].kind[m] == CompiledEntry::Unread)
            read_entry(c, i, metric);
    compact(c, m);
    // reading runs no Python code that could change the entries unseen (an
    // edit meanwhile works on a copy), so the flags hold for this model
    bool ordered = true;
    std::uint32_t next = 0;
    for (const CompiledEntry &e : c.entries) {
        ordered = ordered && e.kind[m] == CompiledEntry::Cached && e.begin[m] == next;
        next = e.end[m];
    }
    c.complete[m] = true;
    c.ordered[m] = ordered;
    return keep;
}

Snapshot compiled_for(CompiledPtr &slot, nb::handle list, Metric metric, const std::size_t *idx,
                      std::size_t k) {
    if (!PyList_CheckExact(list.ptr()))
        return one_off(list, metric);
    PyObject **items;
    std::size_t n;
    list_view(list, items, n);
    CompiledField *c = slot.get();
    bool current = c && c->list.is(list) && c->items.size() == n;
    for (std::size_t j = 0; current && j < k; ++j) {
        const std::size_t i = idx[j];
        current = i < n && c->items[i] == items[i] && entry_current(c->entries[i], metric);
    }
    if (current)
        return slot;
    Dead dead; // released last, see Dead
    CompiledField &w = writable(slot);
    CompiledPtr keep = slot;
    if (!w.list.is(list) || w.items.size() != n)
        follow_list(w, list, dead);
    // reading an entry may run Python code, which may change the list: the
    // entries are taken first, from the list as it is now
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = idx[j];
        if (i >= w.items.size())
            raise(PyExc_RuntimeError, "the field's geometry list changed while it was read");
        if (w.items[i] != items[i] || (w.entries[i].geom && w.entries[i].geom->version !=
                                                                w.entries[i].version))
            adopt(w, i, items[i], dead);
    }
    for (std::size_t j = 0; j < k; ++j)
        if (w.entries[idx[j]].kind[(int) metric] == CompiledEntry::Unread)
            read_entry(w, idx[j], metric);
    compact(w, (int) metric);
    return keep;
}

Snapshot loose_items(const std::vector<nb::object> &items) {
    auto c = std::make_shared<CompiledField>();
    c->entries.resize(items.size());
    c->items.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        c->entries[i].obj = items[i];
        c->items[i] = items[i].ptr();
    }
    return c;
}

bool cached_sets(const CompiledField &c, std::size_t i, Metric metric,
                 std::vector<core::PartSet> &out) {
    const CompiledEntry &e = c.entries[i];
    if (e.kind[(int) metric] != CompiledEntry::Cached)
        return false;
    for (const core::LivePart *p = c.begin_parts(i, metric), *end = c.end_parts(i, metric);
         p != end; ++p) {
        out.push_back(measured(e, *p, metric));
    }
    return true;
}

namespace {

// The geometries a list names may lie anywhere on the heap (a selection,
// a cell's list): the loops over them ask for the memory of the geometries
// a few steps ahead (their entry first, then their arrays) so that it
// arrives while the ones before are measured.
constexpr std::size_t kAhead = 8;

inline void prefetch(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    // as an instruction: the builtin may be dropped as having no effect
    asm volatile("prefetcht0 %0" : : "m"(*(const char *) p));
#else
    __builtin_prefetch(p);
#endif
}

inline void read_ahead(const CompiledField &c, const std::size_t *list, std::size_t j,
                       std::size_t k, int m) {
    if (j + 2 * kAhead < k)
        prefetch(&c.entries[list[j + 2 * kAhead]]);
    if (j + kAhead < k) {
        const CompiledEntry &a = c.entries[list[j + kAhead]];
        if (a.kind[m] == CompiledEntry::Cached && a.begin[m] < a.end[m]) {
            const core::LivePart &lp = c.parts[m][a.begin[m]];
            prefetch(lp.p);
            prefetch(lp.m);
        }
    }
}

// Runs each(j, set) for the cached parts of list[from..k) in order, up to
// the first entry that is not cached; returns its position (k: none).
template <typename Each>
std::size_t each_cached(const CompiledField &c, const std::size_t *list, std::size_t from,
                        std::size_t k, Metric metric, Each each) {
    const int m = (int) metric;
    const CompiledEntry *entries = c.entries.data();
    const core::LivePart *parts = c.parts[m].data();
    for (std::size_t j = from; j < k; ++j) {
        read_ahead(c, list, j, k, m);
        const CompiledEntry &e = entries[list[j]];
        if (e.kind[m] != CompiledEntry::Cached)
            return j;
        for (std::uint32_t q = e.begin[m]; q < e.end[m]; ++q)
            each(j, measured(e, parts[q], metric));
    }
    return k;
}

} // namespace

std::size_t cached_run(const CompiledField &c, const std::size_t *list, std::size_t from,
                       std::size_t k, Metric metric, std::vector<core::PartSet> &out,
                       std::vector<std::int64_t> *owner) {
    return each_cached(c, list, from, k, metric, [&](std::size_t j, const core::PartSet &s) {
        out.push_back(s);
        if (owner)
            owner->push_back((std::int64_t) j);
    });
}



bool fold_all_few(const CompiledField &c, Metric metric, const double *x, std::size_t n,
                  double *d2) {
    const int m = (int) metric;
    if (!c.ordered[m])
        return false;
    const std::size_t total = c.entries.empty() ? 0 : c.entries.back().end[m];
    const core::LivePart *parts = c.parts[m].data();
    // the geometry's own error for a metric that is not finite: the entry
    // whose parts hold q raises it
    auto refuse = [&](std::size_t q) {
        for (const CompiledEntry &e : c.entries)
            if (e.begin[m] <= q && q < e.end[m])
                measured(e, parts[q], metric);
        raise(PyExc_ValueError, "a geometry's metric is not finite");
    };
    if (n != 1) {
        for (std::size_t q = 0; q < total; ++q) {
            core::PartSet s;
            if (!core::measure_now(parts[q], s))
                refuse(q);
            core::fold_sq_dist_few(x, n, s, d2);
        }
        return true;
    }
    // one point: the values of measure_now and part_sq_dist, with the
    // minimum kept in a variable (no write to the parts can reach it). The
    // minimum of cleaned distances is the cleaned minimum (a NaN never
    // compares less), so only the minimum is cleaned. The metrics are
    // checked all at once: `finite` stays 0 exactly while every entry is
    // finite (inf - inf and NaN give NaN); else the first one that is not
    // raises its geometry's error.
    const double px = x[0], py = x[1];
    double one = d2[0], finite = 0.0;
    for (std::size_t q = 0; q < total; ++q) {
        const core::LivePart &l = parts[q];
        const double a = l.m[0], b = l.m[1], cm = l.m[2], dm = l.m[3];
        finite += (a - a) + (b - b) + (cm - cm) + (dm - dm);
        const core::SymMat2 metric_q = core::sym(core::Mat2{a, b, cm, dm});
        if (!l.v) {
            for (std::size_t j = 0; j < l.count; ++j) {
                const double d = metric_q.qform(px - l.p[2 * j], py - l.p[2 * j + 1]);
                one = d < one ? d : one;
            }
        } else {
            const core::PartSet s{metric_q, l.p, l.v, l.count};
            double folded = one;
            core::fold_sq_dist_few(x, 1, s, &folded);
            one = folded;
        }
    }
    if (!(finite == 0.0))
        for (std::size_t q = 0; q < total; ++q) {
            core::PartSet s;
            if (!core::measure_now(parts[q], s))
                refuse(q);
        }
    d2[0] = core::clean_sq_dist(one);
    return true;
}

std::size_t cached_fold_few(const CompiledField &c, const std::size_t *list, std::size_t from,
                            std::size_t k, Metric metric, const double *x, std::size_t n,
                            double *d2) {
    return each_cached(c, list, from, k, metric, [&](std::size_t, const core::PartSet &s) {
        core::fold_sq_dist_few(x, n, s, d2);
    });
}

std::size_t cached_nearest_few(const CompiledField &c, const std::size_t *list, std::size_t from,
                               std::size_t k, Metric metric, const double *x, std::size_t n,
                               core::Nearest *best, core::PartSet *chosen) {
    return each_cached(c, list, from, k, metric, [&](std::size_t j, const core::PartSet &s) {
        core::fold_nearest_few(x, n, s, (std::int64_t) j, best, chosen);
    });
}

} // namespace vorn
