// vorn.field.geometry.linestring: LineStringRGJ and MultiLineStringRGJ.
#include <nanobind/nanobind.h>

#include <cmath>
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

// A polyline geometry: its segments are kept as tables (start points,
// vectors, squared lengths) rebuilt whenever the coordinates change.
struct LineStringRGJ : vorn::MultiRGJGeometry {
    // The four segment tables, each None until coordinates are set; for L segments they hold
    // shapes (L, 2, 2), (L, 2), (L, 2) and (L,).
    nb::object points_in_line_pair, p1, v, v_dot_v;
    // Python can overwrite this count through the lines_n property with no range check, so
    // build_model compares it against the table shapes before reading any rows.
    Py_ssize_t lines_n = 0;

    LineStringRGJ()
        : points_in_line_pair(nb::none()), p1(nb::none()), v(nb::none()), v_dot_v(nb::none()) {}

    const char *type_name() const override { return "LineStringRGJ"; }

    // Reports each table to Python's cycle collector before the base fields, so a cycle running
    // through a stored array can still be collected.
    int traverse(visitproc visit, void *arg) const override {
        Py_VISIT(points_in_line_pair.ptr());
        Py_VISIT(p1.ptr());
        Py_VISIT(v.ptr());
        Py_VISIT(v_dot_v.ptr());
        return RGJGeometry::traverse(visit, arg);
    }

    // Drops all four tables back to None along with the base fields; lines_n keeps its value, so a
    // later build_model fails its shape check rather than reading stale rows.
    void clear() override {
        points_in_line_pair = nb::none();
        p1 = nb::none();
        v = nb::none();
        v_dot_v = nb::none();
        RGJGeometry::clear();
        touch();
    }

    // The polylines of the geometry, each checked to be (m, 2) finite rows.
    virtual std::vector<F64> polylines() const {
        // A LineString has exactly one polyline, so its coordinates are wrapped as a one-element
        // list and share the multi-polyline code paths.
        return {vorn::to_vertices(require(coordinates, "coordinates"), "coordinates", 1)};
    }

    // The vertices, segment tables, coordinate array and box are all computed before any field is
    // assigned, so a rejected segment leaves the object exactly as it was.
    void set_coordinates(nb::handle value) override {
        F64 a = vorn::to_vertices(value, "coordinates", 1);
        Segments tables = segments_of({a});
        nb::object coords = vorn::f64_array(a.data, {a.shape[0], 2});
        nb::object box = vorn::box_of_rows(a);
        coordinates = std::move(coords);
        store_bbox(std::move(box));
        store(std::move(tables));
        touch();
    }

    // The segment tables as arrays, before they are stored.
    struct Segments {
        // n is the segment count L, which is also the leading dimension of every array here.
        nb::object pairs, p1, v, v_dot_v;
        Py_ssize_t n;
    };

    // Segment tables of all polylines, polyline by polyline; no segment joins
    // one polyline to the next. A segment whose vector (end - start) is not
    // a finite number is refused: nothing could be measured on it.
    static Segments segments_of(const std::vector<F64> &lines) {
        // Both buffers hold x, y interleaved, one pair per segment.
        std::vector<double> starts, vecs;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const F64 &line = lines[k];
            // Writing s + 1 < rows avoids an unsigned wrap when a polyline has 0 rows; m vertices
            // give m - 1 segments, so polylines of 3 and 1 vertices give L = 2.
            for (std::size_t s = 0; s + 1 < line.shape[0]; ++s) {
                const double *a = line.data + 2 * s, *b = a + 2;
                const double vx = b[0] - a[0], vy = b[1] - a[1];
                // The input rows are already finite, so a non-finite difference can only come from
                // overflow, for example x = -1e308 followed by x = 1e308.
                if (!std::isfinite(vx) || !std::isfinite(vy)) {
                    // The polyline index is named only when there is more than one polyline.
                    const std::string where =
                        lines.size() > 1 ? " of polyline " + std::to_string(k) : std::string();
                    raise(PyExc_ValueError,
                          "coordinates: the segment from row %zu to row %zu%s is too long: end - "
                          "start exceeds the largest float",
                          s, s + 1, where.c_str());
                }
                starts.insert(starts.end(), {a[0], a[1]});
                vecs.insert(vecs.end(), {vx, vy});
            }
        }
        // Every segment adds two values to starts, so this is the total segment count over all
        // polylines.
        const std::size_t L = starts.size() / 2;
        std::vector<double> pairs(4 * L), lengths(L);
        for (std::size_t s = 0; s < L; ++s) {
            pairs[4 * s] = starts[2 * s];
            pairs[4 * s + 1] = starts[2 * s + 1];
            // The end point is rebuilt as start + vector, so each row of pairs agrees exactly with
            // the _p1 and _v tables, even where rounding makes it differ slightly from the input
            // vertex.
            pairs[4 * s + 2] = starts[2 * s] + vecs[2 * s];
            pairs[4 * s + 3] = starts[2 * s + 1] + vecs[2 * s + 1];
            const double vv = vecs[2 * s] * vecs[2 * s] + vecs[2 * s + 1] * vecs[2 * s + 1];
            // A sum of squares is never negative, so only a zero vector (or one whose squares
            // underflow to zero) is replaced, and dividing by this entry stays finite.
            lengths[s] = vv <= 0.0 ? 1.0 : vv; // a zero-length segment divides by 1
        }
        // With L = 0 these are zero-length arrays of the same ranks, not None.
        return {vorn::f64_array(pairs.data(), {L, 2, 2}), vorn::f64_array(starts.data(), {L, 2}),
                vorn::f64_array(vecs.data(), {L, 2}), vorn::f64_array(lengths.data(), {L}),
                (Py_ssize_t) L};
    }

    // Takes the tables by rvalue and moves all five into the fields, so an rvalue such as
    // segments_of(...) is consumed without further copies.
    void store(Segments &&tables) {
        points_in_line_pair = std::move(tables.pairs);
        p1 = std::move(tables.p1);
        v = std::move(tables.v);
        v_dot_v = std::move(tables.v_dot_v);
        lines_n = tables.n;
        touch();
    }

    // Rebuilds the tables from whatever coordinates are stored now; require raises when
    // coordinates is None.
    void build_segments() { store(segments_of(polylines())); }

    // The vertex count is summed over every polyline, and a negative lines_n set from Python is
    // shown as 0.
    std::string repr_parts() const override {
        std::size_t vertices = 0;
        for (const F64 &line : polylines())
            vertices += line.shape[0];
        return vorn::repr_count(vertices, "vertex", "vertices") + ", " +
               vorn::repr_count((std::size_t) (lines_n > 0 ? lines_n : 0), "segment");
    }

    // The segments from the tables, plus every polyline of a single vertex
    // as a point, so that no vertex is left out of the distance.
    bool build_model(vorn::GeomModel &model, vorn::Metric metric) const override {
        // Both the segment set and any point set are measured with this same symmetric 2x2 matrix
        // derived from the metric.
        const vorn::core::SymMat2 S = vorn::core::sym(metric_matrix(metric));
        if (lines_n > 0) {
            F64 a = vorn::to_f64(require(p1, "_p1"), "_p1");
            F64 b = vorn::to_f64(require(v, "_v"), "_v");
            // The model reads lines_n rows through raw pointers, so a table whose shape disagrees
            // with lines_n would be read past its end; refusing the call here prevents that.
            if (a.ndim != 2 || a.shape[1] != 2 || a.shape[0] != (std::size_t) lines_n ||
                b.ndim != 2 || b.shape[1] != 2 || b.shape[0] != (std::size_t) lines_n)
                raise(PyExc_ValueError,
                      "the segment tables do not match lines_n; call _build_segments()");
            // The model stays live only when to_f64 handed back the stored arrays themselves; a
            // converted copy would not follow later edits to _p1 or _v.
            model.live = model.live && a.owner.is(p1) && b.owner.is(v);
            // One set of lines_n segments, given by start points a and vectors b.
            model.sets.push_back({S, a.data, b.data, (std::size_t) lines_n});
            // The owners are kept alive in the model so that the raw data pointers stay valid for
            // as long as the model is used.
            model.keep.push_back(std::move(a.owner));
            model.keep.push_back(std::move(b.owner));
        }
        // A one-vertex polyline contributes no segment, so without this step its vertex would
        // never be measured.
        std::vector<double> lone;
        for (const F64 &line : polylines())
            if (line.shape[0] == 1)
                lone.insert(lone.end(), {line.data[0], line.data[1]});
        if (!lone.empty()) {
            model.live = false; // a copy of the lone vertices
            F64 pts = vorn::to_f64(vorn::f64_array(lone.data(), {lone.size() / 2, 2}), "vertices");
            // A null vector pointer marks this set as plain points rather than segments.
            model.sets.push_back({S, pts.data, nullptr, lone.size() / 2});
            model.keep.push_back(std::move(pts.owner));
        }
        // This happens when lines_n is 0 or negative and no polyline has a single vertex, for
        // example after clear() or after lines_n = 0 is set from Python.
        if (model.sets.empty())
            raise(PyExc_ValueError, "the line string has no segments; call _build_segments()");
        return true;
    }
};

// Several polylines sharing one repulsion; coordinates are a list of (m, 2)
// arrays and bbox stacks one [min, max] pair of rows per polyline.
struct MultiLineStringRGJ : LineStringRGJ {
    const char *type_name() const override { return "MultiLineStringRGJ"; }

    // The polylines are a list, which may be edited in place (a polyline
    // appended, say): the model is read again by every query.
    bool build_model(vorn::GeomModel &model, vorn::Metric metric) const override {
        // Whatever the base decided, live is turned off, so the model is rebuilt from the current
        // list on every query.
        const bool native = LineStringRGJ::build_model(model, metric);
        model.live = false;
        return native;
    }

    std::vector<F64> polylines() const override {
        std::vector<F64> out;
        // The list is walked afresh on every call, so polylines appended or replaced in place are
        // seen.
        for (nb::handle part : require(coordinates, "coordinates"))
            out.push_back(vorn::to_vertices(part, "each polyline", 1));
        return out;
    }

    void set_coordinates(nb::handle value) override {
        // Strings are iterable and None is not, so both are turned away here with a clear
        // TypeError before the generic iteration below.
        if (value.is_none() || PyUnicode_Check(value.ptr()))
            raise(PyExc_TypeError, "coordinates must be a list of polylines");
        std::vector<F64> lines;
        for (nb::handle part : value)
            lines.push_back(vorn::to_vertices(part, "each polyline", 1));
        // An empty list would give no segments and no box rows, so it is refused here.
        if (lines.empty())
            raise(PyExc_ValueError, "coordinates must hold at least one polyline");
        nb::list coords;
        std::vector<double> box;
        for (const F64 &line : lines) {
            coords.append(vorn::f64_array(line.data, {line.shape[0], 2}));
            // Each box is a 2x2 [min, max] pair, which adds four values per polyline; three
            // polylines give a (6, 2) bbox.
            F64 b = vorn::to_f64(vorn::box_of_rows(line), "bbox");
            box.insert(box.end(), b.data, b.data + 4);
        }
        // The stacked box is stored through the frozen-array helper, while the single LineString
        // box is stored as box_of_rows returns it.
        nb::object new_box = vorn::frozen_f64_array(box.data(), {box.size() / 2, 2});
        // As in the single case, this is the last step that can fail and it runs before any
        // assignment, so a bad segment leaves the old coordinates, box and tables in place.
        Segments tables = segments_of(lines);
        coordinates = coords;
        store_bbox(std::move(new_box));
        store(std::move(tables));
        touch();
    }

    std::string repr_parts() const override {
        return vorn::repr_count(polylines().size(), "polyline") + ", " +
               LineStringRGJ::repr_parts();
    }

    // Each polyline goes through numpy.asarray as float64 and then tolist, so the JSON form is
    // nested plain lists whether a part was edited into a list or is still an array.
    nb::object coordinates_json() const override {
        nb::list out;
        for (nb::handle part : require(coordinates, "coordinates"))
            out.append(vorn::numpy().attr("asarray")(part, "dtype"_a = "float64").attr("tolist")());
        return out;
    }
};

// Called only for LineStringRGJ; MultiLineStringRGJ inherits these fields through the Python class
// hierarchy.
template <typename Class> void bind_segment_fields(Class &cls) {
    using C = typename Class::Type;
    const char *table = "numpy.typing.NDArray[numpy.float64] | None";
    vorn::def_object_field(cls, "points_in_line_pair", &C::points_in_line_pair,
                           "(L, 2, 2) float64: the start and end point of every segment.", table);
    vorn::def_object_field(cls, "_p1", &C::p1, "(L, 2) float64: segment start points.", table);
    vorn::def_object_field(cls, "_v", &C::v, "(L, 2) float64: segment vectors end - start.",
                           table);
    vorn::def_object_field(cls, "_v_dot_v", &C::v_dot_v,
                           "(L,) float64: squared segment lengths (1.0 for a zero-length one).",
                           table);
    vorn::def_property(
        cls, "lines_n", [](C &g) { return g.lines_n; },
        [](C &g, nb::handle value) {
            // PyNumber_Index accepts ints and objects with __index__ and raises TypeError for
            // floats, so lines_n = 2.0 is refused.
            nb::object i = nb::steal(PyNumber_Index(value.ptr()));
            if (!i.is_valid())
                throw nb::python_error();
            // -1 is both a valid count and the error sentinel, so only a pending exception, such
            // as an OverflowError for a huge int, counts as failure.
            const Py_ssize_t n = PyLong_AsSsize_t(i.ptr());
            if (n == -1 && PyErr_Occurred())
                throw nb::python_error();
            // A negative value is stored as given; repr shows it as 0 and build_model treats it as
            // having no segments.
            g.lines_n = n;
            g.touch();
        },
        [](C &) { raise(PyExc_NotImplementedError, "__del__"); },
        "Number of segments L in the segment tables (no segment joins two polylines).", "int");
}

} // namespace

NB_MODULE(linestring, m) {
    VORN_ATTACH();
    m.doc() = R"(LineStringRGJ / MultiLineStringRGJ.

RGJ line geometries: GeoJSON LineString and MultiLineString geometries with
a 2x2 ``repulsion`` matrix, the covariance of the risk they spread (a
larger matrix spreads it further); see vorn.field.geometry.base. Their
parts are the straight segments between consecutive vertices.
)";
    // These modules are loaded first so that numpy and the base geometry type are available before
    // the classes below are bound on top of them.
    nb::module_::import_("numpy");
    nb::module_::import_("vorn.field.geometry.base");
    nb::module_::import_("vorn.field.kernels");

    auto line = nb::class_<LineStringRGJ, vorn::MultiRGJGeometry>(
        m, "LineStringRGJ", nb::type_slots(vorn::bare_slots<LineStringRGJ>(vorn::geometry_slots)),
        R"(An open polyline with its own repulsion matrix.

A GeoJSON LineString plus a 2x2 repulsion matrix R (a covariance: a larger
R spreads the risk further). Its parts are the segments between
consecutive vertices, kept as tables (points_in_line_pair, _p1, _v,
_v_dot_v, lines_n) rebuilt whenever the coordinates change; a line of one
vertex is measured as a point at that vertex.
)");
    // Class attribute naming the GeoJSON type; per the docstring, a type= keyword must match it.
    line.attr("RGJType") = "LineString";
    line.def(
        "__init__",
        [](nb::handle self, nb::handle coordinates, nb::handle repulsion, nb::kwargs kwargs) {
            // properties is removed from kwargs so that the remaining keywords, such as type=,
            // reach init_geometry on their own.
            nb::object properties = kwargs.attr("pop")("properties", nb::none());
            vorn::init_geometry<LineStringRGJ>(self, coordinates, repulsion, properties, kwargs);
        },
        "coordinates"_a.none(), "repulsion"_a.none() = nb::none(), "kwargs"_a,
        nb::sig("def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: "
                "numpy.typing.ArrayLike | None = None, **kwargs: typing.Any) -> None"),
        R"(Initialise the polyline (again, on an existing object).

Parameters
----------
coordinates : array_like
    The vertices: (m, 2) finite rows, m >= 1.
repulsion : array_like or None, optional
    The 2x2 repulsion matrix R, finite, with a positive definite symmetric
    part; None gives the identity.
**kwargs
    ``properties=`` (a mapping or None: the feature's free properties,
    ``{}`` when None) and ``type=`` (must be "LineString" when given);
    other keywords are ignored.

Raises
------
ValueError
    Vertices not (m, 2) finite rows (or a segment longer than the largest
    float), a repulsion that is not a positive definite 2x2 matrix, or
    another ``type``.
numpy.linalg.LinAlgError
    A singular repulsion matrix.
TypeError
    ``properties`` that is not a mapping, or input that is not numbers.
)");
    bind_segment_fields(line);
    line.def("_build_segments", [](LineStringRGJ &g) { g.build_segments(); },
             nb::sig("def _build_segments(self) -> None"),
             R"(Rebuild the segment tables from the coordinates.

Raises
------
ValueError
    The coordinates are not finite (m, 2) rows.
TypeError
    The coordinates are None (a bare object).
)");
    line.def(
        "repulsion_vector",
        [](LineStringRGJ &g, nb::handle x, nb::handle min_dist_select, nb::kwargs) {
            // min_dist_select is taken by Python truthiness, so any truthy object selects the
            // nearest segment.
            return vorn::geometry_repulsion_vector(g, x, vorn::truth(min_dist_select));
        },
        "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true), "kwargs"_a,
        nb::sig("def repulsion_vector(self, x: numpy.typing.ArrayLike, min_dist_select: bool = "
                "True, **kwargs: typing.Any) -> numpy.typing.NDArray[numpy.float64]"),
        R"(x minus the closest point of the nearest segment (metric distance), shape (n, 2); without selection one row per segment and point, segment-major.

The vectors point from the line towards the query points; closest and
nearest are measured with R^-1.

Parameters
----------
x : array_like
    Query points, shape (n, 2), or a single (x, y) pair; finite.
min_dist_select : bool, optional
    True (default): the vector from the nearest segment, one row per
    point. False: from every segment, segment-major, shape (L * n, 2).
**kwargs
    Accepted and ignored.

Returns
-------
numpy.ndarray
    (n, 2) float64, or (L * n, 2) without selection.

Raises
------
ValueError
    x is not (n, 2) finite numbers, or the segment tables do not match
    lines_n.
TypeError
    x is not numbers, or a field is None (a bare object).
)");

    auto multi = nb::class_<MultiLineStringRGJ, LineStringRGJ>(
        m, "MultiLineStringRGJ",
        nb::type_slots(vorn::bare_slots<MultiLineStringRGJ>(vorn::geometry_slots)),
        R"(Several polylines sharing one repulsion matrix.

A GeoJSON MultiLineString plus a 2x2 repulsion matrix R (a covariance: a
larger R spreads the risk further). Its coordinates are a list of (m, 2)
arrays; bbox stacks one [min, max] pair of rows per polyline; no segment
joins one polyline to the next.
)");
    multi.attr("RGJType") = "MultiLineString";
    multi.def(
        "__init__",
        [](nb::handle self, nb::handle coordinates, nb::handle repulsion, nb::handle properties,
           nb::handle optional_dim, nb::kwargs kwargs) {
            // The object is set up before the dimension check, and the check runs before
            // coordinates or repulsion are read, so a bad optional_dim is reported first.
            vorn::init_self<MultiLineStringRGJ>(self);
            if (vorn::to_index(optional_dim, "optional_dim") != 2)
                raise(PyExc_ValueError, "only plane geometries are supported: optional_dim "
                                        "must be 2");
            vorn::init_geometry<MultiLineStringRGJ>(self, coordinates, repulsion, properties,
                                                    kwargs);
        },
        "coordinates"_a.none(), "repulsion"_a.none() = nb::none(),
        "properties"_a.none() = nb::none(), "optional_dim"_a.none() = 2, "kwargs"_a,
        nb::sig("def __init__(self, coordinates: collections.abc.Iterable[numpy.typing.ArrayLike], "
                "repulsion: numpy.typing.ArrayLike | None = None, properties: "
                "collections.abc.Mapping[str, typing.Any] | None = None, optional_dim: "
                "typing.SupportsIndex = 2, **kwargs: typing.Any) -> None"),
        R"(Initialise the polylines (again, on an existing object).

Parameters
----------
coordinates : iterable of array_like
    The polylines, at least one, each (m, 2) finite rows with m >= 1.
repulsion : array_like or None, optional
    The 2x2 repulsion matrix R, finite, with a positive definite symmetric
    part; None gives the identity.
properties : mapping or None, optional
    Free properties of the feature; None gives ``{}``.
optional_dim : int, optional
    The dimension of the coordinates; only 2 (plane geometries) is
    supported.
**kwargs
    ``type=`` must be "MultiLineString" when given; other keywords are
    ignored.

Raises
------
ValueError
    No polyline, a polyline that is not finite (m, 2) rows, optional_dim
    other than 2, a repulsion that is not a positive definite 2x2 matrix,
    or another ``type``.
numpy.linalg.LinAlgError
    A singular repulsion matrix.
TypeError
    coordinates that is not a list of polylines, or ``properties`` that is
    not a mapping.
)");

    // Both classes pickle with the same line_layout, each through its own named unpickle function.
    vorn::bind_pickling<vorn::line_layout>(m, line, "__unpickle_LineStringRGJ");
    vorn::bind_pickling<vorn::line_layout>(m, multi, "__unpickle_MultiLineStringRGJ");
    vorn::register_native_type(line);
    vorn::register_native_type(multi);
}
