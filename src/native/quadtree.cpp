#include "native/quadtree.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/fp.hpp"
#include "native/arrays.hpp"
#include "native/geometry.hpp"
#include "native/parallel.hpp"

namespace vorn {

using namespace nb::literals;

namespace {

PyObject *node_type = nullptr;
PyObject *tree_type = nullptr;
PyObject *arena_type = nullptr;

// Safety limits of a build: no tree deeper than this, nor one whose memory
// is estimated above a limit (a cell costs its record and the slack of
// the storage, kNodeBytes, and a listed geometry kEntryBytes): 2048 MB, or
// the number of MB in the environment variable VORN_MAX_TREE_MB.
constexpr long kMaxDepth = 32;
constexpr double kNodeBytes = (double) sizeof(core::ArenaNode) + 48.0, kEntryBytes = 16.0;

double max_tree_bytes() {
    double mb = 2048.0;
    if (const char *env = std::getenv("VORN_MAX_TREE_MB")) {
        char *end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && *end == '\0' && v > 0.0 && std::isfinite(v))
            mb = v;
        else
            warn(("VORN_MAX_TREE_MB=" + std::string(env) +
                  " is not a positive number of MB; the limit stays 2048 MB")
                     .c_str());
    }
    return mb * 1048576.0;
}

// The smallest cell side a build may reach, in units in the last place (ulp)
// of the largest coordinate of the tree's extent. A cell's centre is its
// parent's plus or minus a quarter side and its edges its centre plus or
// minus a half side: each level adds at most one rounding (half an ulp) to
// where a cell sits, so at the depth limit of 32 levels its computed edges
// are within about 17 ulps of the exact grid. With sides of at least 2^10
// ulps that is under 1/60 of the smallest cell: the cells stay the grid the
// settings describe (a child's centre never collapses onto its parent's, and
// two builds on one extent cut it alike), and locate() never hands a point to
// a cell whose computed square does not hold it, so every answer comes from
// a cell whose listing covers the point.
constexpr double kMinSideUlps = 1024.0;

// The unit in the last place of a finite x >= 0 (the smallest subnormal for 0).
double ulp_of(double x) {
    const double smallest = std::numeric_limits<double>::denorm_min();
    if (!(x > 0.0))
        return smallest;
    return std::fmax(std::ldexp(1.0, std::ilogb(x) - 52), smallest);
}

using I64Array = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

} // namespace

// ---- records -------------------------------------------------------------------

NodeExtra &NodeArena::extra(std::uint32_t i) {
    core::ArenaNode &n = cells.nodes[i];
    if (n.extra == core::kNoExtra) {
        if (extras.size() >= (std::size_t) core::kNoExtra)
            raise(PyExc_ValueError, "too many quadtree nodes hold arrays or outside references");
        extras.emplace_back();
        n.extra = (std::uint32_t) (extras.size() - 1);
    }
    return extras[n.extra];
}

void NodeArena::add_tree() {
    if (trees++ == 0)
        hold_views(true);
}

void NodeArena::drop_tree() {
    if (trees > 0 && --trees == 0)
        hold_views(false);
}

void NodeArena::hold_views(bool hold) {
    if (hold == holds_views)
        return;
    holds_views = hold;
    if (hold) {
        // a view whose last reference is gone is being freed (a weak
        // reference's callback runs meanwhile): it leaves the table rather
        // than being brought back to life
        for (auto it = views.begin(); it != views.end();) {
            if (Py_REFCNT(it->second) > 0) {
                Py_INCREF(it->second);
                ++it;
            } else {
                it = views.erase(it);
            }
        }
        return;
    }
    // releasing a view may free it (it then leaves the table)
    std::vector<PyObject *> held;
    for (auto &kv : views)
        held.push_back(kv.second);
    for (PyObject *v : held)
        Py_DECREF(v);
}

int NodeArena::traverse(visitproc visit, void *arg) const {
    if (holds_views)
        for (auto &kv : views)
            Py_VISIT(kv.second);
    for (const NodeExtra &e : extras) {
        Py_VISIT(e.rgj_idx.ptr());
        Py_VISIT(e.rgj_risks.ptr());
        for (const nb::object &k : e.kid)
            Py_VISIT(k.ptr());
        for (const nb::object &k : e.neighbors)
            Py_VISIT(k.ptr());
    }
    return 0;
}

void NodeArena::clear() {
    // only references are dropped: the records stay usable by the views
    // that may still read them
    hold_views(false);
    std::vector<NodeExtra> dropped;
    dropped.swap(extras);
    for (core::ArenaNode &n : cells.nodes) {
        if (n.outside_lists) {
            n.outside_lists = false;
            n.n = 0;
        }
        for (std::int32_t &k : n.kid)
            if (k == core::kOutsideChild)
                k = core::kNoChild;
        n.extra = core::kNoExtra;
    }
}

namespace {

NodeArena *arena_ptr(nb::handle owner) { return nb::inst_ptr<NodeArena>(owner); }

nb::object new_arena() {
    if (!arena_type)
        raise(PyExc_RuntimeError, "vorn.field.quadtree is not loaded");
    nb::object obj = nb::inst_alloc(arena_type);
    NodeArena *a = new (nb::inst_ptr<NodeArena>(obj)) NodeArena();
    a->self = obj.ptr();
    nb::inst_mark_ready(obj);
    return obj;
}

QuadNode &view_node(nb::handle view) { return *nb::inst_ptr<QuadNode>(view); }

// Moves every cell of `from` into `into` (views, extras and all); `from` is
// left empty.
void absorb(NodeArena &into, NodeArena &from) {
    nb::object keep = nb::borrow(from.self); // the views below may hold its last references
    const std::uint32_t extra_off = (std::uint32_t) into.extras.size();
    if (into.extras.size() + from.extras.size() >= (std::size_t) core::kNoExtra)
        raise(PyExc_ValueError, "too many quadtree nodes hold arrays or outside references");
    into.python_lists = true; // the moved cells were put together from Python
    const std::uint32_t off = into.cells.absorb(std::move(from.cells));
    for (std::size_t i = off; i < into.cells.nodes.size(); ++i)
        if (into.cells.nodes[i].extra != core::kNoExtra)
            into.cells.nodes[i].extra += extra_off;
    for (NodeExtra &e : from.extras)
        into.extras.push_back(std::move(e));
    from.extras.clear();
    std::unordered_map<std::uint32_t, PyObject *> moved;
    moved.swap(from.views);
    nb::handle into_obj(into.self);
    for (auto &kv : moved) {
        if (Py_REFCNT(kv.second) == 0)
            continue; // being freed: it stays with `from`, and out of any table
        QuadNode &v = view_node(kv.second);
        v.index = kv.first + off;
        v.owner = nb::borrow(into_obj);
        into.views[v.index] = kv.second;
        if (into.holds_views)
            Py_INCREF(kv.second);
    }
}

} // namespace

NodeList node_list(const NodeRef &r) {
    const core::ArenaNode &n = r.rec();
    if (n.outside_lists)
        return {r.arena->extras[n.extra].idx, n.n};
    return {r.arena->cells.indexes(n), n.n};
}

std::vector<double> node_risks(const NodeRef &r) {
    const core::ArenaNode &n = r.rec();
    if (!n.outside_lists)
        return std::vector<double>(r.arena->cells.risks(n), r.arena->cells.risks(n) + n.n);
    F64 a = to_f64(r.arena->extras[n.extra].rgj_risks, "rgj_risks");
    return std::vector<double>(a.data, a.data + a.size);
}

NodeRef child_ref(const NodeRef &r, int q) {
    const std::int32_t k = r.rec().kid[q];
    if (k >= 0)
        return {r.arena, (std::uint32_t) k};
    if (k == core::kOutsideChild)
        if (QuadNode *c = node_ptr(r.arena->extras[r.rec().extra].kid[q]))
            return c->ref();
    return {};
}

nb::object child_object(const NodeRef &r, int q) {
    const std::int32_t k = r.rec().kid[q];
    if (k >= 0)
        return view_of({r.arena, (std::uint32_t) k});
    if (k == core::kOutsideChild)
        return r.arena->extras[r.rec().extra].kid[q];
    return nb::none();
}

void set_cell_lists(const NodeRef &r, const std::int64_t *idx, const double *risks,
                    std::size_t n) {
    nb::object old_idx, old_risks; // released last
    if (NodeExtra *e = r.arena->extra_if(r.index)) {
        old_idx = std::move(e->rgj_idx);
        old_risks = std::move(e->rgj_risks);
        e->idx = nullptr;
    }
    r.arena->cells.set_lists(r.index, idx, risks, n);
}

void clear_cell_slots(const NodeRef &r) {
    std::vector<nb::object> old; // released last
    if (NodeExtra *e = r.arena->extra_if(r.index)) {
        for (nb::object &k : e->kid)
            old.push_back(std::move(k));
        for (nb::object &k : e->neighbors)
            old.push_back(std::move(k));
    }
    for (std::int32_t &k : r.rec().kid)
        k = core::kNoChild;
}

nb::object view_of(const NodeRef &r) {
    auto it = r.arena->views.find(r.index);
    // a view being freed (no references left) is not handed out again
    if (it != r.arena->views.end() && Py_REFCNT(it->second) > 0)
        return nb::borrow(it->second);
    if (!node_type)
        raise(PyExc_RuntimeError, "vorn.field.quadtree is not loaded");
    nb::object obj = nb::inst_alloc(node_type);
    QuadNode *v = new (nb::inst_ptr<QuadNode>(obj)) QuadNode();
    v->owner = nb::borrow(r.arena->self);
    v->index = r.index;
    nb::inst_mark_ready(obj);
    r.arena->views[r.index] = obj.ptr();
    if (r.arena->holds_views)
        Py_INCREF(obj.ptr());
    return obj;
}

QuadNode::~QuadNode() {
    if (!owner.is_valid())
        return;
    NodeArena &a = arena();
    auto it = a.views.find(index);
    if (it != a.views.end() && nb::inst_ptr<QuadNode>(it->second) == this)
        a.views.erase(it);
}

NodeArena &QuadNode::arena() const { return *arena_ptr(owner); }

int QuadNode::traverse(visitproc visit, void *arg) const {
    Py_VISIT(owner.ptr());
    return 0;
}

nb::object QuadNode::idx_array() {
    arena().python_lists = true; // they may be edited in place from now on
    while (!rec().outside_lists) {
        // making the arrays may run a collection, whose finalizers may edit
        // this cell, add cells to its store or move it to another store: the
        // record is read once they exist
        const std::uint32_t count = rec().n;
        OutI64 ia = new_i64({count});
        OutF64 ra = new_f64({count});
        NodeArena &a = arena();
        const std::uint32_t i = index;
        if (a.cells.nodes[i].outside_lists || a.cells.nodes[i].n != count)
            continue;
        const core::ArenaNode &n = a.cells.nodes[i];
        std::copy(a.cells.indexes(n), a.cells.indexes(n) + count, ia.data);
        std::copy(a.cells.risks(n), a.cells.risks(n) + count, ra.data);
        NodeExtra &e = a.extra(i);
        core::ArenaNode &m = a.cells.nodes[i];
        // what the extra held is released last
        nb::object old_idx = std::move(e.rgj_idx), old_risks = std::move(e.rgj_risks);
        a.cells.stale += m.n;
        e.rgj_idx = std::move(ia.obj);
        e.idx = ia.data;
        e.rgj_risks = std::move(ra.obj);
        m.outside_lists = true;
        a.cells.drop_reach(i);
    }
    return arena().extras[rec().extra].rgj_idx;
}

nb::object QuadNode::risk_array() {
    idx_array();
    return arena().extras[rec().extra].rgj_risks;
}

void QuadNode::set_rgj_idx(nb::handle value) {
    nb::handle np = numpy();
    nb::object a = np.attr("asarray")(value);
    if (nb::cast<long>(a.attr("ndim")) != 1)
        raise(PyExc_ValueError, "rgj_idx must be a one-dimensional array of geometry indexes");
    const std::string kind = nb::cast<std::string>(nb::str(a.attr("dtype").attr("kind")));
    if (nb::cast<long>(a.attr("size")) > 0 && kind != "i" && kind != "u")
        raise(PyExc_TypeError, "rgj_idx must hold integers, got dtype %S",
              a.attr("dtype").ptr());
    a = np.attr("ascontiguousarray")(a, "dtype"_a = "int64");
    I64Array view = nb::cast<I64Array>(a, false);
    if (view.shape(0) >= 0xffffffffu)
        raise(PyExc_ValueError, "rgj_idx is too long");
    idx_array(); // the risks become an array of their own first
    NodeExtra &e = arena().extras[rec().extra];
    // the old array is released last, when the record already follows the new one
    nb::object old = std::move(e.rgj_idx);
    e.rgj_idx = a;
    e.idx = view.data();
    rec().n = (std::uint32_t) view.shape(0);
}

void QuadNode::set_rgj_risks(nb::handle value) {
    F64 a = to_f64(value, "rgj_risks");
    if (a.ndim != 1)
        raise(PyExc_ValueError, "rgj_risks must be a one-dimensional array");
    idx_array();
    NodeExtra &e = arena().extras[rec().extra];
    nb::object old = std::move(e.rgj_risks);
    e.rgj_risks = a.owner;
}

void QuadNode::set_lists(const std::vector<std::int64_t> &indexes,
                         const std::vector<double> &risks) {
    if (indexes.size() != risks.size())
        raise(PyExc_ValueError, "a node needs as many risks as indexes, got %zu and %zu",
              risks.size(), indexes.size());
    arena().python_lists = true;
    set_cell_lists(ref(), indexes.data(), risks.data(), indexes.size());
}

void QuadNode::set_child(int slot, nb::handle value) {
    QuadNode *child = value.is_none() ? nullptr : node_ptr(value);
    if (!value.is_none() && !child)
        raise(PyExc_TypeError, "a child must be a QuadNode or None, got %s",
              type_name_of(value).c_str());
    // children are one level deeper: this keeps every tree finite and acyclic
    if (child && child->rec().depth != rec().depth + 1)
        raise(PyExc_ValueError, "a child of a node of depth %ld must have depth %ld, got %ld",
              (long) rec().depth, (long) rec().depth + 1, (long) child->rec().depth);
    nb::object old; // released last
    if (rec().kid[slot] == core::kOutsideChild)
        old = std::move(arena().extras[rec().extra].kid[slot]);
    if (!child) {
        rec().kid[slot] = core::kNoChild;
        return;
    }
    // a native node's arena and this node's become one, the one no tree is
    // rooted in moving into the other (the smaller one when neither is a
    // tree's); between two trees' arenas, and for a subclass's node, the
    // child is held as it is
    arena().python_lists = true;
    if (exact_node(value) && &child->arena() != &arena()) {
        NodeArena &mine = arena(), &theirs = child->arena();
        if (theirs.trees == 0 &&
            (mine.trees > 0 || mine.cells.nodes.size() >= theirs.cells.nodes.size()))
            absorb(mine, theirs);
        else if (mine.trees == 0)
            absorb(theirs, mine);
    }
    if (exact_node(value) && &child->arena() == &arena()) {
        rec().kid[slot] = (std::int32_t) child->index;
        return;
    }
    NodeExtra &e = arena().extra(index);
    e.kid[slot] = nb::borrow(value);
    rec().kid[slot] = core::kOutsideChild;
}

nb::object QuadNode::neighbor(int slot) const {
    if (NodeExtra *e = arena().extra_if(index))
        if (e->neighbors[slot].is_valid())
            return e->neighbors[slot];
    return nb::none();
}

void QuadNode::set_neighbor(int slot, nb::handle value) {
    if (value.is_none() && !arena().extra_if(index))
        return;
    nb::object old = std::move(arena().extra(index).neighbors[slot]);
    arena().extra(index).neighbors[slot] = nb::borrow(value);
}

QuadTree::QuadTree() : field(nb::none()), root(nb::none()), leaves(nb::none()) {}

QuadTree::~QuadTree() { set_root(nb::none()); }

int QuadTree::traverse(visitproc visit, void *arg) const {
    Py_VISIT(field.ptr());
    Py_VISIT(root.ptr());
    Py_VISIT(leaves.ptr());
    return 0;
}

void QuadTree::clear() {
    field = nb::none();
    set_root(nb::none());
    leaves = nb::none();
}

void QuadTree::set_root(nb::handle node) {
    QuadNode *n = node.is_none() ? nullptr : node_ptr(node);
    if (n)
        n->arena().add_tree();
    nb::object old = std::move(root);
    root = nb::borrow(node);
    if (QuadNode *o = old.is_valid() && !old.is_none() ? node_ptr(old) : nullptr)
        o->arena().drop_tree();
}

NodeRef QuadTree::root_ref() const {
    QuadNode *r = root.is_none() ? nullptr : node_ptr(root);
    if (!r)
        raise(PyExc_TypeError, "the quadtree's root is not a QuadNode");
    return r->ref();
}

nb::object QuadTree::leaves_set() {
    if (leaves.is_none()) {
        nb::object s = nb::steal(PySet_New(nullptr));
        if (!s.is_valid())
            throw nb::python_error();
        if (!root.is_none())
            collect_leaves(root_ref(), s);
        leaves = std::move(s);
    }
    return leaves;
}

void register_quadtree_types(nb::handle nt, nb::handle tt, nb::handle at) {
    node_type = nt.ptr();
    tree_type = tt.ptr();
    arena_type = at.ptr();
}

QuadNode *node_ptr(nb::handle obj) {
    if (!node_type || !obj.is_valid() || obj.is_none())
        return nullptr;
    int r = PyObject_IsInstance(obj.ptr(), node_type);
    if (r < 0)
        throw nb::python_error();
    if (r == 0 || !nb::inst_ready(obj))
        return nullptr;
    return nb::inst_ptr<QuadNode>(obj);
}

QuadNode *exact_node(nb::handle obj) {
    if (!node_type || (PyObject *) Py_TYPE(obj.ptr()) != node_type || !nb::inst_ready(obj))
        return nullptr;
    return nb::inst_ptr<QuadNode>(obj);
}

QuadTree *native_tree(nb::handle obj) {
    if (!tree_type || (PyObject *) Py_TYPE(obj.ptr()) != tree_type || !nb::inst_ready(obj))
        return nullptr;
    return nb::inst_ptr<QuadTree>(obj);
}

nb::object new_node(const core::Cell &cell, long depth) {
    nb::object owner = new_arena();
    NodeArena &a = *arena_ptr(owner);
    a.cells.add(cell, (int) depth);
    return view_of({&a, 0});
}

void init_node(nb::handle self, QuadNode *n, const core::Cell &cell, long depth) {
    nb::object owner = new_arena();
    NodeArena &a = *arena_ptr(owner);
    a.cells.add(cell, (int) depth);
    new (n) QuadNode();
    n->owner = std::move(owner);
    n->index = 0;
    a.views[0] = self.ptr();
}

// ---- building ------------------------------------------------------------------

namespace {

double positive_limit(nb::handle value, const char *what, double if_none) {
    if (value.is_none())
        return if_none;
    const double v = to_double(value);
    if (!(v > 0.0))
        raise(PyExc_ValueError, "%s must be a positive number, got %R", what, value.ptr());
    return v;
}

constexpr std::uint32_t kNone = 0xffffffffu;

// The cells and listed geometries a build has made so far, over all its
// threads.
struct Budget {
    std::atomic<std::size_t> nodes{1}, entries{0};
    double max_bytes = max_tree_bytes();
};

// A subtree whose growth is left to a block of a parallel build: its root
// (made, listed, with its reach) and what that root lists.
struct Deferred {
    std::uint32_t node;
    std::vector<std::int64_t> listed;
};

// Builds cells into one arena. The models of the geometries are the
// build's (shared, read only, by the builders of all its threads).
struct Builder {
    const GeomModel *models = nullptr;
    const char *native = nullptr;
    const std::uint64_t *versions = nullptr; // 0: no reach for this geometry
    double threshold = 0.0; // -ln(risk_epsilon)
    double min_size = 0.0, max_size = INFINITY;
    core::Arena *cells = nullptr;
    Budget *budget = nullptr;
    // when set, grow() stops at this depth and leaves the subtrees there to
    // `deferred`
    long defer_depth = -1;
    std::vector<Deferred> *deferred = nullptr;

    void check_size() const {
        const std::size_t nodes = budget->nodes.load(std::memory_order_relaxed);
        const std::size_t entries = budget->entries.load(std::memory_order_relaxed);
        const double max_bytes = budget->max_bytes;
        const double bytes = kNodeBytes * (double) nodes + kEntryBytes * (double) entries;
        if (bytes > max_bytes)
            raise(PyExc_ValueError,
                  "the quadtree would need more than about %.1f MB (%zu cells and %zu listed "
                  "geometries so far), more than the limit of %.1f MB (VORN_MAX_TREE_MB); use a "
                  "larger minimum cell size",
                  bytes / 1048576.0, nodes, entries, max_bytes / 1048576.0);
    }

    double min_d2(std::int64_t g, const core::Cell &cell, std::uint32_t parent) const {
        if (!native[g])
            return 0.0; // measured its own way: assume it reaches every cell
        // a long geometry: the segment nearest to the cell is within the
        // parent's reach whenever it is near enough to be listed (the cell
        // lies in the parent's, see fill_reach)
        if (const Reach *r = parent != kNone ? cells->reach_of(parent, (std::size_t) g) : nullptr) {
            const core::PartSet &s = models[g].sets[0];
            double best = INFINITY;
            for (std::size_t k = 0; k + 1 < r->runs.size() && best > 0.0; k += 2)
                for (std::uint32_t q = r->runs[k]; q < r->runs[k + 1] && best > 0.0; ++q) {
                    const double d = core::part_sq_dist_to_cell(s, q, cell);
                    best = d < best ? d : best;
                }
            return best;
        }
        double best = INFINITY;
        for (const core::PartSet &s : models[g].sets) {
            const double d = core::min_sq_dist_to_cell(s, cell);
            best = d < best ? d : best;
        }
        return best;
    }

    // Lists the candidates whose risk can reach risk_epsilon in the node's
    // cell (all of them when list_all), with an upper bound of their risk.
    void fill(std::uint32_t node, const std::vector<std::int64_t> &candidates, bool list_all,
              std::vector<std::int64_t> &listed, std::uint32_t parent) {
        const core::Cell cell = cells->nodes[node].cell;
        listed.clear();
        std::vector<double> risks;
        for (std::int64_t g : candidates) {
            const double d = min_d2(g, cell, parent);
            if (list_all || d <= threshold) {
                listed.push_back(g);
                risks.push_back(d <= 0.0 ? INFINITY : std::exp(-d));
            }
        }
        double top = 0.0;
        for (double r : risks)
            top = r > top ? r : top;
        budget->entries.fetch_add(listed.size(), std::memory_order_relaxed);
        cells->set_lists(node, listed.data(), risks.data(), listed.size());
        cells->nodes[node].max_range = top;
        cells->nodes[node].zone = std::isinf(top) ? 0 : 1;
    }

    // The reach of every long geometry the node lists: the segments that can
    // be the nearest one to a point of the cell. Some segment is within
    // `ub` of every point of the cell (the largest distance over the cell
    // to a segment is at a corner, the distance being convex), so a segment
    // farther than ub from the whole cell is never the nearest. A child's
    // cell lies in its parent's, so only the parent's reach is searched.
    // `limit` is the smallest distance to the cell of a segment left out
    // (here or above): a point of the cell nearer than that to a kept
    // segment has its answer among the kept ones. Margins of 1e-9 (relative)
    // keep rounding on the safe side.
    void fill_reach(std::uint32_t node, std::uint32_t parent) {
        const core::Cell cell = cells->nodes[node].cell;
        const std::size_t n = cells->nodes[node].n;
        std::vector<Reach> found;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t g = (std::size_t) cells->indexes(cells->nodes[node])[j];
            if (versions[g] == 0)
                continue;
            const core::PartSet &s = models[g].sets[0];
            Reach r;
            r.geom = g;
            r.version = versions[g];
            r.count = s.count;
            r.p = s.p;
            r.v = s.v;
            r.metric[0] = s.metric.a;
            r.metric[1] = s.metric.h;
            r.metric[2] = s.metric.d;
            const Reach *above = parent != kNone ? cells->reach_of(parent, g) : nullptr;
            double left_out = above ? above->limit / (1.0 - 1e-9) : INFINITY;
            std::vector<std::uint32_t> all;
            if (!above)
                all = {0u, (std::uint32_t) s.count};
            const std::vector<std::uint32_t> &from = above ? above->runs : all;
            std::vector<double> near_cell;
            double ub = INFINITY;
            for (std::size_t k = 0; k + 1 < from.size(); k += 2)
                for (std::uint32_t q = from[k]; q < from[k + 1]; ++q) {
                    near_cell.push_back(core::part_sq_dist_to_cell(s, q, cell));
                    if (near_cell.back() < ub)
                        ub = std::fmin(ub, core::part_max_sq_dist_over_cell(s, q, cell));
                }
            const double keep = ub * (1.0 + 1e-9) + 1e-300;
            std::size_t at = 0;
            for (std::size_t k = 0; k + 1 < from.size(); k += 2)
                for (std::uint32_t q = from[k]; q < from[k + 1]; ++q) {
                    const double d = near_cell[at++];
                    if (!(d <= keep)) {
                        left_out = std::fmin(left_out, d);
                        continue;
                    }
                    if (!r.runs.empty() && r.runs.back() == q)
                        r.runs.back() = q + 1;
                    else
                        r.runs.insert(r.runs.end(), {q, q + 1});
                }
            r.limit = left_out * (1.0 - 1e-9);
            found.push_back(std::move(r));
        }
        cells->set_reach(node, std::move(found));
    }

    void grow(std::uint32_t node, const std::vector<std::int64_t> &listed) {
        const core::Cell cell = cells->nodes[node].cell;
        const int depth = cells->nodes[node].depth;
        if (depth == defer_depth) {
            deferred->push_back({node, listed});
            return;
        }
        const double side = cell.side;
        const bool split = side > 0.0 && depth < kMaxDepth &&
                           ((!listed.empty() && side / 2.0 >= min_size) || side > max_size);
        if (!split) {
            cells->nodes[node].leaf = true;
            return;
        }
        budget->nodes.fetch_add(4, std::memory_order_relaxed);
        check_size();
        cells->nodes[node].leaf = false;
        std::vector<std::int64_t> child_listed;
        for (int q = 0; q < 4; ++q) {
            const std::uint32_t child = cells->add(cell.child(q), depth + 1);
            cells->nodes[node].kid[q] = (std::int32_t) child;
            fill(child, listed, false, child_listed, node);
            fill_reach(child, node);
            grow(child, child_listed);
        }
    }
};

// Geometries from which a build grows its subtrees over threads.
constexpr std::size_t kParallelBuild = 256;

// grow() of the root over threads: the top levels first, then the subtrees
// below them in blocks, each into an arena of its own (the models are plain
// C++; the calling thread keeps the GIL, as a build is part of an edit of
// the field, which no query may see half done), then everything copied back
// into the root's arena in the order of a depth-first walk, the order
// grow() makes them in.
// The tree is the same, cell for cell and list for list, as grow() makes;
// on one thread too, where the blocks let Ctrl-C stop a long build.
void grow_in_blocks(Builder &b, const std::vector<std::int64_t> &listed) {
    std::vector<Deferred> deferred;
    b.defer_depth = 5; // up to 1024 subtrees
    b.deferred = &deferred;
    b.grow(0, listed);
    b.defer_depth = -1;
    b.deferred = nullptr;
    core::Arena &top = *b.cells;
    std::vector<core::Arena> parts(deferred.size());
    run_blocks(deferred.size(), false, [&](std::size_t t) {
        Builder sub = b;
        sub.cells = &parts[t];
        parts[t].copy_node(top, deferred[t].node, 0);
        sub.grow(0, deferred[t].listed);
    });
    std::unordered_map<std::uint32_t, std::size_t> part_of;
    for (std::size_t t = 0; t < deferred.size(); ++t)
        part_of.emplace(deferred[t].node, t);
    core::Arena out;
    struct Copy {
        const core::Arena &top;
        std::vector<core::Arena> &parts;
        const std::unordered_map<std::uint32_t, std::size_t> &part_of;
        core::Arena &out;
        std::uint32_t operator()(std::uint32_t node) const {
            auto it = part_of.find(node);
            if (it != part_of.end())
                return out.copy_subtree(parts[it->second], 0, 0);
            const std::uint32_t at = out.copy_node(top, node, 0);
            for (int q = 0; q < 4; ++q)
                if (top.nodes[node].kid[q] >= 0)
                    out.nodes[at].kid[q] = (std::int32_t) (*this)((std::uint32_t) top.nodes[node].kid[q]);
            return at;
        }
    };
    Copy{top, parts, part_of, out}(0);
    top = std::move(out);
}

// Centre and side of the root cell: the field's centre (or its box centre)
// and the larger entry of `size` (or of the field's size, or box extent).
core::Cell root_cell(nb::handle field, nb::handle size_arg) {
    nb::object bbox = nb::getattr(field, "bbox", nb::none());
    bool have_box = false;
    double box[4] = {0, 0, 0, 0};
    if (!bbox.is_none()) {
        nb::object dtype = nb::getattr(bbox, "dtype", nb::none());
        bool object_box = !dtype.is_none() &&
                          nb::str(dtype.attr("kind")).equal(nb::str("O"));
        bool has_none = false;
        if (object_box)
            for (nb::handle v : bbox.attr("flat"))
                has_none |= v.is_none();
        if (!has_none) {
            F64 b = to_f64(bbox, "bbox");
            if (b.size == 4) {
                std::copy(b.data, b.data + 4, box);
                have_box = std::isfinite(box[0]) && std::isfinite(box[1]) &&
                           std::isfinite(box[2]) && std::isfinite(box[3]);
            }
        }
    }
    core::Cell cell{0.0, 0.0, 0.0};
    nb::object centre = nb::getattr(field, "center_point", nb::none());
    if (!centre.is_none()) {
        F64 c = to_point(centre, "center_point");
        cell.cx = c.data[0];
        cell.cy = c.data[1];
    } else if (have_box) {
        cell.cx = core::midpoint(box[0], box[2]);
        cell.cy = core::midpoint(box[1], box[3]);
    }
    nb::object size = size_arg.is_none() ? nb::getattr(field, "size", nb::none())
                                         : nb::borrow(size_arg);
    if (!size.is_none()) {
        F64 s = to_f64(size, "size");
        if (s.size == 0)
            raise(PyExc_ValueError, "size must hold at least one number");
        double side = -INFINITY;
        for (std::size_t i = 0; i < s.size; ++i) {
            if (!std::isfinite(s.data[i]))
                raise(PyExc_ValueError, "size must hold finite numbers");
            side = s.data[i] > side ? s.data[i] : side;
        }
        cell.side = side;
    } else if (have_box) {
        cell.side = std::fmax(box[2] - box[0], box[3] - box[1]);
    }
    if (!(cell.side >= 0.0) || !std::isfinite(cell.side))
        raise(PyExc_ValueError, "the quadtree's side must be a finite number >= 0, got %R",
              nb::float_(cell.side).ptr());
    return cell;
}

} // namespace

void build_quadtree(QuadTree &tree, nb::handle field, const TreeOptions &opt) {
    if (!(opt.risk_epsilon > 0.0))
        raise(PyExc_ValueError, "risk_epsilon must be positive, got %R",
              nb::float_(opt.risk_epsilon).ptr());
    if (!std::isfinite(opt.conservative_tol) || opt.conservative_tol < 0.0)
        raise(PyExc_ValueError, "conservative_tol must be a finite number >= 0");

    Builder b;
    Budget budget;
    b.budget = &budget;
    nb::object rgjs = nb::getattr(field, "rgjs");
    std::vector<nb::object> geoms;
    for (nb::handle g : rgjs)
        geoms.push_back(nb::borrow(g));
    std::vector<GeomModel> models(geoms.size());
    std::vector<char> native(geoms.size());
    std::vector<std::uint64_t> versions(geoms.size(), 0);
    for (std::size_t i = 0; i < geoms.size(); ++i) {
        RGJGeometry *g = native_measure(geoms[i]);
        native[i] = g && g->build_model(models[i], Metric::Inverse);
        const std::vector<core::PartSet> &sets = models[i].sets;
        if (native[i] && is_native_exact(geoms[i]) && sets.size() == 1 && sets[0].v &&
            sets[0].count >= kReachMinSegments && sets[0].count < (std::size_t) UINT32_MAX)
            versions[i] = g->version;
    }
    b.models = models.data();
    b.native = native.data();
    b.versions = versions.data();
    b.threshold = -std::log(opt.risk_epsilon);

    const core::Cell extent = root_cell(field, opt.size);
    const nb::handle min_arg = opt.minimum_length_limit;
    if (min_arg.is_none() || min_arg.is(nb::ellipsis())) {
        b.min_size = extent.side / 64.0;
    } else {
        // 0 is the minimum such a tree (of side 0) reports, so it comes back
        // when a merge tree is built on the tree's own settings
        b.min_size = to_double(min_arg);
        if (!(b.min_size >= 0.0) || !std::isfinite(b.min_size))
            raise(PyExc_ValueError, "minimum_length_limit must be a number >= 0, got %R",
                  min_arg.ptr());
    }
    b.max_size = positive_limit(opt.maximum_length_limit, "maximum_length_limit", INFINITY);
    // cells split down to the minimum size near geometries, and everywhere
    // down to the maximum size
    const double finest = geoms.empty() ? b.max_size : std::fmin(b.min_size, b.max_size);
    if (opt.build && extent.side > 0.0 && extent.side / finest > std::ldexp(1.0, kMaxDepth))
        raise(PyExc_ValueError,
              "a cell size of %g in a tree of side %g needs more than %ld levels; use a "
              "larger minimum cell size",
              finest, extent.side, kMaxDepth);

    if (extent.side > 0.0) {
        const double far = std::fmax(std::fmax(std::fabs(extent.x0()), std::fabs(extent.x1())),
                                     std::fmax(std::fabs(extent.y0()), std::fabs(extent.y1())));
        // cell distances are measured to the cell's edges, which must be numbers
        if (!std::isfinite(far))
            raise(PyExc_ValueError,
                  "the quadtree's square (centre (%g, %g), side %g) reaches beyond the largest "
                  "float; give the field a smaller size or a centre nearer the origin",
                  extent.cx, extent.cy, extent.side);
        // the side of the deepest cells the build may make, by the rule of grow()
        double side = extent.side;
        long depth = 0;
        while (depth < kMaxDepth &&
               ((!geoms.empty() && side / 2.0 >= b.min_size) || side > b.max_size)) {
            side /= 2.0;
            ++depth;
        }
        const double limit = kMinSideUlps * ulp_of(far);
        if (opt.build && depth > 0 && side < limit)
            raise(PyExc_ValueError,
                  "minimum_cell_size (minimum_length_limit) is too small for this extent: cells "
                  "would reach a side of %g, and the smallest side allowed where coordinates "
                  "reach %g is %g (%g units in the last place)",
                  side, far, limit, kMinSideUlps);
    }

    nb::object root = new_node(extent, 0);
    NodeArena &arena = nb::inst_ptr<QuadNode>(root)->arena();
    b.cells = &arena.cells;
    std::vector<std::int64_t> all(geoms.size()), listed;
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = (std::int64_t) i;
    b.fill(0, all, true, listed, kNone);
    b.fill_reach(0, kNone);
    if (!opt.build) {
        arena.cells.nodes[0].leaf = true;
    } else if (geoms.size() >= kParallelBuild) {
        grow_in_blocks(b, listed);
    } else {
        b.grow(0, listed);
    }
    // the whole tree within the limit (the checks on the way see part of it:
    // on several threads, a part that depends on their pace)
    b.check_size();
    arena.cells.nodes.shrink_to_fit();
    arena.cells.idx.shrink_to_fit();
    arena.cells.risk.shrink_to_fit();

    tree.field = nb::borrow(field);
    tree.set_root(root);
    tree.leaves = nb::none();
    tree.conservative = opt.conservative;
    tree.min_sector_size = b.min_size;
    tree.max_sector_size = b.max_size;
    tree.risk_epsilon = opt.risk_epsilon;
    tree.conservative_tol = opt.conservative_tol;
    tree.extent = extent;
}

// ---- location --------------------------------------------------------------------

namespace {

// The walk of locate(): within one arena by index, to another only through
// a child held outside it. Without `trace`, only the selected node is
// followed (and `chain` is ignored).
template <bool trace>
inline Located walk(const NodeRef &root, double x, double y, long max_depth,
                    std::vector<NodeRef> *chain) {
    Located at{root, root};
    if (trace && chain)
        chain->push_back(root);
    NodeArena *arena = root.arena;
    const core::ArenaNode *cells = arena->cells.nodes.data();
    const core::ArenaNode *node = cells + root.index;
    if (!node->cell.contains(x, y))
        return at;
    const long top = node->depth;
    // a child is always one level deeper; anything else (a tree edited into a
    // cycle) ends the walk
    while (!node->leaf && (max_depth < 0 || node->depth - top < max_depth)) {
        const int q = node->cell.quadrant(x, y);
        const std::int32_t k = node->kid[q];
        NodeRef next;
        const core::ArenaNode *rec;
        if (k >= 0) {
            next = {arena, (std::uint32_t) k};
            rec = cells + k;
        } else if (k == core::kOutsideChild) {
            next = child_ref({arena, (std::uint32_t) (node - cells)}, q);
            if (!next)
                break;
            rec = &next.rec();
            arena = next.arena; // the walk goes on there (or ends below)
            cells = arena->cells.nodes.data();
        } else {
            break;
        }
        if (rec->depth != node->depth + 1 || rec->depth > kNodeDepthLimit)
            break;
        // the computed squares of the children meet the parent's dividing lines
        // only up to rounding: a point goes down only into a square that holds
        // it, whose listing is made for it (else the parent's, a superset, answers)
        if (!rec->cell.contains(x, y))
            break;
        node = rec;
        if (node->n > 0)
            at.selected = next;
        if (trace) {
            at.deepest = next;
            if (chain)
                chain->push_back(next);
        }
    }
    return at;
}

} // namespace

Located locate(const NodeRef &root, double x, double y, long max_depth,
               std::vector<NodeRef> *chain) {
    return walk<true>(root, x, y, max_depth, chain);
}

void order_groups(PointGroups &out, const std::vector<std::size_t> &group_of) {
    const std::size_t groups = out.nodes.size(), n = group_of.size();
    out.start.assign(groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        ++out.start[group_of[i] + 1];
    for (std::size_t g = 0; g < groups; ++g)
        out.start[g + 1] += out.start[g];
    out.order.resize(n);
    std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        out.order[fill[group_of[i]]++] = i;
}

PointGroups group_points(const NodeRef &root, const double *pts, std::size_t n,
                         long max_depth) {
    PointGroups out;
    std::vector<std::size_t> group_of(n);
    std::unordered_map<std::uint64_t, std::size_t> seen;
    std::unordered_map<NodeArena *, std::uint64_t> arenas{{root.arena, 0}};
    // many points: the groups of the root's cells in a table by index (no
    // hashing per point); cells held outside the root's arena go by hash
    constexpr std::uint32_t kNoGroup = 0xffffffffu;
    std::vector<std::uint32_t> by_index;
    if (n >= 1024 && n >= root.arena->cells.nodes.size() / 16)
        by_index.assign(root.arena->cells.nodes.size(), kNoGroup);
    for (std::size_t i = 0; i < n; ++i) {
        const NodeRef sel = walk<false>(root, pts[2 * i], pts[2 * i + 1], max_depth, nullptr).selected;
        std::size_t g;
        if (!out.nodes.empty() && out.nodes.back() == sel) {
            g = out.nodes.size() - 1;
        } else if (!by_index.empty() && sel.arena == root.arena &&
                   out.nodes.size() < kNoGroup) {
            std::uint32_t &slot = by_index[sel.index];
            if (slot == kNoGroup) {
                slot = (std::uint32_t) out.nodes.size();
                out.nodes.push_back(sel);
            }
            g = slot;
        } else {
            const std::uint64_t a = arenas.emplace(sel.arena, arenas.size()).first->second;
            auto it = seen.emplace((a << 32) | sel.index, out.nodes.size()).first;
            if (it->second == out.nodes.size())
                out.nodes.push_back(sel);
            g = it->second;
        }
        group_of[i] = g;
    }
    order_groups(out, group_of);
    return out;
}

namespace {

// The walk of group_points within the cells of one arena: the index of the
// node answering for (x, y); `outside` is set when the walk meets a child
// held outside the arena.
inline std::uint32_t walk_cells(const core::ArenaNode *cells, std::uint32_t root, double x,
                                double y, long max_depth, bool &outside) {
    std::uint32_t selected = root;
    const core::ArenaNode *node = cells + root;
    if (!node->cell.contains(x, y))
        return selected;
    const long top = node->depth;
    while (!node->leaf && (max_depth < 0 || node->depth - top < max_depth)) {
        const std::int32_t k = node->kid[node->cell.quadrant(x, y)];
        if (k == core::kOutsideChild) {
            outside = true;
            return selected;
        }
        if (k < 0)
            break;
        const core::ArenaNode *rec = cells + k;
        if (rec->depth != node->depth + 1 || rec->depth > kNodeDepthLimit ||
            !rec->cell.contains(x, y))
            break;
        node = rec;
        if (node->n > 0)
            selected = (std::uint32_t) k;
    }
    return selected;
}

constexpr std::size_t kWalkBlock = 4096;

} // namespace

bool group_points_blocks(const NodeRef &root, const double *pts, std::size_t n, long max_depth,
                         bool release, bool any_order, PointGroups &out) {
    NodeArena *arena = root.arena;
    std::vector<core::ArenaNode> copy;
    if (release)
        copy = arena->cells.nodes;
    const core::ArenaNode *cells = release ? copy.data() : arena->cells.nodes.data();
    const std::size_t count = arena->cells.nodes.size();
    std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> node_of(n);
    std::atomic<bool> outside{false};
    bool met_outside = false;
    released(release, [&] {
        // (a signal handler's Python code could change the cells that a walk
        // with the GIL reads: such a walk, short, does not run them)
        run_blocks(block_count(n, kWalkBlock), release, [&](std::size_t b) {
            bool seen = false;
            const std::size_t end = std::min(n, (b + 1) * kWalkBlock);
            for (std::size_t i = b * kWalkBlock; i < end; ++i)
                node_of[i] = walk_cells(cells, root.index, pts[2 * i], pts[2 * i + 1], max_depth,
                                        seen);
            if (seen)
                outside = true;
        }, SIZE_MAX, release);
        met_outside = outside.load();
        if (met_outside)
            return;
        if (any_order && count <= 2 * n && n < 0xffffffffu) {
            // a counting sort by cell index, in chunks over threads: each
            // chunk counts its points per cell, then puts them in place
            // (a chunk counts every cell: no more chunks than points per cell)
            const std::size_t chunks = std::min<std::size_t>(
                {(std::size_t) std::max(1, num_threads()), block_count(n, kWalkBlock),
                 std::max<std::size_t>(1, n / std::max<std::size_t>(1, count))});
            std::vector<std::vector<std::uint32_t>> seen(chunks);
            auto range = [&](std::size_t c) {
                return std::make_pair(c * n / chunks, (c + 1) * n / chunks);
            };
            run_blocks(chunks, release, [&](std::size_t c) {
                std::vector<std::uint32_t> &h = seen[c];
                h.assign(count, 0);
                const auto [lo, hi] = range(c);
                for (std::size_t i = lo; i < hi; ++i)
                    ++h[node_of[i]];
            });
            // the groups in the order of their cells; a chunk's points of a
            // cell follow those of the chunks before it
            out.start.assign(1, 0);
            for (std::uint32_t node = 0; node < count; ++node) {
                std::size_t at = out.start.back(), total = 0;
                for (std::size_t c = 0; c < chunks; ++c) {
                    const std::uint32_t k = seen[c][node];
                    seen[c][node] = (std::uint32_t) (at + total);
                    total += k;
                }
                if (total == 0)
                    continue;
                out.nodes.push_back({arena, node});
                out.start.push_back(at + total);
            }
            out.order.resize(n);
            run_blocks(chunks, release, [&](std::size_t c) {
                std::vector<std::uint32_t> &next = seen[c];
                const auto [lo, hi] = range(c);
                for (std::size_t i = lo; i < hi; ++i)
                    out.order[next[node_of[i]]++] = i;
            });
            return;
        }
        // groups in order of first appearance
        constexpr std::uint32_t kNoGroup = 0xffffffffu;
        std::vector<std::uint32_t> group_of_node(count, kNoGroup);
        std::vector<std::size_t> group_of(n);
        std::vector<std::uint32_t> first;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t &g = group_of_node[node_of[i]];
            if (g == kNoGroup) {
                g = (std::uint32_t) first.size();
                first.push_back(node_of[i]);
            }
            group_of[i] = g;
        }
        out.nodes.resize(first.size());
        for (std::size_t g = 0; g < first.size(); ++g)
            out.nodes[g] = {arena, first[g]};
        order_groups(out, group_of);
    });
    if (met_outside) {
        out = PointGroups();
        return false;
    }
    return true;
}

void collect_leaves(const NodeRef &node, nb::handle out_set) {
    std::vector<NodeRef> stack{node};
    while (!stack.empty()) {
        const NodeRef r = stack.back();
        stack.pop_back();
        const core::ArenaNode &n = r.rec();
        if (n.leaf) {
            if (PySet_Add(out_set.ptr(), view_of(r).ptr()) < 0)
                throw nb::python_error();
            continue;
        }
        for (int q = 0; q < 4; ++q) {
            const NodeRef c = child_ref(r, q);
            if (!c)
                continue;
            if (c.rec().depth != n.depth + 1 || c.rec().depth > kNodeDepthLimit)
                raise(PyExc_ValueError, "the quadtree is malformed: a child is not one level "
                                        "below its parent");
            stack.push_back(c);
        }
    }
}

} // namespace vorn
