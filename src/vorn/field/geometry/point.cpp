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
        nb::object box = vorn::f64_array(a.data, {a.shape[0], 2});
        coordinates = std::move(coords);
        bbox = std::move(box);
    }
};

} // namespace

NB_MODULE(point, m) {
    VORN_ATTACH();
    m.doc() = "PointRGJ / MultiPointRGJ.";
    nb::module_::import_("numpy");
    nb::module_::import_("vorn.field.geometry.base");

    auto point = nb::class_<PointRGJ, vorn::RGJGeometry>(
        m, "PointRGJ", nb::type_slots(vorn::bare_slots<PointRGJ>(vorn::geometry_slots)),
        "A single point with its own repulsion matrix.");
    point.attr("RGJType") = "Point";
    point.def(
        "__init__",
        &vorn::init_geometry<PointRGJ>,
        "coordinates"_a.none(), "repulsion"_a.none() = nb::none(), "properties"_a.none() = nb::none(), "kwargs"_a);
    point.def(
        "repulsion_vector",
        [](PointRGJ &g, nb::handle x, nb::kwargs) {
            return vorn::geometry_repulsion_vector(g, x, true);
        },
        "x"_a.none(), "kwargs"_a, "x minus the point, shape (n, 2); keywords are ignored.");

    auto multi = nb::class_<MultiPointRGJ, vorn::MultiRGJGeometry>(
        m, "MultiPointRGJ", nb::type_slots(vorn::bare_slots<MultiPointRGJ>(vorn::geometry_slots)),
        "Several points sharing one repulsion matrix.");
    multi.attr("RGJType") = "MultiPoint";
    multi.def(
        "__init__",
        [](nb::handle self, nb::handle coordinates, nb::handle repulsion, nb::kwargs kwargs) {
            nb::object properties = kwargs.attr("pop")("properties", nb::none());
            vorn::init_geometry<MultiPointRGJ>(self, coordinates, repulsion, properties, kwargs);
        },
        "coordinates"_a.none(), "repulsion"_a.none() = nb::none(), "kwargs"_a);
    multi.def(
        "repulsion_vector",
        [](MultiPointRGJ &g, nb::handle x, nb::handle min_dist_select, nb::kwargs) {
            // Oriented from the query point towards the nearest member.
            return vorn::geometry_repulsion_vector(g, x, vorn::truth(min_dist_select), true);
        },
        "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true), "kwargs"_a,
        "Nearest member minus x, shape (n, 2); without selection every member "
        "minus x, member-major, shape (k*n, 2).");

    vorn::bind_pickling<vorn::point_layout>(m, point, "__unpickle_PointRGJ");
    vorn::bind_pickling<vorn::point_layout>(m, multi, "__unpickle_MultiPointRGJ");
    vorn::register_native_type(point);
    vorn::register_native_type(multi);
}
