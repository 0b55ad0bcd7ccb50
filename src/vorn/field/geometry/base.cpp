// vorn.field.geometry.base: the base geometry types RGJGeometry and
// MultiRGJGeometry. The computations live in the shared native library; this
// module only binds them.
#include <nanobind/nanobind.h>

#include <string>

#include "native/bind.hpp"
#include "native/geometry.hpp"
#include "native/pickle.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::MultiRGJGeometry;
using vorn::RGJGeometry;

namespace {

// ARRAY and F64_OUT are macros rather than constants because adjacent string literals are joined
// at compile time. That lets them be pasted into the nb::sig strings and field type hints below,
// so Python sees numpy's typing aliases in place of nanobind's own parameter types.
#define ARRAY "numpy.typing.ArrayLike"
#define F64_OUT "numpy.typing.NDArray[numpy.float64]"

// Module docstring, assigned to m.doc() when the module initialises.
const char *const kModuleDoc = R"(Base RGJ geometry types.

An RGJ geometry ("RGeoJSON" geometry) is a GeoJSON geometry -- Point,
MultiPoint, LineString, MultiLineString or GeometryCollection -- with one more
member, ``repulsion``: a 2x2 matrix R that acts as the covariance of the risk
the geometry spreads around itself. The risk at a point x is
``exp(-d2(x))`` with ``d2(x) = (x - c)^T R^-1 (x - c)`` and c the point of the
geometry closest to x under that metric: 1 on the geometry, decaying like a
Gaussian; a larger R spreads the risk further.

Classes
-------
RGJGeometry
    A geometry made of point parts, with its own repulsion matrix; the base of
    every geometry type.
MultiRGJGeometry
    A geometry of several parts sharing one repulsion matrix.
)";

// Class docstring of RGJGeometry, passed to nb::class_ together with the type slots below.
const char *const kGeomDoc = R"(A geometry with its own 2x2 repulsion matrix.

The base of every RGJ geometry type. A geometry is a set of parts (points
or straight segments) and a repulsion matrix R, a covariance: distances are
measured with the metric R^-1, so a larger R spreads the geometry's risk
further. The risk of a query point x is ``exp(-d2(x))``, d2 the smallest
squared metric distance from x to a part.

The matrices derived from R are kept next to it: ``inv_repulsion`` (R^-1,
the risk metric), ``eye_repulsion`` (the identity, for plain Euclidean
distances) and ``grad_matrix`` (R^-1 + R^-T, for gradients).

Notes
-----
``T.__new__(T)`` gives a bare object whose fields are all None; its
queries raise TypeError until ``__init__`` has run.
)";

// Docstring of MultiRGJGeometry. That class inherits every bound method of RGJGeometry and rebinds
// only __init__.
const char *const kMultiDoc = R"(A geometry of several parts sharing one repulsion matrix.

Its coordinates are k >= 1 rows of (x, y), each row a point part; bbox is
the box of the rows.
)";

// Shared by both classes: bind_methods passes it for each __init__ it registers.
const char *const kInitDoc = R"(Initialise the geometry (again, on an existing object).

Parameters
----------
coordinates : array_like
    The GeoJSON coordinates: one (x, y) pair for RGJGeometry, (k, 2) rows
    (k >= 1) for MultiRGJGeometry. Finite numbers.
repulsion : array_like or None, optional
    The 2x2 repulsion matrix R, finite, whose symmetric part is positive
    definite; None gives the identity.
properties : mapping or None, optional
    Free properties of the feature, kept as given; None gives ``{}``.
**kwargs
    ``type=`` must match the class's RGJType when given (the GeoJSON
    ``type`` member of a feature's geometry); other keywords are ignored.

Raises
------
ValueError
    Coordinates of the wrong shape or not finite, a repulsion that is not a
    positive definite 2x2 matrix, or a ``type`` of another geometry.
numpy.linalg.LinAlgError
    A singular repulsion matrix.
TypeError
    ``properties`` that is not a mapping, or input that is not numbers.

Notes
-----
All or nothing: when an argument is refused the object keeps its fields.
)";

// kXParam and kXRaises are fragments spliced into several method docstrings by std::string
// concatenation. Each ends in a newline, so the text that follows starts a new docstring line.
const char *const kXParam = R"(x : array_like
    Query points, shape (n, 2), or a single (x, y) pair (one point); finite.
)";

const char *const kXRaises = R"(Raises
------
ValueError
    x is not (n, 2) finite numbers.
TypeError
    x is not numbers, or a field the query needs is None (a bare object).
)";

const std::string kDistMatrixDoc = R"(The 2x2 metric M of squared distances d.M.d.

Parameters
----------
scaled : bool, optional
    False selects plain Euclidean distance: ``eye_repulsion`` (the
    identity), whatever ``inverted`` is. Default True.
inverted : bool, optional
    With ``scaled``: True selects ``inv_repulsion`` (R^-1, the risk metric),
    False ``repulsion`` (R itself). Default True.

Returns
-------
numpy.ndarray
    The stored (2, 2) float64 matrix (not a copy).

Raises
------
TypeError
    The selected matrix is None (a bare object).
)";

// The first operand is wrapped in std::string so that the later + operators with const char*
// fragments are string concatenations rather than pointer arithmetic.
const std::string kSquaredDistDoc = std::string(R"(Squared distance of every point of x to the geometry, shape (n,).

The smallest d.M.d over the parts, d = x - c with c the point of the part
closest to x under M.

Parameters
----------
)") + kXParam + R"(scaled : bool, optional
    False measures plain Euclidean distance. Default True.
inverted : bool, optional
    With ``scaled``: True measures with R^-1 (the risk metric), False with
    R. Default True.

Returns
-------
numpy.ndarray
    (n,) float64 squared distances.

)" + kXRaises;

const std::string kEvalDoc = std::string(R"(Risk exp(-squared_dist(x)) of every point of x, shape (n,).

Parameters
----------
)") + kXParam + R"(
Returns
-------
numpy.ndarray
    (n,) float64 risks in [0, 1]; 1 on the geometry.

)" + kXRaises + R"(
Notes
-----
A Python subclass that overrides ``squared_dist`` is asked for its own
distances.
)";

const std::string kContactDoc = std::string(R"(Closest point of the geometry to every point of x.

Closest under the risk metric R^-1.

Parameters
----------
)") + kXParam + R"(min_dist_select : bool, optional
    True (default): the closest point of the nearest part, one row per
    point. False: the closest point of every part, one row per part and
    point, part-major (the n rows of part 0 first).

Returns
-------
numpy.ndarray
    (n, 2) float64, or (k * n, 2) for k parts without selection.

)" + kXRaises;

const std::string kVectorDoc = std::string(R"(x minus the closest point of the geometry.

The vector x - c points from the geometry towards the query point.

Parameters
----------
)") + kXParam + R"(min_dist_select : bool, optional
    True (default): the vector to the nearest part, one row per point.
    False: the vector to every part, part-major, shape (k * n, 2).
**kwargs
    Accepted and ignored (the field passes its own options).

Returns
-------
numpy.ndarray
    (n, 2) float64, or (k * n, 2) without selection.

)" + kXRaises;

// The gradient formula described here is computed by vorn::geometry_gradient. The binding below
// drops min_dist_select before that call.
const std::string kGradientDoc = std::string(R"(Gradient of the risk at every point of x, shape (n, 2).

``-eval(x) * grad_matrix @ (x - c)`` with c the contact point; this is the
exact gradient of the risk (it points uphill, towards the geometry).

Parameters
----------
)") + kXParam + R"(min_dist_select : bool, optional
    Accepted for compatibility and without effect: the risk depends on the
    nearest part only.

Returns
-------
numpy.ndarray
    (n, 2) float64 gradients.

)" + kXRaises;

const char *const kInBboxDoc = R"(Whether the point lies in the closed box spanned by the rows of bbox.

Parameters
----------
point : array_like
    One (x, y) pair (or a (1, 2) row), finite.

Returns
-------
bool
    True when min(bbox) <= point <= max(bbox) in both coordinates.

Raises
------
ValueError
    point is not one finite (x, y) pair, or bbox is not (x, y) rows.
TypeError
    bbox is None (a bare object).
)";

const char *const kSetRepulsionDoc = R"(Replace the repulsion matrix and the matrices derived from it.

Parameters
----------
new_repulsion : array_like or None
    The new 2x2 matrix R (None: the identity); inv_repulsion, eye_repulsion
    and grad_matrix are recomputed.

Raises
------
ValueError
    Not a finite 2x2 matrix, or its symmetric part is not positive definite.
numpy.linalg.LinAlgError
    A singular matrix.

Notes
-----
On error nothing changes.
)";

const char *const kSetCoordsDoc = R"(Replace the coordinates and what derives from them.

Parameters
----------
new_coords : array_like
    New coordinates of the same form as the constructor's; bbox (and the
    segment tables of a line string) are recomputed.

Raises
------
ValueError
    Coordinates of the wrong shape or not finite.

Notes
-----
On error nothing changes.
)";

const char *const kCenterDoc = R"(Centre of the bounding box.

Returns
-------
numpy.ndarray
    (2,) float64: the middle of the box spanned by the rows of bbox.

Raises
------
TypeError
    bbox is None (a bare object).
)";

const char *const kToRGeoJSONDoc = R"(The geometry as an RGeoJSON Feature of plain JSON data.

Returns
-------
dict
    ``{"type": "Feature", "properties": ..., "geometry": {"type": RGJType,
    "coordinates": ..., "repulsion": ...}}`` of lists and floats, ready for
    ``json.dumps``; building the type from ``geometry`` with
    ``properties=`` gives back an equal geometry.

Raises
------
TypeError
    The type has no RGJType, or a field is None (a bare object).
)";

const char *const kReprDoc = R"(A short description: type, parts and repulsion.

Returns
-------
str
    E.g. ``PointRGJ((1.0, 2.0), repulsion=[[1, 0], [0, 1]])``;
    ``PointRGJ(not initialised)`` for a bare object. Never raises.
)";

// Given to nb::sig so that Python introspection shows this typed signature rather than one derived
// from the nb::handle parameters of init_geometry.
const char *const kInitSig =
    "def __init__(self, coordinates: " ARRAY ", repulsion: " ARRAY " | None = None, "
    "properties: collections.abc.Mapping[str, typing.Any] | None = None, "
    "**kwargs: typing.Any) -> None";

// Templated on the nanobind class_ so that each bound class registers its own init_geometry<T>
// instantiation, with T as the C++ type behind the class. It is called for both geom and multi, so
// MultiRGJGeometry builds its (k, 2) form instead of inheriting the base initialiser.
template <typename Class> void bind_methods(Class &cls) {
    using T = typename Class::Type;
    // .none() on each argument lets None reach the handle instead of being refused by nanobind.
    // init_geometry then decides what None means (identity repulsion, empty properties) and raises
    // its own error for None coordinates. "kwargs"_a collects type= and any other keywords.
    cls.def("__init__", &vorn::init_geometry<T>, "coordinates"_a.none(), "repulsion"_a.none() = nb::none(),
            "properties"_a.none() = nb::none(), "kwargs"_a, nb::sig(kInitSig), kInitDoc);
}

} // namespace

NB_MODULE(base, m) {
    VORN_ATTACH();
    m.doc() = kModuleDoc;

    // Each instance of the class supports Python weak references through
    // nb::is_weak_referenceable. The type slots come from vorn::bare_slots applied to
    // vorn::geometry_slots for this type.
    auto geom = nb::class_<RGJGeometry>(
        m, "RGJGeometry", nb::type_slots(vorn::bare_slots<RGJGeometry>(vorn::geometry_slots)),
        nb::is_weak_referenceable(), kGeomDoc);
    bind_methods(geom);
    // A single hint string is shared by the five matrix-valued fields. It includes None because a
    // bare object made by __new__ has every field set to None.
    const char *matrix_type = F64_OUT " | None";
    // def_object_field exposes an nb::object member as a Python attribute, with the given
    // docstring and type hint. The same call is used for each field below.
    vorn::def_object_field(geom, "coordinates", &RGJGeometry::coordinates,
                           "The GeoJSON coordinates as float64: (2,) for a point, (k, 2) rows "
                           "for several parts, a list of (m, 2) arrays for a MultiLineString.",
                           F64_OUT " | list[" F64_OUT "] | None");
    vorn::def_object_field(geom, "repulsion", &RGJGeometry::repulsion,
                           "The 2x2 repulsion matrix R, the covariance of the risk.", matrix_type);
    vorn::def_object_field(geom, "inv_repulsion", &RGJGeometry::inv_repulsion,
                           "R^-1: the metric of the risk.", matrix_type);
    vorn::def_object_field(geom, "eye_repulsion", &RGJGeometry::eye_repulsion,
                           "The 2x2 identity: the metric of plain Euclidean distances.",
                           matrix_type);
    vorn::def_object_field(geom, "grad_matrix", &RGJGeometry::grad_matrix,
                           "R^-1 + R^-T, the matrix of the risk's gradient.", matrix_type);
    vorn::def_object_field(geom, "properties", &RGJGeometry::properties,
                           "Free properties of the feature (a dict unless one was given).",
                           "collections.abc.Mapping[str, typing.Any] | None");
    // For a GeometryCollectionRGJ this field is filled from the members' boxes by its initialiser,
    // not from coordinates.
    vorn::def_object_field(geom, "bbox", &RGJGeometry::bbox,
                           "Rows of (x, y) whose min and max span the bounding box: "
                           "[[x_min, y_min], [x_max, y_max]] for most types. The box a "
                           "geometry derives from its coordinates is read-only (it follows "
                           "set_coordinates); assigning another array replaces it.",
                           matrix_type);

    // scaled and inverted are taken as nullable handles rather than bool, so nanobind does not
    // refuse a non-bool argument before vorn::truth reduces it to the flag. The defaults are
    // Python True objects for the same reason.
    geom.def("get_dist_matrix",
             [](RGJGeometry &g, nb::handle scaled, nb::handle inverted) {
                 return vorn::geometry_dist_matrix(g, vorn::truth(scaled), vorn::truth(inverted));
             },
             "scaled"_a.none() = nb::bool_(true), "inverted"_a.none() = nb::bool_(true),
             nb::sig("def get_dist_matrix(self, scaled: bool = True, inverted: bool = True) -> " F64_OUT),
             kDistMatrixDoc.c_str());
    // Distances use the same flag handling as get_dist_matrix: scaled=False selects the Euclidean
    // metric whatever inverted is.
    geom.def("squared_dist",
             [](RGJGeometry &g, nb::handle x, nb::handle scaled, nb::handle inverted) {
                 return vorn::geometry_squared_dist(g, x, vorn::truth(scaled), vorn::truth(inverted));
             },
             "x"_a.none(), "scaled"_a.none() = nb::bool_(true), "inverted"_a.none() = nb::bool_(true),
             nb::sig("def squared_dist(self, x: " ARRAY ", scaled: bool = True, inverted: bool = True) -> " F64_OUT),
             kSquaredDistDoc.c_str());
    // pointer_and_handle gives geometry_eval both the C++ object and its Python handle. The handle
    // is what lets a Python subclass's overriding squared_dist be consulted.
    geom.def("eval",
             [](nb::pointer_and_handle<RGJGeometry> self, nb::handle x) {
                 return vorn::geometry_eval(self.h, *self.p, x);
             },
             "x"_a.none(), nb::sig("def eval(self, x: " ARRAY ") -> " F64_OUT), kEvalDoc.c_str());
    geom.def("contact_point",
             [](RGJGeometry &g, nb::handle x, nb::handle min_dist_select) {
                 return vorn::geometry_contact_point(g, x, vorn::truth(min_dist_select));
             },
             "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true),
             nb::sig("def contact_point(self, x: " ARRAY ", min_dist_select: bool = True) -> " F64_OUT),
             kContactDoc.c_str());
    // The trailing nb::kwargs swallows any extra keyword arguments, so options meant for other
    // geometry types do not raise TypeError here.
    geom.def("repulsion_vector",
             [](RGJGeometry &g, nb::handle x, nb::handle min_dist_select, nb::kwargs) {
                 return vorn::geometry_repulsion_vector(g, x, vorn::truth(min_dist_select));
             },
             "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true), "kwargs"_a,
             nb::sig("def repulsion_vector(self, x: " ARRAY ", min_dist_select: bool = True, "
                     "**kwargs: typing.Any) -> " F64_OUT),
             kVectorDoc.c_str());
    // The unnamed third parameter receives min_dist_select and is never read. The argument is
    // accepted only so callers that pass it do not fail.
    geom.def("gradient",
             [](nb::pointer_and_handle<RGJGeometry> self, nb::handle x, nb::handle) {
                 return vorn::geometry_gradient(self.h, *self.p, x);
             },
             "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true),
             nb::sig("def gradient(self, x: " ARRAY ", min_dist_select: bool = True) -> " F64_OUT),
             kGradientDoc.c_str());
    geom.def("in_bbox",
             [](RGJGeometry &g, nb::handle point) { return vorn::geometry_in_bbox(g, point); },
             "point"_a.none(), nb::sig("def in_bbox(self, point: " ARRAY ") -> bool"), kInBboxDoc);
    // set_repulsion is virtual: on a GeometryCollectionRGJ this reaches its override, which
    // changes every member.
    geom.def("set_repulsion", [](RGJGeometry &g, nb::handle r) { g.set_repulsion(r); },
             "new_repulsion"_a.none(),
             nb::sig("def set_repulsion(self, new_repulsion: " ARRAY " | None) -> None"),
             kSetRepulsionDoc);
    // GeometryCollectionRGJ overrides set_coordinates to always raise NotImplementedError, so this
    // binding fails for collections.
    geom.def("set_coordinates", [](RGJGeometry &g, nb::handle c) { g.set_coordinates(c); },
             "new_coords"_a.none(), nb::sig("def set_coordinates(self, new_coords: " ARRAY ") -> None"),
             kSetCoordsDoc);
    geom.def("get_center_point", [](RGJGeometry &g) { return vorn::geometry_center(g); },
             nb::sig("def get_center_point(self) -> " F64_OUT), kCenterDoc);
    // The handle is passed along so the geometry's Python type, and with it its RGJType, can be
    // read when building the Feature.
    geom.def("toRGeoJSON",
             [](nb::pointer_and_handle<RGJGeometry> self) {
                 return vorn::geometry_to_rgeojson(self.h, *self.p);
             },
             nb::sig("def toRGeoJSON(self) -> dict[str, typing.Any]"), kToRGeoJSONDoc);
    // Only the handle is taken, not the C++ reference, so the function can also describe a bare
    // object whose fields are None.
    geom.def("__repr__", [](nb::handle self) { return vorn::geometry_repr(self); },
             nb::sig("def __repr__(self) -> str"), kReprDoc);

    // Declaring RGJGeometry as the base makes MultiRGJGeometry a Python subclass. It inherits
    // every method and field bound on geom, and only __init__ is rebound.
    auto multi = nb::class_<MultiRGJGeometry, RGJGeometry>(
        m, "MultiRGJGeometry",
        nb::type_slots(vorn::bare_slots<MultiRGJGeometry>(vorn::geometry_slots)), kMultiDoc);
    bind_methods(multi);

    // Registers pickling for both classes with the point layout. A module-level function with the
    // given name is used for reconstruction.
    vorn::bind_pickling<vorn::point_layout>(m, geom, "__unpickle_RGJGeometry");
    vorn::bind_pickling<vorn::point_layout>(m, multi, "__unpickle_MultiRGJGeometry");
    // Called once per class, only after all of that class's members and methods are bound.
    vorn::register_native_type(geom);
    vorn::register_native_type(multi);
}
