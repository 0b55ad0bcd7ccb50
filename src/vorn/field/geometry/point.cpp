// vorn.field.geometry.point: PointRGJ and MultiPointRGJ.
#include <nanobind/nanobind.h>

#include "native/geometry.hpp"
#include "native/pickle.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct PointRGJ : vorn::RGJGeometry {
    const char *type_name() const override { return "PointRGJ"; }
};

// The bounding box of a multipoint is its own copy of the points.
struct MultiPointRGJ : vorn::MultiRGJGeometry {
    const char *type_name() const override { return "MultiPointRGJ"; }

    void set_coordinates(nb::handle value) override {
        vorn::F64 a = vorn::to_vertices(value, "coordinates", 1);
        nb::object coords = vorn::f64_array(a.data, {a.shape[0], 2});
        nb::object box = vorn::frozen_f64_array(a.data, {a.shape[0], 2});
        coordinates = std::move(coords);
        store_bbox(std::move(box));
        touch();
    }
};

} // namespace

NB_MODULE(point, m) {
    VORN_ATTACH();
    m.doc() = R"(PointRGJ / MultiPointRGJ.

RGJ point geometries: GeoJSON Point and MultiPoint geometries with a 2x2
``repulsion`` matrix, the covariance of the risk they spread (a larger
matrix spreads it further); see vorn.field.geometry.base.

Classes
-------
PointRGJ
    One point; its repulsion vectors point from the point to the query.
MultiPointRGJ
    Several points sharing one repulsion; its repulsion vectors point the
    other way, from the query to the nearest member.
)";
    nb::module_::import_("numpy");
    nb::module_::import_("vorn.field.geometry.base");

    auto point = nb::class_<PointRGJ, vorn::RGJGeometry>(
        m, "PointRGJ", nb::type_slots(vorn::bare_slots<PointRGJ>(vorn::geometry_slots)),
        R"(A single point with its own repulsion matrix.

A GeoJSON Point plus a 2x2 repulsion matrix R (a covariance: a larger R
spreads the risk further). The risk of x is exp(-(x - p)^T R^-1 (x - p)).
)");
    point.attr("RGJType") = "Point";
    point.def(
        "__init__",
        &vorn::init_geometry<PointRGJ>,
        "coordinates"_a.none(), "repulsion"_a.none() = nb::none(), "properties"_a.none() = nb::none(), "kwargs"_a,
        nb::sig("def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: "
                "numpy.typing.ArrayLike | None = None, properties: "
                "collections.abc.Mapping[str, typing.Any] | None = None, **kwargs: typing.Any) "
                "-> None"),
        R"(Initialise the point (again, on an existing object).

Parameters
----------
coordinates : array_like
    The point: one finite (x, y) pair.
repulsion : array_like or None, optional
    The 2x2 repulsion matrix R, finite, with a positive definite symmetric
    part; None gives the identity.
properties : mapping or None, optional
    Free properties of the feature; None gives ``{}``.
**kwargs
    ``type=`` must be "Point" when given; other keywords are ignored.

Raises
------
ValueError
    Coordinates not one finite pair, a repulsion that is not a positive
    definite 2x2 matrix, or another ``type``.
numpy.linalg.LinAlgError
    A singular repulsion matrix.
TypeError
    ``properties`` that is not a mapping, or input that is not numbers.
)");
    point.def(
        "repulsion_vector",
        [](PointRGJ &g, nb::handle x, nb::kwargs) {
            return vorn::geometry_repulsion_vector(g, x, true);
        },
        "x"_a.none(), "kwargs"_a,
        nb::sig("def repulsion_vector(self, x: numpy.typing.ArrayLike, **kwargs: typing.Any) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        R"(x minus the point, shape (n, 2); keywords are ignored.

The vectors point from the geometry towards the query points.

Parameters
----------
x : array_like
    Query points, shape (n, 2), or a single (x, y) pair; finite.
**kwargs
    Accepted and ignored (``min_dist_select`` among them: a point has one
    part).

Returns
-------
numpy.ndarray
    (n, 2) float64 vectors x - p.

Raises
------
ValueError
    x is not (n, 2) finite numbers.
TypeError
    x is not numbers, or the point is not set (a bare object).
)");

    auto multi = nb::class_<MultiPointRGJ, vorn::MultiRGJGeometry>(
        m, "MultiPointRGJ", nb::type_slots(vorn::bare_slots<MultiPointRGJ>(vorn::geometry_slots)),
        R"(Several points sharing one repulsion matrix.

A GeoJSON MultiPoint plus a 2x2 repulsion matrix R (a covariance: a larger
R spreads the risk further); the risk of x comes from its nearest member.
Its bbox is its own copy of the points.
)");
    multi.attr("RGJType") = "MultiPoint";
    multi.def(
        "__init__",
        [](nb::handle self, nb::handle coordinates, nb::handle repulsion, nb::kwargs kwargs) {
            nb::object properties = kwargs.attr("pop")("properties", nb::none());
            vorn::init_geometry<MultiPointRGJ>(self, coordinates, repulsion, properties, kwargs);
        },
        "coordinates"_a.none(), "repulsion"_a.none() = nb::none(), "kwargs"_a,
        nb::sig("def __init__(self, coordinates: numpy.typing.ArrayLike, repulsion: "
                "numpy.typing.ArrayLike | None = None, **kwargs: typing.Any) -> None"),
        R"(Initialise the points (again, on an existing object).

Parameters
----------
coordinates : array_like
    The members: (k, 2) finite rows, k >= 1.
repulsion : array_like or None, optional
    The 2x2 repulsion matrix R shared by the members, finite, with a
    positive definite symmetric part; None gives the identity.
**kwargs
    ``properties=`` (a mapping or None: the feature's free properties,
    ``{}`` when None) and ``type=`` (must be "MultiPoint" when given);
    other keywords are ignored.

Raises
------
ValueError
    Coordinates not (k, 2) finite rows, a repulsion that is not a positive
    definite 2x2 matrix, or another ``type``.
numpy.linalg.LinAlgError
    A singular repulsion matrix.
TypeError
    ``properties`` that is not a mapping, or input that is not numbers.
)");
    multi.def(
        "repulsion_vector",
        [](MultiPointRGJ &g, nb::handle x, nb::handle min_dist_select, nb::kwargs) {
            // Oriented from the query point towards the nearest member.
            return vorn::geometry_repulsion_vector(g, x, vorn::truth(min_dist_select), true);
        },
        "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true), "kwargs"_a,
        nb::sig("def repulsion_vector(self, x: numpy.typing.ArrayLike, min_dist_select: bool = "
                "True, **kwargs: typing.Any) -> numpy.typing.NDArray[numpy.float64]"),
        R"(Nearest member minus x, shape (n, 2); without selection every member minus x, member-major, shape (k*n, 2).

Note the orientation c - x: from the query point towards the member (the
opposite of the other geometry types). ``gradient`` does not depend on it.

Parameters
----------
x : array_like
    Query points, shape (n, 2), or a single (x, y) pair; finite.
min_dist_select : bool, optional
    True (default): towards the nearest member (under R^-1), one row per
    point. False: towards every member, member-major (the n rows of member
    0 first).
**kwargs
    Accepted and ignored.

Returns
-------
numpy.ndarray
    (n, 2) float64, or (k * n, 2) without selection.

Raises
------
ValueError
    x is not (n, 2) finite numbers.
TypeError
    x is not numbers, or a field is None (a bare object).
)");

    vorn::bind_pickling<vorn::point_layout>(m, point, "__unpickle_PointRGJ");
    vorn::bind_pickling<vorn::point_layout>(m, multi, "__unpickle_MultiPointRGJ");
    vorn::register_native_type(point);
    vorn::register_native_type(multi);
}
