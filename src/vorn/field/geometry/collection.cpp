// vorn.field.geometry.collection: GeometryCollectionRGJ.
#include <nanobind/nanobind.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "native/bind.hpp"
#include "native/geometry.hpp"
#include "native/pickle.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::F64;
using vorn::raise;

namespace {

// Member geometries of any registered type, each with its own repulsion.
// The collection's own coordinates and repulsion fields stay None.
struct GeometryCollectionRGJ : vorn::MultiRGJGeometry {
    // rgjs holds the member list. inv_repulsions and grad_matrixes are (G, 2, 2) arrays that
    // refresh_matrices rebuilds from the members. All three start as None.
    nb::object rgjs, inv_repulsions, grad_matrixes;

    // Sets all three to None, so an object made by __new__ has None fields; members() then raises
    // TypeError on it.
    GeometryCollectionRGJ()
        : rgjs(nb::none()), inv_repulsions(nb::none()), grad_matrixes(nb::none()) {}

    const char *type_name() const override { return "GeometryCollectionRGJ"; }

    // Visiting the three Python references lets the cyclic garbage collector see cycles that run
    // through them. Py_VISIT returns early on a nonzero result, so the base traversal runs only
    // when these succeed.
    int traverse(visitproc visit, void *arg) const override {
        Py_VISIT(rgjs.ptr());
        Py_VISIT(inv_repulsions.ptr());
        Py_VISIT(grad_matrixes.ptr());
        return RGJGeometry::traverse(visit, arg);
    }

    // Drops the collection's own references before the base class drops its fields, which breaks
    // any reference cycle that passes through the member list.
    void clear() override {
        rgjs = nb::none();
        inv_repulsions = nb::none();
        grad_matrixes = nb::none();
        RGJGeometry::clear();
        touch();
    }

    // The members; a collection among them (put there by editing the list)
    // is refused, as at construction, so that no query recurses without end.
    std::vector<nb::object> members() const {
        // Uses the message Python gives for iterating None, so a bare object fails with the same
        // TypeError.
        if (rgjs.is_none())
            raise(PyExc_TypeError, "'NoneType' object is not iterable");
        std::vector<nb::object> out;
        // The list is re-read on every call. An edit made after construction is therefore checked
        // at the next query, and an empty list raises ValueError rather than answering.
        for (nb::handle g : rgjs) {
            if (is_collection(g))
                raise(PyExc_ValueError, "a geometry collection cannot hold a geometry collection");
            out.push_back(nb::borrow(g));
        }
        if (out.empty())
            raise(PyExc_ValueError, "the geometry collection has no members");
        return out;
    }

    // RGJType is read from the type, not the instance. An object whose type lacks it yields None,
    // which never equals the string, and a subclass that inherits the attribute counts as a
    // collection.
    static bool is_collection(nb::handle g) {
        return nb::getattr(g.type(), "RGJType", nb::none()).equal(nb::str("GeometryCollection"));
    }

    // A collection has no coordinates of its own. PyErr_SetNone sets the Python exception, and
    // throwing nb::python_error carries it back through nanobind unchanged.
    void set_coordinates(nb::handle) override {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw nb::python_error();
    }

    // The repr hooks: repr_body runs only when rgjs is set, since it iterates the list.
    bool repr_ready() const override { return !rgjs.is_none(); }

    // "3 members: Point, LineString, MultiPoint" (the first few types).
    std::string repr_body() const override {
        // Names at most six members and appends ", ..." once, when it reaches the seventh.
        // Counting continues to the end, so for 8 members the body is repr_count(8, "member")
        // followed by six names and ", ...". A member whose RGJType is not a str shows its Python
        // type name, and a failed lookup shows "?".
        std::size_t count = 0;
        std::string types;
        for (nb::handle g : rgjs) {
            if (count < 6) {
                std::string t = "?";
                try {
                    nb::object rgj_type = nb::getattr(g.type(), "RGJType", nb::none());
                    t = nb::isinstance<nb::str>(rgj_type) ? nb::borrow<nb::str>(rgj_type).c_str()
                                                          : nb::type_name(g.type()).c_str();
                } catch (nb::python_error &) {
                }
                types += (count ? ", " : "") + t;
            } else if (count == 6) {
                types += ", ...";
            }
            ++count;
        }
        std::string out = vorn::repr_count(count, "member");
        return count ? out + ": " + types : out;
    }

    // The members' matrices, cached for the vector queries.
    void refresh_matrices() {
        // Both arrays are built completely before either field is assigned. If any member raises,
        // the old arrays remain, which lets the rgjs setter roll back by restoring only the list.
        nb::list inv, grad;
        for (const nb::object &g : members()) {
            inv.append(g.attr("get_dist_matrix")("scaled"_a = true, "inverted"_a = true));
            grad.append(nb::getattr(g, "grad_matrix"));
        }
        nb::handle np = vorn::numpy();
        nb::object new_inv = np.attr("array")(inv, "dtype"_a = "float64");
        nb::object new_grad = np.attr("array")(grad, "dtype"_a = "float64");
        inv_repulsions = std::move(new_inv);
        grad_matrixes = std::move(new_grad);
        touch();
    }

    bool model_gradient() const override { return false; }

    // to_repulsion validates the matrix first, so a malformed value raises before set_repulsions
    // changes any member. refresh_matrices then rebuilds the cached arrays from the new member
    // metrics.
    void set_repulsion(nb::handle value) override {
        vorn::to_repulsion(value); // a clear error before any member changes
        vorn::set_repulsions(members(), value);
        refresh_matrices();
    }

    // The members' parts, each under its own metric; false when a member
    // measures distances its own way.
    bool build_model(vorn::GeomModel &model, vorn::Metric metric) const override {
        // the members may change without the collection knowing
        model.live = false;
        // Each member adds its parts to the same model through its own build_model. A member with
        // no native measure, or one whose model fails, makes the whole result false, and
        // member_distances below shows the per-member fallback for such a case.
        for (const nb::object &g : members()) {
            vorn::RGJGeometry *m = vorn::native_measure(g);
            if (!m || !m->build_model(model, metric))
                return false;
        }
        return true;
    }
};


// This is this file's own version of the x parameter text, used in the collection's docstrings. It
// does not share the base module's constant.
const char *const kXParam = R"(x : array_like
    Query points, shape (n, 2), or a single (x, y) pair; finite.
)";

const char *const kRaises = R"(Raises
------
ValueError
    x is not (n, 2) finite numbers, or the collection has no members.
TypeError
    x is not numbers, or rgjs is None (a bare object).
)";

// vorn.errors.GeometryTypeError: a KeyError and a ValueError at once.
PyObject *geometry_type_error() {
    // Function-local static: the import runs on the first call only, and the released reference
    // keeps the type alive for the process. If the import throws, the static stays uninitialised
    // and the next call tries again.
    static PyObject *type =
        nb::object(nb::module_::import_("vorn.errors").attr("GeometryTypeError")).release().ptr();
    return type;
}

// Member squared distances, stacked (n, G); native members from their
// models, the others through their own squared_dist.
std::vector<double> member_distances(const std::vector<nb::object> &all, const F64 &pts,
                                     bool scaled, bool inverted) {
    // The result is row-major n × G: d[i * G + j] is point i's distance to member j. For example,
    // with n = 2 and G = 3, member 1's distance for point 1 sits at index 4.
    const std::size_t G = all.size();
    const std::size_t n = pts.shape[0];
    std::vector<double> d(n * G), col(n);
    for (std::size_t j = 0; j < G; ++j) {
        // col is reset to infinity for each native member, so values left from the previous member
        // never carry into min_sq_dist's result. Both paths use the same scaled/inverted metric.
        vorn::RGJGeometry *m = vorn::native_measure(all[j]);
        vorn::GeomModel model;
        if (m && m->build_model(model, vorn::metric_for(scaled, inverted))) {
            std::fill(col.begin(), col.end(), INFINITY);
            vorn::core::min_sq_dist(pts.data, n, model.sets.data(), model.sets.size(),
                                    col.data());
        } else {
            // A member without a native model is asked through Python, with the caller's points
            // array and the same flags. A result of any length other than n is refused before it
            // is copied.
            F64 r = vorn::to_f64(all[j].attr("squared_dist")(pts.owner, "scaled"_a = scaled,
                                                             "inverted"_a = inverted),
                                 "squared_dist result");
            if (r.size != n)
                raise(PyExc_ValueError, "member %zu returned %zu distances for %zu points", j,
                      r.size, n);
            std::copy(r.data, r.data + n, col.begin());
        }
        for (std::size_t i = 0; i < n; ++i)
            d[i * G + j] = col[i];
    }
    return d;
}

// Per point: the smallest member distance and the member giving it (the
// first on ties).
void nearest_member(const std::vector<nb::object> &all, const F64 &pts, bool scaled,
                    bool inverted, std::vector<double> &best, std::vector<std::int64_t> &ref) {
    // Strict < keeps the earlier member on ties. The j == 0 clause always takes member 0's value,
    // so ref is always a valid index, even when a distance is infinite. For example, distances (2,
    // 2, 1) give best 1 and ref 2.
    const std::size_t G = all.size();
    std::vector<double> d = member_distances(all, pts, scaled, inverted);
    const std::size_t n = pts.shape[0];
    best.assign(n, INFINITY);
    ref.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < G; ++j)
            if (d[i * G + j] < best[i] || j == 0) {
                best[i] = d[i * G + j];
                ref[i] = (std::int64_t) j;
            }
}

// The initialiser, run on the existing object behind `self` (bare or not):
// all or nothing.
void init(nb::handle self, nb::handle geometries, nb::handle properties, nb::kwargs kwargs) {
    // init_self yields the C++ object behind self, whether bare or already initialised. Every
    // check and assignment runs inside the reinit callback.
    GeometryCollectionRGJ &c = vorn::init_self<GeometryCollectionRGJ>(self);
    vorn::reinit(c, [&] {
        if (kwargs.contains("type")) {
            nb::object given = kwargs["type"];
            if (!given.equal(nb::str("GeometryCollection")))
                raise(PyExc_ValueError, "type %R does not match GeometryCollectionRGJ",
                      given.ptr());
        }
        // The dict check comes first, so the common case needs no import. Any
        // collections.abc.Mapping is accepted as well, and stored without a copy.
        if (!properties.is_none() && !PyDict_Check(properties.ptr()) &&
            !nb::isinstance(properties,
                            nb::module_::import_("collections.abc").attr("Mapping")))
            raise(PyExc_TypeError, "properties must be a dict or None, got %s",
                  vorn::type_name_of(properties).c_str());
        // Strings and dicts are iterable but refused here: iterating a string yields characters
        // and a dict yields its keys, neither of which is a member. None is refused before any
        // iteration.
        if (geometries.is_none() || PyUnicode_Check(geometries.ptr()) ||
            PyDict_Check(geometries.ptr()))
            raise(PyExc_TypeError, "geometries must be a list of RGeoJSON geometries");
        // The registry maps a GeoJSON "type" string to the class built for that type.
        nb::dict registry = nb::cast<nb::dict>(
            nb::module_::import_("vorn.field.geometry").attr("_RGJ_TYPES"));
        nb::handle base = nb::module_::import_("vorn.field.geometry.base").attr("RGJGeometry");
        nb::handle own_type = self.type();
        nb::list members;
        std::size_t k = 0;
        // Each item is either kept as given (any RGJGeometry instance, not copied) or a dict built
        // into a member. k numbers the items for error messages.
        for (nb::handle g : geometries) {
            nb::object member;
            if (nb::isinstance(g, base)) {
                member = nb::borrow(g);
            } else {
                if (!PyDict_Check(g.ptr()))
                    raise(PyExc_TypeError,
                          "collection member %zu must be an RGeoJSON dictionary or a geometry, "
                          "got %s",
                          k, vorn::type_name_of(g).c_str());
                nb::dict feature = nb::borrow<nb::dict>(g);
                if (!feature.contains("type"))
                    raise(geometry_type_error(), "collection member %zu has no \"type\"", k);
                nb::object type = feature["type"];
                // An unhashable "type" value, such as a list, would make dict.get raise. The hash
                // is tried first and its error cleared, so such a value ends in GeometryTypeError
                // like an unknown type.
                nb::object cls = PyObject_Hash(type.ptr()) == -1
                                     ? (PyErr_Clear(), nb::object(nb::none()))
                                     : nb::object(registry.attr("get")(type));
                if (cls.is_none())
                    raise(geometry_type_error(),
                          "No RGJ class found for type %U (collection member %zu)",
                          nb::str(type).ptr(), k);
                // Refuses a nested collection from its dict before anything is constructed.
                if (nb::getattr(cls, "RGJType", nb::none()).equal(nb::str("GeometryCollection")))
                    raise(PyExc_ValueError,
                          "collection member %zu is itself a geometry collection; nested "
                          "collections are not supported",
                          k);
                // Every key of the dict becomes a keyword, including "type", which the member's
                // __init__ checks against its own RGJType.
                member = cls(**feature);
            }
            // This second check also covers geometry objects passed in directly: instances of this
            // collection's own Python type, or of any type whose RGJType is "GeometryCollection".
            if (nb::isinstance(member, own_type) || GeometryCollectionRGJ::is_collection(member))
                raise(PyExc_ValueError,
                      "collection member %zu is itself a geometry collection; nested "
                      "collections are not supported",
                      k);
            members.append(member);
            ++k;
        }
        if (k == 0)
            raise(PyExc_ValueError, "a geometry collection needs at least one member");
        // The fields are assigned only after every member has passed. refresh_matrices, the bbox
        // step and members() can still raise after this point.
        c.rgjs = members;
        c.properties = properties.is_none() ? nb::object(nb::dict()) : nb::borrow(properties);
        c.refresh_matrices();
        // The union box is built by concatenating every member's bbox values as (x, y) rows and
        // boxing all of them. For example, member boxes [[0, 0], [1, 1]] and [[2, -1], [3, 0]]
        // give four rows, spanning x 0..3 and y -1..1.
        std::vector<double> rows;
        for (const nb::object &g : c.members()) {
            F64 b = vorn::to_f64(nb::getattr(g, "bbox"), "member bbox");
            if (b.size % 2 != 0)
                raise(PyExc_ValueError, "a member's bbox is not (x, y) rows");
            rows.insert(rows.end(), b.data, b.data + b.size);
        }
        F64 all = vorn::to_f64(vorn::f64_array(rows.data(), {rows.size() / 2, 2}), "bbox");
        c.store_bbox(vorn::box_of_rows(all));
        c.touch(); // the members' boxes were read through Python after the last change
    });
}

// The trailing kwargs are accepted and never read. With return_reference the result is a tuple of
// the distances and the int64 member indexes.
nb::object squared_dist(GeometryCollectionRGJ &c, nb::handle x, nb::handle scaled,
                        nb::handle inverted, nb::handle return_reference, nb::kwargs) {
    F64 pts = vorn::to_points(x, "x");
    std::vector<double> best;
    std::vector<std::int64_t> ref;
    nearest_member(c.members(), pts, vorn::truth(scaled), vorn::truth(inverted), best, ref);
    const std::size_t n = pts.shape[0];
    nb::object d = vorn::f64_array(best.data(), {n});
    if (!vorn::truth(return_reference))
        return d;
    // The indexes come from nearest_member, so on ties they name the first member.
    vorn::OutI64 r = vorn::new_i64({n});
    std::copy(ref.begin(), ref.end(), r.data);
    return nb::make_tuple(d, r.obj);
}

// The contact point of the nearest member of every point ((n, 2), written to
// out), each member asked once with the points it is nearest to.
void nearest_contacts(const std::vector<nb::object> &all, const F64 &pts,
                      const std::vector<std::int64_t> &ref, double *out) {
    // Point indexes are grouped by their nearest member, and each member is called once with its
    // subset as an (m, 2) array; the rows are then scattered back. For example, ref (1, 0, 1)
    // sends row 1 to member 0 and rows 0 and 2 to member 1. Members that no point chose are
    // skipped.
    const std::size_t n = pts.shape[0];
    for (std::size_t j = 0; j < all.size(); ++j) {
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < n; ++i)
            if (ref[i] == (std::int64_t) j)
                rows.push_back(i);
        if (rows.empty())
            continue;
        std::vector<double> sub(2 * rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            sub[2 * k] = pts.data[2 * rows[k]];
            sub[2 * k + 1] = pts.data[2 * rows[k] + 1];
        }
        F64 cp = vorn::to_f64(all[j].attr("contact_point")(vorn::f64_array(sub.data(), {rows.size(), 2}),
                                                         "min_dist_select"_a = true),
                              "contact_point result");
        // Each member must return exactly one (x, y) row per point it was given; otherwise the
        // scatter below would misplace rows.
        if (cp.size != 2 * rows.size())
            raise(PyExc_ValueError, "member %zu returned the wrong number of contact points", j);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            out[2 * rows[k]] = cp.data[2 * k];
            out[2 * rows[k] + 1] = cp.data[2 * k + 1];
        }
    }
}

// The contact point of the nearest member, or with `all_parts` every
// member's rows, member-major.
nb::object contact_point(GeometryCollectionRGJ &c, nb::handle x, bool select) {
    // Without selection the work is delegated entirely: each member's all-parts output is
    // concatenated along axis 0, member-major. With selection the nearest member is chosen under
    // the R^-1 metric, matching the True, True flags.
    F64 pts = vorn::to_points(x, "x");
    const std::size_t n = pts.shape[0];
    std::vector<nb::object> all = c.members();
    if (!select) {
        nb::list blocks;
        for (const nb::object &g : all)
            blocks.append(g.attr("contact_point")(pts.owner, "min_dist_select"_a = false));
        return vorn::numpy().attr("concatenate")(blocks, 0);
    }
    std::vector<double> best;
    std::vector<std::int64_t> ref;
    nearest_member(all, pts, true, true, best, ref);
    vorn::OutF64 out = vorn::new_f64({n, 2});
    nearest_contacts(all, pts, ref, out.data);
    return out.obj;
}

// Every member computes vectors for all points, even with selection, because the choice below
// compares the finished vectors.
nb::object repulsion_vector(GeometryCollectionRGJ &c, nb::handle x, bool select,
                            nb::kwargs kwargs) {
    F64 pts = vorn::to_points(x, "x");
    const std::size_t n = pts.shape[0];
    std::vector<nb::object> all = c.members();
    nb::list blocks;
    for (const nb::object &g : all)
        blocks.append(g.attr("repulsion_vector")(pts.owner, "min_dist_select"_a = select,
                                                 **kwargs));
    if (!select)
        return vorn::numpy().attr("concatenate")(blocks, 0).attr("reshape")(-1, 2);
    // every member answered one vector per point: keep, per point, the
    // vector that is shortest in its member's metric (the first on ties);
    // the metrics are read from the members now, so they are never stale
    std::vector<double> inv_store;
    // The four values of each member's R^-1 are stored consecutively in inv_store, in the order
    // Mat2 a, b, c, d, so member j's matrix starts at index 4 * j.
    for (const nb::object &g : all) {
        const vorn::core::Mat2 m = vorn::to_mat2(
            g.attr("get_dist_matrix")("scaled"_a = true, "inverted"_a = true), "member metric");
        inv_store.insert(inv_store.end(), {m.a, m.b, m.c, m.d});
    }
    std::vector<F64> vecs;
    for (std::size_t j = 0; j < all.size(); ++j) {
        vecs.push_back(vorn::to_f64(blocks[j], "repulsion_vector result"));
        if (vecs.back().size != 2 * n)
            raise(PyExc_ValueError, "member %zu returned %zu values for %zu points", j,
                  vecs.back().size, n);
    }
    vorn::OutF64 out = vorn::new_f64({n, 2});
    for (std::size_t i = 0; i < n; ++i) {
        double best = INFINITY;
        std::size_t pick = 0;
        for (std::size_t j = 0; j < all.size(); ++j) {
            const double *m = inv_store.data() + 4 * j;
            const double vx = vecs[j].data[2 * i], vy = vecs[j].data[2 * i + 1];
            // q = vᵀ M v with M = [[m0, m1], [m2, m3]]. Because q(v) = q(-v), a member that
            // orients its vector c - x is compared on equal terms. For example, v = (1, 2) with
            // the identity gives q = 5.
            const double q = vx * (m[0] * vx + m[1] * vy) + vy * (m[2] * vx + m[3] * vy);
            // Same tie rule as nearest_member: strict < keeps the first member, and member 0
            // always seeds the choice.
            if (q < best || j == 0) {
                best = q;
                pick = j;
            }
        }
        out.data[2 * i] = vecs[pick].data[2 * i];
        out.data[2 * i + 1] = vecs[pick].data[2 * i + 1];
    }
    return out.obj;
}

// -risk * grad_matrix[m] (x - c) with m the nearest member and c its contact
// point: the gradient of the collection's risk for every member type.
nb::object gradient(GeometryCollectionRGJ &c, nb::handle x) {
    F64 pts = vorn::to_points(x, "x");
    const std::size_t n = pts.shape[0];
    const std::vector<nb::object> all = c.members(); // one snapshot for the whole call
    std::vector<double> best;
    std::vector<std::int64_t> ref;
    // The nearest member is chosen under each member's R^-1. The gradient matrices are read from
    // the members at call time, not from the cached grad_matrixes.
    nearest_member(all, pts, true, true, best, ref);
    std::vector<vorn::core::Mat2> grads;
    for (const nb::object &g : all)
        grads.push_back(vorn::to_mat2(nb::getattr(g, "grad_matrix"), "member grad_matrix"));
    std::vector<double> contact(2 * n);
    nearest_contacts(all, pts, ref, contact.data());
    vorn::OutF64 out = vorn::new_f64({n, 2});
    for (std::size_t i = 0; i < n; ++i) {
        const vorn::core::Mat2 &G = grads[ref[i]];
        const double dx = pts.data[2 * i] - contact[2 * i];
        const double dy = pts.data[2 * i + 1] - contact[2 * i + 1];
        // A non-finite distance, infinite or NaN, gives zero risk. The r == 0 branch then writes 0
        // outright, avoiding 0 times an infinite offset producing NaN.
        const double r = std::isfinite(best[i]) ? std::exp(-best[i]) : 0.0;
        // Adding 0.0 turns a -0.0 result into +0.0. For example, best = 0.5, G = 2I and offset (1,
        // 0) give (-2e^-0.5, 0), roughly (-1.213, 0).
        out.data[2 * i] = r == 0.0 ? 0.0 : -r * (G.a * dx + G.b * dy) + 0.0;
        out.data[2 * i + 1] = r == 0.0 ? 0.0 : -r * (G.c * dx + G.d * dy) + 0.0;
    }
    return out.obj;
}

} // namespace

NB_MODULE(collection, m) {
    VORN_ATTACH();
    m.doc() = R"(GeometryCollectionRGJ.

An RGJ geometry collection: a GeoJSON GeometryCollection whose members are
RGJ geometries, each with its own 2x2 ``repulsion`` matrix (the covariance
of the risk it spreads); see vorn.field.geometry.base.
)";
    // Importing base first registers RGJGeometry and MultiRGJGeometry with nanobind, which the
    // class_ declaration below needs for its base type.
    nb::module_::import_("numpy");
    nb::module_::import_("vorn.field.geometry.base");

    auto cls = nb::class_<GeometryCollectionRGJ, vorn::MultiRGJGeometry>(
        m, "GeometryCollectionRGJ",
        nb::type_slots(vorn::bare_slots<GeometryCollectionRGJ>(vorn::geometry_slots)),
        R"(Member geometries of any registered type, each with its own repulsion, acting as one geometry: every query asks the member nearest to each point.

The collection's own coordinates and repulsion stay None; the members'
metrics are cached in inv_repulsions and grad_matrixes. A collection never
holds another collection.
)");
    // is_collection and the registry lookup compare this string, so every instance of this class,
    // and of its subclasses, counts as a collection.
    cls.attr("RGJType") = "GeometryCollection";
    cls.def("__init__", &init, "geometries"_a.none(), "properties"_a.none() = nb::none(),
            "kwargs"_a,
            nb::sig("def __init__(self, geometries: collections.abc.Iterable["
                    "vorn.field.geometry.base.RGJGeometry | collections.abc.Mapping[str, "
                    "typing.Any]], properties: collections.abc.Mapping[str, typing.Any] | None = "
                    "None, **kwargs: typing.Any) -> None"),
            R"(Initialise the collection (again, on an existing object).

Parameters
----------
geometries : iterable of RGJGeometry or dict
    The members, at least one: geometries (kept as given) or RGeoJSON
    geometry dictionaries ``{"type": ..., "coordinates": ...,
    "repulsion": ...}`` built with the type registered for their "type".
properties : mapping or None, optional
    Free properties of the feature; None gives ``{}``.
**kwargs
    ``type=`` must be "GeometryCollection" when given; other keywords are
    ignored.

Raises
------
ValueError
    No member, a nested collection, or another ``type``.
vorn.errors.GeometryTypeError
    A dictionary without "type" or of a type with no registered class (a
    KeyError and a ValueError).
TypeError
    geometries that is not a list, a member that is neither a geometry nor
    a dictionary, or ``properties`` that is not a mapping.

Notes
-----
All or nothing: when a member is refused the object keeps its fields.
)");
    // The setter accepts only None or a list (PyList_Check also admits list subclasses). An empty
    // list or one holding a collection is refused before anything changes.
    vorn::def_property(
        cls, "rgjs", [](GeometryCollectionRGJ &c) -> nb::object { return c.rgjs; },
        [](GeometryCollectionRGJ &c, nb::object value) {
            if (!value.is_none() && !PyList_Check(value.ptr()))
                raise(PyExc_TypeError, "Expected %.42s, got %.200s", "list",
                      Py_TYPE(value.ptr())->tp_name);
            if (!value.is_none()) {
                if (nb::len(value) == 0)
                    raise(PyExc_ValueError, "a geometry collection needs at least one member");
                for (nb::handle g : value)
                    if (GeometryCollectionRGJ::is_collection(g))
                        raise(PyExc_ValueError,
                              "a geometry collection cannot hold a geometry collection");
            }
            // If refresh_matrices fails, the previous list is restored. The cached arrays were
            // never replaced, because refresh_matrices assigns them only at its end.
            nb::object previous = c.rgjs;
            c.rgjs = std::move(value);
            c.touch();
            if (!c.rgjs.is_none()) {
                try {
                    c.refresh_matrices();
                } catch (nb::python_error &) {
                    c.rgjs = previous;
                    throw;
                }
            }
        },
        [](GeometryCollectionRGJ &c) {
            c.rgjs = nb::none();
            c.touch();
        },
        "The member geometries (a list); setting it refreshes inv_repulsions and grad_matrixes.",
        "list[vorn.field.geometry.base.RGJGeometry] | None");
    vorn::def_object_field(cls, "inv_repulsions", &GeometryCollectionRGJ::inv_repulsions,
                           "(G, 2, 2) float64: every member's risk metric R^-1.",
                           "numpy.typing.NDArray[numpy.float64] | None");
    vorn::def_object_field(cls, "grad_matrixes", &GeometryCollectionRGJ::grad_matrixes,
                           "(G, 2, 2) float64: every member's grad_matrix.",
                           "numpy.typing.NDArray[numpy.float64] | None");

    // The binding reaches the override above: validate first, then set every member, then refresh
    // the cached matrices.
    cls.def("set_repulsion", [](GeometryCollectionRGJ &c, nb::handle r) { c.set_repulsion(r); },
            "new_repulsion"_a.none(),
            nb::sig("def set_repulsion(self, new_repulsion: numpy.typing.ArrayLike | None) -> None"),
            R"(Give every member this repulsion matrix.

Parameters
----------
new_repulsion : array_like or None
    The 2x2 matrix R for every member (None: the identity), through each
    member's own set_repulsion; inv_repulsions and grad_matrixes are
    refreshed.

Raises
------
ValueError
    Not a finite 2x2 matrix with a positive definite symmetric part, or no
    members.
numpy.linalg.LinAlgError
    A singular matrix.

Notes
-----
All or nothing: when a member refuses, the members already changed get
their previous repulsion back.
)");
    cls.def(
        "in_bbox",
        [](GeometryCollectionRGJ &c, nb::handle x) {
            // Stops at the first member that reports true. x is passed unchanged, so each member
            // validates it itself, and an empty list raises through members().
            for (const nb::object &g : c.members())
                if (vorn::truth(g.attr("in_bbox")(x)))
                    return true;
            return false;
        },
        "x"_a.none(), nb::sig("def in_bbox(self, x: numpy.typing.ArrayLike) -> bool"),
        R"(Whether any member's box contains the point (stops at the first).

Parameters
----------
x : array_like
    One (x, y) pair, passed to every member's in_bbox.

Returns
-------
bool
    True when some member's in_bbox is true.

Raises
------
ValueError
    x is not one finite pair, or the collection has no members.
)");
    cls.def(
        "get_dist_matrix",
        [](GeometryCollectionRGJ &c, nb::handle scaled, nb::handle inverted) {
            // scaled and inverted are forwarded as the caller's own objects, so each member
            // applies its own truth rule. numpy.array stacks the G (2, 2) results into (G, 2, 2).
            nb::list out;
            for (const nb::object &g : c.members())
                out.append(g.attr("get_dist_matrix")("scaled"_a = scaled, "inverted"_a = inverted));
            return vorn::numpy().attr("array")(out);
        },
        "scaled"_a.none() = nb::bool_(true), "inverted"_a.none() = nb::bool_(true),
        nb::sig("def get_dist_matrix(self, scaled: bool = True, inverted: bool = True) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        R"(The members' metrics, shape (G, 2, 2).

Parameters
----------
scaled : bool, optional
    False selects every member's identity (plain Euclidean distance).
    Default True.
inverted : bool, optional
    With ``scaled``: True selects each member's inv_repulsion (R^-1), False
    its repulsion (R). Default True.

Returns
-------
numpy.ndarray
    (G, 2, 2): member j's get_dist_matrix(scaled, inverted) in row j.

Raises
------
ValueError
    The collection has no members.
)");
    cls.def(
        "get_center_point",
        [](GeometryCollectionRGJ &c) {
            std::vector<double> centres;
            // This is the centre of the box of the members' centres, not the centre of bbox. For
            // example, member centres (0, 0) and (4, 2) give (2, 1). Each centre is read as two
            // values, one (x, y) row.
            for (const nb::object &g : c.members()) {
                F64 p = vorn::to_f64(g.attr("get_center_point")(), "member centre");
                centres.insert(centres.end(), p.data, p.data + p.size);
            }
            F64 rows = vorn::to_f64(vorn::f64_array(centres.data(), {centres.size() / 2, 2}),
                                    "centres");
            F64 box = vorn::to_f64(vorn::box_of_rows(rows), "box");
            const double mid[2] = {vorn::core::midpoint(box.data[0], box.data[2]),
                                   vorn::core::midpoint(box.data[1], box.data[3])};
            return vorn::f64_array(mid, {2});
        },
        nb::sig("def get_center_point(self) -> numpy.typing.NDArray[numpy.float64]"),
        R"(Centre of the box of the members' centres.

Returns
-------
numpy.ndarray
    (2,) float64.

Raises
------
ValueError
    The collection has no members.
)");
    cls.def("squared_dist", &squared_dist, "x"_a.none(), "scaled"_a.none() = nb::bool_(true),
            "inverted"_a.none() = nb::bool_(true), "return_reference"_a.none() = nb::bool_(false),
            "kwargs"_a,
            nb::sig("def squared_dist(self, x: numpy.typing.ArrayLike, scaled: bool = True, "
                    "inverted: bool = True, return_reference: bool = False, **kwargs: "
                    "typing.Any) -> numpy.typing.NDArray[numpy.float64] | "
                    "tuple[numpy.typing.NDArray[numpy.float64], "
                    "numpy.typing.NDArray[numpy.int64]]"),
            (std::string(R"(Squared distance to the nearest member, shape (n,); with return_reference also that member's index.

Parameters
----------
)") + kXParam + R"(scaled : bool, optional
    False measures plain Euclidean distance. Default True.
inverted : bool, optional
    With ``scaled``: True measures with each member's R^-1, False with its
    R. Default True.
return_reference : bool, optional
    Also return the index of the nearest member. Default False.
**kwargs
    Accepted and ignored.

Returns
-------
numpy.ndarray or tuple of numpy.ndarray
    (n,) float64 squared distances to the nearest member; with
    return_reference the pair (distances, (n,) int64 member indexes), the
    first member on ties.

)" + kRaises).c_str());
    cls.def(
        "contact_point",
        [](GeometryCollectionRGJ &c, nb::handle x, nb::handle select) {
            return contact_point(c, x, vorn::truth(select));
        },
        "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true),
        nb::sig("def contact_point(self, x: numpy.typing.ArrayLike, min_dist_select: bool = "
                "True) -> numpy.typing.NDArray[numpy.float64]"),
        (std::string(R"(The nearest member's contact point; without selection every member's rows.

Parameters
----------
)") + kXParam + R"(min_dist_select : bool, optional
    True (default): the contact point of the nearest member, one row per
    point. False: every member's contact_point(x, min_dist_select=False),
    member-major.

Returns
-------
numpy.ndarray
    (n, 2) float64, or the members' rows stacked.

)" + kRaises).c_str());
    cls.def(
        "repulsion_vector",
        [](GeometryCollectionRGJ &c, nb::handle x, nb::handle select, nb::kwargs kwargs) {
            return repulsion_vector(c, x, vorn::truth(select), kwargs);
        },
        "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true), "kwargs"_a,
        nb::sig("def repulsion_vector(self, x: numpy.typing.ArrayLike, min_dist_select: bool = "
                "True, **kwargs: typing.Any) -> numpy.typing.NDArray[numpy.float64]"),
        (std::string(R"(The repulsion vector of the nearest member (as that member orients it); without selection every member's rows, member-major.

Members orient their vectors their own way: x - c, except a MultiPointRGJ
member, c - x.

Parameters
----------
)") + kXParam + R"(min_dist_select : bool, optional
    True (default): per point, the member vector that is shortest in its
    member's metric. False: every member's rows, member-major.
**kwargs
    Passed on to every member's repulsion_vector.

Returns
-------
numpy.ndarray
    (n, 2) float64, or the members' rows stacked.

)" + kRaises).c_str());
    cls.def(
        "gradient",
        [](GeometryCollectionRGJ &c, nb::handle x, nb::kwargs) { return gradient(c, x); },
        "x"_a.none(), "kwargs"_a,
        nb::sig("def gradient(self, x: numpy.typing.ArrayLike, **kwargs: typing.Any) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        (std::string(R"(Gradient of the collection's risk, shape (n, 2); min_dist_select is accepted and the nearest member is always used.

``-risk * grad_matrix[m] @ (x - c)`` with m the nearest member and c its
contact point, right for every member type.

Parameters
----------
)") + kXParam + R"(**kwargs
    Accepted and ignored (``min_dist_select`` among them).

Returns
-------
numpy.ndarray
    (n, 2) float64 gradients.

)" + kRaises).c_str());
    cls.def(
        "toRGeoJSON",
        [](GeometryCollectionRGJ &c) {
            nb::list geoms;
            // Only each member's "geometry" entry is kept, so the members' own properties are left
            // out. The collection's properties go on the outer Feature.
            for (const nb::object &g : c.members())
                geoms.append(g.attr("toRGeoJSON")()["geometry"]);
            nb::dict geometry;
            geometry["type"] = "GeometryCollection";
            geometry["geometries"] = geoms;
            nb::dict feature;
            feature["type"] = "Feature";
            feature["properties"] = c.properties;
            feature["geometry"] = geometry;
            return feature;
        },
        nb::sig("def toRGeoJSON(self) -> dict[str, typing.Any]"),
        R"(The collection as an RGeoJSON Feature of plain JSON data.

Returns
-------
dict
    ``{"type": "Feature", "properties": ..., "geometry": {"type":
    "GeometryCollection", "geometries": [...]}}``, one member geometry
    (with its repulsion) per entry.

Raises
------
ValueError
    The collection has no members.
)");

    // Uses collection_layout instead of the point layout used for the base classes, with its own
    // module-level reconstruction function.
    vorn::bind_pickling<vorn::collection_layout>(m, cls, "__unpickle_GeometryCollectionRGJ");
    vorn::register_native_type(cls);
}
