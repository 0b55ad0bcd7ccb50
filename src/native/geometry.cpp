/*
 * Implements the native geometry record: its stored arrays, the checks on new coordinates and
 * repulsion, the process-wide epoch and version counters, the part model that distance routines
 * measure, and the Python-facing methods (squared distance, risk, contact points, gradient,
 * bounding box, export, repr). Setters convert and validate every input before assigning any
 * field, then call touch() so the change reaches the caches. Measuring methods build a GeomModel
 * of part sets under a metric and hand it to the core routines. Objects that are not exactly a
 * registered native type fall back to their own Python methods.
 */
#include "native/geometry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vorn {

using namespace nb::literals;

// ---- fields -----------------------------------------------------------------

RGJGeometry::RGJGeometry()
    : coordinates(nb::none()), repulsion(nb::none()), inv_repulsion(nb::none()),
      eye_repulsion(nb::none()), grad_matrix(nb::none()), properties(nb::none()),
      bbox(nb::none()) {}

RGJGeometry::~RGJGeometry() = default;

namespace {
// Shared by every geometry. Callers compare a remembered geometry_epoch() value with the current
// one to tell whether any geometry may have changed since.
std::atomic<std::uint64_t> epoch{1};
// One counter for all geometries, so each version handed out is unique across them. It starts at 1
// and next_geometry_version returns the incremented value, so the first version given is 2.
std::atomic<std::uint64_t> versions{1};
} // namespace

// Acquire pairs with the acq_rel increment in advance_geometry_epoch.
std::uint64_t geometry_epoch() { return epoch.load(std::memory_order_acquire); }
// Returns the value after the increment: from 1 the call stores and returns 2.
std::uint64_t advance_geometry_epoch() { return epoch.fetch_add(1, std::memory_order_acq_rel) + 1; }
std::uint64_t next_geometry_version() {
    return versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Returns the field itself so callers can chain it; a None field raises TypeError naming the type
// and the field.
const nb::object &RGJGeometry::require(const nb::object &value, const char *name) const {
    if (value.is_none())
        raise(PyExc_TypeError, "%s.%s is not set (None)", type_name(), name);
    return value;
}

// Keeps a raw row pointer only when the box is a frozen float64 array readable in place with an
// even element count. frozen_box holds the reference that keeps frozen_rows valid; for any other
// box all three are reset. A 2x2 box gives frozen_count 2.
void RGJGeometry::store_bbox(nb::object box) {
    F64 a;
    // Evaluated before `box` is moved into bbox, while it is still usable.
    const bool frozen = is_frozen_f64(box) && f64_in_place(box, a) && a.size % 2 == 0;
    bbox = std::move(box);
    frozen_box = frozen ? bbox : nb::object();
    frozen_rows = frozen ? a.data : nullptr;
    frozen_count = frozen ? a.size / 2 : 0;
}

// Garbage-collector traversal: every Python object the record holds is visited, including
// frozen_box, which may or may not be the same object as bbox.
int RGJGeometry::traverse(visitproc visit, void *arg) const {
    Py_VISIT(frozen_box.ptr());
    Py_VISIT(coordinates.ptr());
    Py_VISIT(repulsion.ptr());
    Py_VISIT(inv_repulsion.ptr());
    Py_VISIT(eye_repulsion.ptr());
    Py_VISIT(grad_matrix.ptr());
    Py_VISIT(properties.ptr());
    Py_VISIT(bbox.ptr());
    return 0;
}

// Drops every reference so reference cycles through the record can be broken; the pointer and
// count tied to frozen_box are reset along with it.
void RGJGeometry::clear() {
    // garbage: no live field or cache holds it (one that did would keep it
    // reachable), so the caches need no word of this change
    version = next_geometry_version();
    coordinates = nb::none();
    repulsion = nb::none();
    inv_repulsion = nb::none();
    eye_repulsion = nb::none();
    grad_matrix = nb::none();
    properties = nb::none();
    bbox = nb::none();
    frozen_box = nb::object();
    frozen_rows = nullptr;
    frozen_count = 0;
}

// ---- validation ---------------------------------------------------------------

F64 to_vertices(nb::handle value, const char *what, std::size_t min_rows) {
    // Accepts only a 2-D array of shape (n, 2) with n >= min_rows and all values finite; the
    // message picks "row" or "rows" from min_rows.
    F64 a = to_f64(value, what);
    if (a.ndim != 2 || a.shape[1] != 2)
        raise(PyExc_ValueError, "%s must be rows of (x, y), got shape %s", what,
              shape_str(a).c_str());
    if (a.shape[0] < min_rows)
        raise(PyExc_ValueError, "%s must have at least %zu row%s, got %zu", what,
              min_rows, min_rows == 1 ? "" : "s", a.shape[0]);
    require_finite(a, what);
    return a;
}

// None yields a default-constructed Mat2 with no checks. Otherwise the checks run in order:
// singular raises numpy's LinAlgError, a symmetric part that is not positive definite raises
// ValueError, and an inverse or gradient matrix that overflows raises ValueError.
core::Mat2 to_repulsion(nb::handle value) {
    if (value.is_none())
        return core::Mat2{};
    core::Mat2 m = to_mat2(value, "repulsion");
    core::Mat2 inv;
    if (!core::invert(m, inv)) {
        nb::object err = nb::module_::import_("numpy.linalg").attr("LinAlgError");
        raise(err.ptr(), "repulsion is a singular matrix");
    }
    if (!core::positive_definite(m))
        raise(PyExc_ValueError,
              "repulsion must be positive definite (its symmetric part has an "
              "eigenvalue <= 0)");
    // the inverse and the gradient matrix inv + inv^T must both be finite
    if (!core::is_finite(inv) || !core::is_finite(core::add(inv, core::transpose(inv))))
        raise(PyExc_ValueError, "repulsion is too close to singular to invert");
    return m;
}

// Returns a frozen 2x2 array whose first row is the minimum and second the maximum per axis. Rows
// (1, 5) and (3, 2) give [[1, 2], [3, 5]].
nb::object box_of_rows(const F64 &rows) {
    const std::size_t k = rows.size / 2;
    if (k == 0)
        raise(PyExc_ValueError, "a bounding box needs at least one (x, y) row");
    // The first row seeds both corners, so the loop starts at row 1.
    double lo[2] = {rows.data[0], rows.data[1]}, hi[2] = {lo[0], lo[1]};
    for (std::size_t i = 1; i < k; ++i) {
        for (int c = 0; c < 2; ++c) {
            const double v = rows.data[2 * i + c];
            lo[c] = v < lo[c] ? v : lo[c];
            hi[c] = v > hi[c] ? v : hi[c];
        }
    }
    const double box[4] = {lo[0], lo[1], hi[0], hi[1]};
    return frozen_f64_array(box, {2, 2});
}

// A point takes exactly one (x, y) pair of shape (2,). Its box is that pair twice, so lo equals
// hi.
void RGJGeometry::set_coordinates(nb::handle value) {
    F64 a = to_f64(value, "coordinates");
    if (a.ndim != 1 || a.shape[0] != 2)
        raise(PyExc_ValueError,
              "coordinates of a point must be one (x, y) pair, got shape %s",
              shape_str(a).c_str());
    require_finite(a, "coordinates");
    const double box[4] = {a.data[0], a.data[1], a.data[0], a.data[1]};
    nb::object coords = geometry_f64_array(a.data, {2});
    nb::object b = frozen_f64_array(box, {2, 2});
    // Fields are assigned only after all conversions succeed, so a rejected value leaves the
    // geometry as it was.
    coordinates = std::move(coords);
    store_bbox(std::move(b));
    touch();
}

// Several points: any (n, 2) array with at least one row, boxed by its extremes.
void MultiRGJGeometry::set_coordinates(nb::handle value) {
    F64 a = to_vertices(value, "coordinates", 1);
    nb::object coords = geometry_f64_array(a.data, {a.shape[0], 2});
    nb::object b = box_of_rows(a);
    coordinates = std::move(coords);
    store_bbox(std::move(b));
    touch();
}

// to_repulsion has already rejected singular matrices, so the result of invert is not checked
// again here.
void RGJGeometry::set_repulsion(nb::handle value) {
    const core::Mat2 m = to_repulsion(value);
    core::Mat2 inv;
    core::invert(m, inv);
    // All four arrays are built before any field changes, which keeps the update all or nothing on
    // a conversion error.
    nb::object r = mat2_array(m);
    nb::object ri = mat2_array(inv);
    nb::object eye = mat2_array(core::Mat2{});
    nb::object grad = mat2_array(core::add(inv, core::transpose(inv)));
    repulsion = std::move(r);
    inv_repulsion = std::move(ri);
    eye_repulsion = std::move(eye);
    grad_matrix = std::move(grad);
    touch();
}

// ---- model ------------------------------------------------------------------

core::Mat2 RGJGeometry::metric_matrix(Metric metric) const {
    // Inverse reads inv_repulsion, Direct reads repulsion, and every other metric reads
    // eye_repulsion.
    switch (metric) {
    case Metric::Inverse:
        return to_mat2(require(inv_repulsion, "inv_repulsion"), "inv_repulsion");
    case Metric::Direct:
        return to_mat2(require(repulsion, "repulsion"), "repulsion");
    default:
        return to_mat2(require(eye_repulsion, "eye_repulsion"), "eye_repulsion");
    }
}

// A pointer into the stored array's own data, or nullptr when that field is not a float64 2x2
// array readable in place. It stays valid only while the field holds the same array.
const double *RGJGeometry::live_matrix(Metric metric) const {
    const nb::object &m = metric == Metric::Inverse  ? inv_repulsion
                          : metric == Metric::Direct ? repulsion
                                                     : eye_repulsion;
    F64 a;
    if (!f64_in_place(m, a) || a.ndim != 2 || a.shape[0] != 2 || a.shape[1] != 2)
        return nullptr;
    return a.data;
}

// The part set points straight into the coordinates' data. model.live stays true only when to_f64
// returned the stored object itself rather than a converted copy, and `keep` holds the owner so
// the pointer outlives this call.
void RGJGeometry::add_point_parts(GeomModel &model, Metric metric) const {
    F64 a = to_f64(require(coordinates, "coordinates"), "coordinates");
    model.live = model.live && a.owner.is(coordinates);
    // An empty array or an odd count cannot be split into (x, y) rows.
    if (a.size == 0 || a.size % 2 != 0)
        raise(PyExc_ValueError, "coordinates of shape %s are not (x, y) rows",
              shape_str(a).c_str());
    core::PartSet s;
    s.metric = core::sym(metric_matrix(metric));
    s.p = a.data;
    s.count = a.size / 2;
    model.sets.push_back(s);
    model.keep.push_back(std::move(a.owner));
}

// The base record always yields a model; require_model turns a false result into TypeError.
bool RGJGeometry::build_model(GeomModel &model, Metric metric) const {
    add_point_parts(model, metric);
    return true;
}

nb::object RGJGeometry::coordinates_json() const {
    return numpy()
        .attr("asarray")(require(coordinates, "coordinates"), "dtype"_a = "float64")
        .attr("tolist")();
}

// All or nothing across several geometries: the old repulsions are read first, and on the first
// failure the ones already changed get their old value back before that error is rethrown.
void set_repulsions(const std::vector<nb::object> &geoms, nb::handle value) {
    std::vector<nb::object> previous;
    for (const nb::object &g : geoms)
        previous.push_back(nb::getattr(g, "repulsion"));
    for (std::size_t done = 0; done < geoms.size(); ++done) {
        try {
            geoms[done].attr("set_repulsion")(value);
        } catch (nb::python_error &) {
            // put back the ones already changed; the first error is reported
            for (std::size_t j = 0; j < done; ++j) {
                // An error while restoring is dropped so that the first error is the one reported.
                try {
                    geoms[j].attr("set_repulsion")(previous[j]);
                } catch (nb::python_error &) {
                }
            }
            throw;
        }
    }
}

void require_model(const RGJGeometry &g, GeomModel &model, Metric metric) {
    if (!g.build_model(model, metric))
        raise(PyExc_TypeError, "this geometry cannot be measured natively");
}

// ---- instances ----------------------------------------------------------------

namespace {
// A function-local static, so the list exists before any registration call runs.
std::vector<PyObject *> &native_types() {
    static std::vector<PyObject *> types;
    return types;
}
} // namespace

void register_native_type(nb::handle type) { native_types().push_back(type.ptr()); }

// Only an exact type match counts, and the instance must be initialised; a Python subclass is
// never exact.
bool is_native_exact(nb::handle obj) {
    PyObject *t = (PyObject *) Py_TYPE(obj.ptr());
    for (PyObject *n : native_types())
        if (n == t)
            return nb::inst_ready(obj);
    return false;
}

// Returns the record for an exact native object, or for a Python subclass whose squared_dist and
// eval are the very attributes of its nearest registered base in the MRO. An override of either
// gives nullptr, so the caller measures through Python.
RGJGeometry *native_measure(nb::handle obj) {
    if (is_native_exact(obj))
        return nb::inst_ptr<RGJGeometry>(obj);
    RGJGeometry *g = geometry_ptr(obj);
    if (!g)
        return nullptr;
    // a Python subclass: find its nearest native base and compare methods
    nb::handle type = obj.type();
    nb::tuple mro = nb::borrow<nb::tuple>(nb::getattr(type, "__mro__"));
    for (nb::handle base : mro) {
        bool registered = false;
        for (PyObject *t : native_types())
            registered |= t == base.ptr();
        if (!registered)
            continue;
        // Only the first registered base met in the MRO is compared.
        for (const char *name : {"squared_dist", "eval"})
            if (!nb::getattr(type, name).is(nb::getattr(base, name)))
                return nullptr;
        return g;
    }
    return nullptr;
}

// Exact types take the fast path; None is refused before nanobind's cast, which runs with
// conversion turned off.
RGJGeometry *geometry_ptr(nb::handle obj) {
    if (is_native_exact(obj))
        return nb::inst_ptr<RGJGeometry>(obj);
    if (obj.is_none())
        return nullptr;
    RGJGeometry *p = nullptr;
    if (nb::try_cast<RGJGeometry *>(obj, p, false))
        return p;
    return nullptr;
}

RGJGeometry &geometry_ref(nb::handle obj, const char *what) {
    RGJGeometry *p = geometry_ptr(obj);
    if (!p)
        raise(PyExc_TypeError, "%s must be an RGJ geometry, got %s", what,
              type_name_of(obj).c_str());
    return *p;
}

namespace {
// Instances of heap types hold a reference to their type, so the type is visited even when the
// instance is not yet initialised.
int geometry_tp_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    return nb::inst_ptr<RGJGeometry>(self)->traverse(visit, arg);
}

// A record that was never initialised has nothing to drop.
int geometry_tp_clear(PyObject *self) {
    if (nb::inst_ready(self))
        nb::inst_ptr<RGJGeometry>(self)->clear();
    return 0;
}

// Attributes are set as on any object; a class assigned to a geometry
// (which may measure its own way) is a change the caches must see.
int geometry_tp_setattro(PyObject *self, PyObject *name, PyObject *value) {
    // The attribute is set the generic way first; touch runs only when that succeeded and the name
    // is exactly "__class__".
    const int r = PyObject_GenericSetAttr(self, name, value);
    if (r == 0 && PyUnicode_Check(name) &&
        PyUnicode_CompareWithASCIIString(name, "__class__") == 0 && nb::inst_ready(self))
        nb::inst_ptr<RGJGeometry>(self)->touch();
    return r;
}
} // namespace

// Null-terminated slot table for the Python type; the three hooks above replace the defaults.
PyType_Slot geometry_slots[] = {
    {Py_tp_traverse, (void *) geometry_tp_traverse},
    {Py_tp_clear, (void *) geometry_tp_clear},
    {Py_tp_setattro, (void *) geometry_tp_setattro},
    {0, nullptr},
};

// ---- methods --------------------------------------------------------------------

namespace {

// dicts pass at once; other objects are checked against collections.abc.Mapping, looked up once
// and kept for the process.
bool is_mapping(nb::handle obj) {
    if (PyDict_Check(obj.ptr()))
        return true;
    static PyObject *mapping =
        nb::object(nb::module_::import_("collections.abc").attr("Mapping")).release().ptr();
    int r = PyObject_IsInstance(obj.ptr(), mapping);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// Nearest part of every point under the risk metric.
std::vector<core::Nearest> nearest_parts(const RGJGeometry &g, const F64 &pts,
                                         GeomModel &model) {
    // The risk metric is the Inverse one; near has one entry per row of pts.
    require_model(g, model, Metric::Inverse);
    std::vector<core::Nearest> near(pts.shape[0]);
    core::nearest(pts.data, pts.shape[0], model.sets.data(), model.sets.size(),
                  near.data());
    return near;
}

// Total number of parts over all sets of the model.
std::size_t part_count(const GeomModel &model) {
    std::size_t k = 0;
    for (const core::PartSet &s : model.sets)
        k += s.count;
    return k;
}

} // namespace

// Checks run before anything is stored: a `type` keyword must equal the class's RGJType when the
// class has one, and properties must be a mapping or None. None becomes a fresh empty dict.
void geometry_init(nb::handle self, RGJGeometry &g, nb::handle coordinates,
                   nb::handle repulsion, nb::handle properties,
                   const nb::kwargs &kwargs) {
    if (kwargs.contains("type")) {
        nb::object expected = nb::getattr(self.type(), "RGJType", nb::none());
        nb::object given = kwargs["type"];
        if (!expected.is_none() && !expected.equal(given))
            raise(PyExc_ValueError, "type %R does not match %s, whose type is %R",
                  given.ptr(), nb::type_name(self.type()).c_str(), expected.ptr());
    }
    if (!properties.is_none() && !is_mapping(properties))
        raise(PyExc_TypeError, "properties must be a dict or None, got %s",
              type_name_of(properties).c_str());
    g.set_repulsion(repulsion);
    g.set_coordinates(coordinates);
    g.properties = properties.is_none() ? nb::object(nb::dict()) : nb::borrow(properties);
    g.touch();
}

// metric_for(scaled, inverted) picks the metric. Each output starts at infinity and min_sq_dist
// lowers it to the smallest squared distance over all sets.
nb::object geometry_squared_dist(RGJGeometry &g, nb::handle x, bool scaled,
                                 bool inverted) {
    F64 pts = to_points(x, "x");
    GeomModel model;
    require_model(g, model, metric_for(scaled, inverted));
    const std::size_t n = pts.shape[0];
    OutF64 out = new_f64({n});
    std::fill(out.data, out.data + n, std::numeric_limits<double>::infinity());
    core::min_sq_dist(pts.data, n, model.sets.data(), model.sets.size(), out.data);
    return out.obj;
}

// Risk is exp(-d2) under the Inverse metric: d2 = 0 gives 1 and d2 = 2 gives about 0.135.
nb::object geometry_eval(nb::handle self, RGJGeometry &g, nb::handle x) {
    F64 pts = to_points(x, "x");
    const std::size_t n = pts.shape[0];
    OutF64 out = new_f64({n});
    GeomModel model;
    if (is_native_exact(self) && g.build_model(model, Metric::Inverse)) {
        std::fill(out.data, out.data + n, std::numeric_limits<double>::infinity());
        core::min_sq_dist(pts.data, n, model.sets.data(), model.sets.size(), out.data);
        for (std::size_t i = 0; i < n; ++i)
            out.data[i] = std::exp(-out.data[i]);
        return out.obj;
    }
    // A subclass (or a collection of foreign members) may measure distances
    // its own way: ask its squared_dist.
    F64 d2 = to_f64(self.attr("squared_dist")(pts.owner), "squared_dist result");
    if (d2.size != n)
        raise(PyExc_ValueError, "squared_dist returned %zu values for %zu points", d2.size, n);
    for (std::size_t i = 0; i < n; ++i)
        out.data[i] = std::exp(-d2.data[i]);
    return out.obj;
}

// With select, one row per point: the closest point on its nearest part, or NaN when no part was
// found. Without select, every part gives a row per point, set after set.
nb::object geometry_contact_point(RGJGeometry &g, nb::handle x, bool select) {
    F64 pts = to_points(x, "x");
    const std::size_t n = pts.shape[0];
    GeomModel model;
    if (select) {
        std::vector<core::Nearest> near = nearest_parts(g, pts, model);
        OutF64 out = new_f64({n, 2});
        for (std::size_t i = 0; i < n; ++i) {
            const core::Nearest &b = near[i];
            if (b.part < 0) {
                out.data[2 * i] = out.data[2 * i + 1] =
                    std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            core::part_closest(model.sets[b.set], b.part, pts.data[2 * i], pts.data[2 * i + 1],
                               b.t, out.data + 2 * i);
        }
        return out.obj;
    }
    require_model(g, model, Metric::Inverse);
    // Rows are parts times points: 3 parts and 4 points give 12 rows.
    OutF64 out = new_f64({part_count(model) * n, 2});
    double *dst = out.data;
    for (const core::PartSet &s : model.sets) {
        core::all_closest_points(pts.data, n, s, dst);
        // Each set fills count * n rows of two values before the next set begins.
        dst += 2 * s.count * n;
    }
    return out.obj;
}

// Offsets between each point and its contact rows: towards gives contact minus point, otherwise
// point minus contact.
nb::object geometry_repulsion_vector(RGJGeometry &g, nb::handle x, bool select,
                                     bool towards) {
    F64 pts = to_points(x, "x");
    const std::size_t n = pts.shape[0];
    nb::object c = geometry_contact_point(g, pts.owner, select);
    F64 ca = to_f64(c, "contact points");
    // The contact array was made by this call, so it is rewritten in place and returned.
    double *v = const_cast<double *>(ca.data);
    const std::size_t rows = ca.size / 2;
    for (std::size_t r = 0; r < rows; ++r) {
        // Row r pairs with point r % n: with 3 points, row 4 uses point 1. The n check avoids a
        // division by zero.
        const std::size_t i = n ? r % n : 0;
        for (int k = 0; k < 2; ++k)
            v[2 * r + k] = towards ? v[2 * r + k] - pts.data[2 * i + k]
                                   : pts.data[2 * i + k] - v[2 * r + k];
    }
    return c;
}

// Gradient of the risk: -exp(-d2) * G * (x - c), with c the closest point on the nearest part and
// G the stored grad_matrix (inv + inv^T).
nb::object geometry_gradient(nb::handle self, RGJGeometry &g, nb::handle x) {
    F64 pts = to_points(x, "x");
    const std::size_t n = pts.shape[0];
    OutF64 out = new_f64({n, 2});
    GeomModel model;
    if (is_native_exact(self) && g.build_model(model, Metric::Inverse)) {
        std::vector<core::Nearest> near(n);
        core::nearest(pts.data, n, model.sets.data(), model.sets.size(), near.data());
        const core::Mat2 G = to_mat2(g.require(g.grad_matrix, "grad_matrix"), "grad_matrix");
        for (std::size_t i = 0; i < n; ++i) {
            const core::Nearest &b = near[i];
            double c[2];
            core::part_closest(model.sets[b.set], b.part, pts.data[2 * i], pts.data[2 * i + 1],
                               b.t, c);
            const double dx = pts.data[2 * i] - c[0], dy = pts.data[2 * i + 1] - c[1];
            // Risk at this point, from the nearest squared distance under the Inverse metric.
            const double r = std::exp(-b.d2);
            // + 0.0: no negative zeros in the result
            out.data[2 * i] = -r * (G.a * dx + G.b * dy) + 0.0;
            out.data[2 * i + 1] = -r * (G.c * dx + G.d * dy) + 0.0;
        }
        return out.obj;
    }
    // A subclass: use its own risk and contact points.
    F64 risk = to_f64(self.attr("eval")(pts.owner), "eval result");
    F64 c = to_f64(self.attr("contact_point")(pts.owner, "min_dist_select"_a = true),
                   "contact_point result");
    if (risk.size != n || c.size != 2 * n)
        raise(PyExc_ValueError, "eval or contact_point returned the wrong number of rows");
    const core::Mat2 G = to_mat2(self.attr("grad_matrix"), "grad_matrix");
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = pts.data[2 * i] - c.data[2 * i];
        const double dy = pts.data[2 * i + 1] - c.data[2 * i + 1];
        out.data[2 * i] = -risk.data[i] * (G.a * dx + G.b * dy) + 0.0;
        out.data[2 * i + 1] = -risk.data[i] * (G.c * dx + G.d * dy) + 0.0;
    }
    return out.obj;
}

namespace {
// The box spanned by all rows of the stored bbox.
void bbox_bounds(const RGJGeometry &g, double lo[2], double hi[2]) {
    // Any even number of values is accepted; the extremes over all rows give the box.
    F64 b = to_f64(g.require(g.bbox, "bbox"), "bbox");
    if (b.size == 0 || b.size % 2 != 0)
        raise(PyExc_ValueError, "bbox of shape %s is not (x, y) rows", shape_str(b).c_str());
    lo[0] = hi[0] = b.data[0];
    lo[1] = hi[1] = b.data[1];
    for (std::size_t i = 1; i < b.size / 2; ++i)
        for (int c = 0; c < 2; ++c) {
            lo[c] = std::min(lo[c], b.data[2 * i + c]);
            hi[c] = std::max(hi[c], b.data[2 * i + c]);
        }
}
} // namespace

// The box is closed, so a point on an edge counts as inside.
bool geometry_in_bbox(RGJGeometry &g, nb::handle point) {
    F64 p = to_point(point, "point");
    double lo[2], hi[2];
    bbox_bounds(g, lo, hi);
    return lo[0] <= p.data[0] && p.data[0] <= hi[0] && lo[1] <= p.data[1] &&
           p.data[1] <= hi[1];
}

// The centre is the per-axis midpoint of the stored box.
nb::object geometry_center(RGJGeometry &g) {
    double lo[2], hi[2];
    bbox_bounds(g, lo, hi);
    const double c[2] = {core::midpoint(lo[0], hi[0]), core::midpoint(lo[1], hi[1])};
    return f64_array(c, {2});
}

// Returns the stored array object itself, chosen the same way as metric_matrix.
nb::object geometry_dist_matrix(RGJGeometry &g, bool scaled, bool inverted) {
    switch (metric_for(scaled, inverted)) {
    case Metric::Inverse:
        return g.require(g.inv_repulsion, "inv_repulsion");
    case Metric::Direct:
        return g.require(g.repulsion, "repulsion");
    default:
        return g.require(g.eye_repulsion, "eye_repulsion");
    }
}

// Builds a GeoJSON-style Feature dict with the class's RGJType, the coordinates and repulsion as
// nested lists, and the properties object itself.
nb::object geometry_to_rgeojson(nb::handle self, RGJGeometry &g) {
    nb::object rgj_type = nb::getattr(self.type(), "RGJType", nb::none());
    if (rgj_type.is_none())
        raise(PyExc_TypeError, "%s has no GeoJSON type (RGJType) to export",
              nb::type_name(self.type()).c_str());
    nb::dict geometry;
    geometry["type"] = rgj_type;
    geometry["coordinates"] = g.coordinates_json();
    geometry["repulsion"] = numpy()
                                .attr("asarray")(g.require(g.repulsion, "repulsion"),
                                                 "dtype"_a = "float64")
                                .attr("tolist")();
    nb::dict feature;
    feature["type"] = "Feature";
    feature["properties"] = g.properties;
    feature["geometry"] = geometry;
    return feature;
}

// ---- repr ---------------------------------------------------------------------

std::string repr_number(double v) {
    // The 'r' format gives the shortest round-trip text and Py_DTSF_ADD_DOT_0 makes 2 print as
    // "2.0". On failure the error is cleared and %g is used instead.
    char buf[64];
    const char *s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) {
        PyErr_Clear();
        std::snprintf(buf, sizeof buf, "%g", v);
        return buf;
    }
    std::string out(s);
    PyMem_Free((void *) s);
    return out;
}

// Anything other than four values, or a conversion error, prints as "?".
std::string repr_matrix(nb::handle m) {
    try {
        F64 a = to_f64(m, "matrix");
        if (a.size != 4)
            return "?";
        char buf[160];
        std::snprintf(buf, sizeof buf, "[[%g, %g], [%g, %g]]", a.data[0], a.data[1], a.data[2],
                      a.data[3]);
        return buf;
    } catch (nb::python_error &) {
        return "?";
    }
}

// One gives the singular word; other counts use `plural` when given, else word + "s": 3 becomes "3
// points".
std::string repr_count(std::size_t n, const char *word, const char *plural) {
    std::string out = std::to_string(n) + " ";
    if (n == 1)
        return out + word;
    return plural ? out + plural : out + word + "s";
}

// A record is worth printing once either coordinates or repulsion is set.
bool RGJGeometry::repr_ready() const { return !coordinates.is_none() || !repulsion.is_none(); }

// A single pair prints as (x, y); any other array prints its row count, so a 4x2 array gives "4
// points".
std::string RGJGeometry::repr_parts() const {
    F64 a = to_f64(require(coordinates, "coordinates"), "coordinates");
    if (a.ndim == 1 && a.size == 2)
        return "(" + repr_number(a.data[0]) + ", " + repr_number(a.data[1]) + ")";
    return repr_count(a.size / 2, "point");
}

std::string RGJGeometry::repr_body() const {
    std::string parts;
    try {
        parts = repr_parts();
    } catch (nb::python_error &) {
        parts = "?";
    }
    return parts + ", repulsion=" + repr_matrix(repulsion);
}

// Falls back in steps so printing never raises a Python error: the short type name after its last
// dot, then "(not initialised)" or "(?)" in place of the body.
nb::str geometry_repr(nb::handle self) {
    std::string name = "RGJGeometry";
    try {
        name = nb::type_name(self.type()).c_str();
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            name = name.substr(dot + 1);
    } catch (nb::python_error &) {
    }
    try {
        RGJGeometry *g = nb::inst_ready(self) ? geometry_ptr(self) : nullptr;
        if (!g || !g->repr_ready())
            return nb::str((name + "(not initialised)").c_str());
        return nb::str((name + "(" + g->repr_body() + ")").c_str());
    } catch (nb::python_error &) {
        return nb::str((name + "(?)").c_str());
    } catch (const std::exception &) {
        return nb::str((name + "(?)").c_str());
    }
}

} // namespace vorn
