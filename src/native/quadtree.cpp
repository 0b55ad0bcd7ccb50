#include "native/quadtree.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/fp.hpp"
#include "native/arrays.hpp"
#include "native/geometry.hpp"

namespace vorn {

using namespace nb::literals;

namespace {

PyObject *node_type = nullptr;
PyObject *tree_type = nullptr;

// Safety limits of a build: no tree deeper than this, nor one whose memory
// is estimated above a limit (a cell costs about kNodeBytes with its Python
// object, a listed geometry kEntryBytes): 2048 MB, or the number of MB in
// the environment variable VORN_MAX_TREE_MB.
constexpr long kMaxDepth = 32;
constexpr double kNodeBytes = 560.0, kEntryBytes = 16.0;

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

QuadNode::QuadNode() {
    for (nb::object &c : children)
        c = nb::none();
    for (nb::object &c : neighbors)
        c = nb::none();
}

void QuadNode::set_lists(std::vector<std::int64_t> &&indexes, std::vector<double> &&risks) {
    nb::object old_idx = std::move(rgj_idx), old_risks = std::move(rgj_risks);
    idx_store = std::move(indexes);
    risk_store = std::move(risks);
    idx = idx_store.data();
    n_idx = idx_store.size();
    reach.clear();
}

nb::object QuadNode::idx_array() {
    if (!rgj_idx.is_valid()) {
        OutI64 a = new_i64({idx_store.size()});
        std::copy(idx_store.begin(), idx_store.end(), a.data);
        rgj_idx = std::move(a.obj);
        idx = a.data;
        n_idx = idx_store.size();
        std::vector<std::int64_t>().swap(idx_store);
    }
    return rgj_idx;
}

nb::object QuadNode::risk_array() {
    if (!rgj_risks.is_valid()) {
        nb::object a = f64_array(risk_store.data(), {risk_store.size()});
        rgj_risks = std::move(a);
        std::vector<double>().swap(risk_store);
    }
    return rgj_risks;
}

int QuadNode::traverse(visitproc visit, void *arg) const {
    Py_VISIT(rgj_idx.ptr());
    Py_VISIT(rgj_risks.ptr());
    for (const nb::object &c : children)
        Py_VISIT(c.ptr());
    for (const nb::object &c : neighbors)
        Py_VISIT(c.ptr());
    return 0;
}

void QuadNode::clear() {
    for (int q = 0; q < 4; ++q)
        set_child(q, nb::none());
    for (nb::object &c : neighbors)
        c = nb::none();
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
    // the old array is released last, when the view already follows the new one
    nb::object old = std::move(rgj_idx);
    rgj_idx = a;
    idx = view.data();
    n_idx = view.shape(0);
    std::vector<std::int64_t>().swap(idx_store);
    reach.clear();
}

void QuadNode::set_rgj_risks(nb::handle value) {
    F64 a = to_f64(value, "rgj_risks");
    if (a.ndim != 1)
        raise(PyExc_ValueError, "rgj_risks must be a one-dimensional array");
    nb::object old = std::move(rgj_risks);
    rgj_risks = a.owner;
    std::vector<double>().swap(risk_store);
}

void QuadNode::set_child(int slot, nb::handle value) {
    QuadNode *child = value.is_none() ? nullptr : node_ptr(value);
    if (!value.is_none() && !child)
        raise(PyExc_TypeError, "a child must be a QuadNode or None, got %s",
              type_name_of(value).c_str());
    // children are one level deeper: this keeps every tree finite and acyclic
    if (child && child->depth != depth + 1)
        raise(PyExc_ValueError, "a child of a node of depth %ld must have depth %ld, got %ld",
              depth, depth + 1, child->depth);
    kids[slot] = child;
    children[slot] = nb::borrow(value);
}

QuadTree::QuadTree() : field(nb::none()), root(nb::none()), leaves(nb::none()) {}

int QuadTree::traverse(visitproc visit, void *arg) const {
    Py_VISIT(field.ptr());
    Py_VISIT(root.ptr());
    Py_VISIT(leaves.ptr());
    return 0;
}

void QuadTree::clear() {
    field = nb::none();
    root = nb::none();
    leaves = nb::none();
}

void register_quadtree_types(nb::handle nt, nb::handle tt) {
    node_type = nt.ptr();
    tree_type = tt.ptr();
}

QuadNode *node_ptr(nb::handle obj) {
    if (!node_type || obj.is_none())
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
    if (!node_type)
        raise(PyExc_RuntimeError, "vorn.field.quadtree is not loaded");
    nb::object obj = nb::inst_alloc(node_type);
    QuadNode *n = nb::inst_ptr<QuadNode>(obj);
    new (n) QuadNode();
    n->cell = cell;
    n->depth = depth;
    nb::inst_mark_ready(obj);
    return obj;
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

struct Builder {
    std::vector<GeomModel> models;
    std::vector<char> native;
    std::vector<std::uint64_t> versions; // 0: no reach for this geometry
    double threshold = 0.0; // -ln(risk_epsilon)
    double min_size = 0.0, max_size = INFINITY;
    nb::handle leaves;
    std::size_t nodes = 1, entries = 0;
    double max_bytes = max_tree_bytes();

    void check_size() const {
        const double bytes = kNodeBytes * (double) nodes + kEntryBytes * (double) entries;
        if (bytes > max_bytes)
            raise(PyExc_ValueError,
                  "the quadtree would need more than about %.1f MB (%zu cells and %zu listed "
                  "geometries so far), more than the limit of %.1f MB (VORN_MAX_TREE_MB); use a "
                  "larger minimum cell size",
                  bytes / 1048576.0, nodes, entries, max_bytes / 1048576.0);
    }

    double min_d2(std::int64_t g, const core::Cell &cell, const QuadNode *parent) const {
        if (!native[g])
            return 0.0; // measured its own way: assume it reaches every cell
        // a long geometry: the segment nearest to the cell is within the
        // parent's reach whenever it is near enough to be listed (the cell
        // lies in the parent's, see fill_reach)
        if (const Reach *r = parent ? parent->reach_of((std::size_t) g) : nullptr) {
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
    void fill(QuadNode &node, const std::vector<std::int64_t> &candidates, bool list_all,
              std::vector<std::int64_t> &listed, const QuadNode *parent) {
        listed.clear();
        std::vector<double> risks;
        for (std::int64_t g : candidates) {
            const double d = min_d2(g, node.cell, parent);
            if (list_all || d <= threshold) {
                listed.push_back(g);
                risks.push_back(d <= 0.0 ? INFINITY : std::exp(-d));
            }
        }
        double top = 0.0;
        for (double r : risks)
            top = r > top ? r : top;
        entries += listed.size();
        node.set_lists(std::vector<std::int64_t>(listed), std::move(risks));
        node.boundary_max_range = top;
        node.boundary_zone = std::isinf(top) ? 0 : 1;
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
    void fill_reach(QuadNode &node, const QuadNode *parent) {
        for (std::size_t j = 0; j < node.n_idx; ++j) {
            const std::size_t g = (std::size_t) node.idx[j];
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
            const Reach *above = parent ? parent->reach_of(g) : nullptr;
            double left_out = above ? above->limit / (1.0 - 1e-9) : INFINITY;
            std::vector<std::uint32_t> all;
            if (!above)
                all = {0u, (std::uint32_t) s.count};
            const std::vector<std::uint32_t> &from = above ? above->runs : all;
            std::vector<double> near_cell;
            double ub = INFINITY;
            for (std::size_t k = 0; k + 1 < from.size(); k += 2)
                for (std::uint32_t q = from[k]; q < from[k + 1]; ++q) {
                    near_cell.push_back(core::part_sq_dist_to_cell(s, q, node.cell));
                    if (near_cell.back() < ub)
                        ub = std::fmin(ub, core::part_max_sq_dist_over_cell(s, q, node.cell));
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
            node.reach.push_back(std::move(r));
        }
    }

    void grow(nb::handle obj, const std::vector<std::int64_t> &listed) {
        QuadNode &node = *nb::inst_ptr<QuadNode>(obj);
        const double side = node.cell.side;
        const bool split = side > 0.0 && node.depth < kMaxDepth &&
                           ((!listed.empty() && side / 2.0 >= min_size) || side > max_size);
        if (!split) {
            node.leaf = true;
            if (PySet_Add(leaves.ptr(), obj.ptr()) < 0)
                throw nb::python_error();
            return;
        }
        nodes += 4;
        check_size();
        node.leaf = false;
        std::vector<std::int64_t> child_listed;
        for (int q = 0; q < 4; ++q) {
            nb::object child = new_node(node.cell.child(q), node.depth + 1);
            fill(*nb::inst_ptr<QuadNode>(child), listed, false, child_listed, &node);
            fill_reach(*nb::inst_ptr<QuadNode>(child), &node);
            node.set_child(q, child);
            grow(child, child_listed);
        }
    }
};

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
    nb::object rgjs = nb::getattr(field, "rgjs");
    std::vector<nb::object> geoms;
    for (nb::handle g : rgjs)
        geoms.push_back(nb::borrow(g));
    b.models.resize(geoms.size());
    b.native.resize(geoms.size());
    b.versions.assign(geoms.size(), 0);
    for (std::size_t i = 0; i < geoms.size(); ++i) {
        RGJGeometry *g = native_measure(geoms[i]);
        b.native[i] = g && g->build_model(b.models[i], Metric::Inverse);
        const std::vector<core::PartSet> &sets = b.models[i].sets;
        if (b.native[i] && is_native_exact(geoms[i]) && sets.size() == 1 && sets[0].v &&
            sets[0].count >= kReachMinSegments && sets[0].count < (std::size_t) UINT32_MAX)
            b.versions[i] = g->version;
    }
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

    // the build makes objects by the hundred thousand, none of them garbage:
    // the cyclic collector is paused meanwhile (it would walk the growing
    // tree again and again)
    struct GcPause {
        int was = PyGC_Disable();
        ~GcPause() {
            if (was)
                PyGC_Enable();
        }
    } pause;
    nb::object leaves = nb::steal(PySet_New(nullptr));
    if (!leaves.is_valid())
        throw nb::python_error();
    b.leaves = leaves;
    nb::object root = new_node(extent, 0);
    std::vector<std::int64_t> all(geoms.size()), listed;
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = (std::int64_t) i;
    b.fill(*nb::inst_ptr<QuadNode>(root), all, true, listed, nullptr);
    b.fill_reach(*nb::inst_ptr<QuadNode>(root), nullptr);
    if (opt.build) {
        b.grow(root, listed);
    } else {
        nb::inst_ptr<QuadNode>(root)->leaf = true;
        if (PySet_Add(leaves.ptr(), root.ptr()) < 0)
            throw nb::python_error();
    }

    tree.field = nb::borrow(field);
    tree.root = root;
    tree.leaves = leaves;
    tree.conservative = opt.conservative;
    tree.min_sector_size = b.min_size;
    tree.max_sector_size = b.max_size;
    tree.risk_epsilon = opt.risk_epsilon;
    tree.conservative_tol = opt.conservative_tol;
    tree.extent = extent;
}

// ---- location --------------------------------------------------------------------

namespace {
QuadNode *root_of(nb::handle root_obj) {
    QuadNode *root = node_ptr(root_obj);
    if (!root)
        raise(PyExc_TypeError, "the quadtree's root is not a QuadNode");
    return root;
}

Located locate_from(QuadNode *root, PyObject *root_obj, double x, double y, long max_depth,
                    std::vector<PyObject *> *chain) {
    Located at{root, root_obj, root, root_obj};
    if (chain)
        chain->push_back(root_obj);
    if (!root->cell.contains(x, y))
        return at;
    QuadNode *node = root;
    // a child is always one level deeper; anything else (a tree edited into a
    // cycle) ends the walk
    while (!node->leaf && (max_depth < 0 || node->depth - root->depth < max_depth)) {
        const int q = node->cell.quadrant(x, y);
        QuadNode *next = node->kids[q];
        if (!next || next->depth != node->depth + 1 || next->depth > kNodeDepthLimit)
            break;
        // the computed squares of the children meet the parent's dividing lines
        // only up to rounding: a point goes down only into a square that holds
        // it, whose listing is made for it (else the parent's, a superset, answers)
        if (!next->cell.contains(x, y))
            break;
        PyObject *obj = node->children[q].ptr();
        node = next;
        at.deepest = node;
        at.deepest_obj = obj;
        if (node->n_idx > 0) {
            at.selected = node;
            at.selected_obj = obj;
        }
        if (chain)
            chain->push_back(obj);
    }
    return at;
}
} // namespace

Located locate(nb::handle root_obj, double x, double y, long max_depth,
               std::vector<PyObject *> *chain) {
    return locate_from(root_of(root_obj), root_obj.ptr(), x, y, max_depth, chain);
}

PointGroups group_points(const QuadTree &tree, const double *pts, std::size_t n,
                         long max_depth) {
    static std::uint64_t epoch = 0;
    const std::uint64_t stamp = ++epoch;
    PointGroups out;
    QuadNode *root = root_of(tree.root);
    std::vector<std::size_t> group_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Located at =
            locate_from(root, tree.root.ptr(), pts[2 * i], pts[2 * i + 1], max_depth, nullptr);
        QuadNode *sel = at.selected;
        if (sel->stamp != stamp) {
            sel->stamp = stamp;
            sel->group = out.nodes.size();
            out.nodes.push_back(at.selected_obj);
        }
        group_of[i] = sel->group;
    }
    const std::size_t groups = out.nodes.size();
    out.start.assign(groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        ++out.start[group_of[i] + 1];
    for (std::size_t g = 0; g < groups; ++g)
        out.start[g + 1] += out.start[g];
    out.order.resize(n);
    std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        out.order[fill[group_of[i]]++] = i;
    return out;
}

void collect_leaves(nb::handle node, nb::handle out_set) {
    QuadNode *n = node_ptr(node);
    if (!n)
        return;
    if (n->leaf) {
        if (PySet_Add(out_set.ptr(), node.ptr()) < 0)
            throw nb::python_error();
        return;
    }
    for (int q = 0; q < 4; ++q) {
        QuadNode *c = n->kids[q];
        if (!c)
            continue;
        if (c->depth != n->depth + 1 || c->depth > kNodeDepthLimit)
            raise(PyExc_ValueError, "the quadtree is malformed: a child is not one level "
                                    "below its parent");
        collect_leaves(n->children[q], out_set);
    }
}

} // namespace vorn
