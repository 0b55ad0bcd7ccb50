// vorn.field.geometry.base: the base geometry types RGJGeometry and
// MultiRGJGeometry. The computations live in the shared native library; this
// module only binds them.
#include <nanobind/nanobind.h>

#include "native/bind.hpp"
#include "native/geometry.hpp"
#include "native/pickle.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::MultiRGJGeometry;
using vorn::RGJGeometry;

namespace {

template <typename Class> void bind_methods(Class &cls) {
    using T = typename Class::Type;
    cls.def("__init__", &vorn::init_geometry<T>, "coordinates"_a.none(), "repulsion"_a.none() = nb::none(),
            "properties"_a.none() = nb::none(), "kwargs"_a);
}

} // namespace

NB_MODULE(base, m) {
    VORN_ATTACH();
    m.doc() = "Base RGJ geometry types.";

    auto geom = nb::class_<RGJGeometry>(
        m, "RGJGeometry", nb::type_slots(vorn::bare_slots<RGJGeometry>(vorn::geometry_slots)),
        nb::is_weak_referenceable(), "A geometry with its own 2x2 repulsion matrix.");
    bind_methods(geom);
    vorn::def_object_field(geom, "coordinates", &RGJGeometry::coordinates);
    vorn::def_object_field(geom, "repulsion", &RGJGeometry::repulsion);
    vorn::def_object_field(geom, "inv_repulsion", &RGJGeometry::inv_repulsion);
    vorn::def_object_field(geom, "eye_repulsion", &RGJGeometry::eye_repulsion);
    vorn::def_object_field(geom, "grad_matrix", &RGJGeometry::grad_matrix);
    vorn::def_object_field(geom, "properties", &RGJGeometry::properties);
    vorn::def_object_field(geom, "bbox", &RGJGeometry::bbox);

    geom.def("get_dist_matrix",
             [](RGJGeometry &g, nb::handle scaled, nb::handle inverted) {
                 return vorn::geometry_dist_matrix(g, vorn::truth(scaled), vorn::truth(inverted));
             },
             "scaled"_a.none() = nb::bool_(true), "inverted"_a.none() = nb::bool_(true),
             "The 2x2 metric M of squared distances d.M.d: inv_repulsion by "
             "default, repulsion when not inverted, the identity when not scaled.");
    geom.def("squared_dist",
             [](RGJGeometry &g, nb::handle x, nb::handle scaled, nb::handle inverted) {
                 return vorn::geometry_squared_dist(g, x, vorn::truth(scaled), vorn::truth(inverted));
             },
             "x"_a.none(), "scaled"_a.none() = nb::bool_(true), "inverted"_a.none() = nb::bool_(true),
             "Squared distance of every point of x to the geometry, shape (n,).");
    geom.def("eval",
             [](nb::pointer_and_handle<RGJGeometry> self, nb::handle x) {
                 return vorn::geometry_eval(self.h, *self.p, x);
             },
             "x"_a.none(), "Risk exp(-squared_dist(x)) of every point of x, shape (n,).");
    geom.def("contact_point",
             [](RGJGeometry &g, nb::handle x, nb::handle min_dist_select) {
                 return vorn::geometry_contact_point(g, x, vorn::truth(min_dist_select));
             },
             "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true),
             "Closest point of the geometry to every point of x; without "
             "selection one row per part and point, part-major.");
    geom.def("repulsion_vector",
             [](RGJGeometry &g, nb::handle x, nb::handle min_dist_select, nb::kwargs) {
                 return vorn::geometry_repulsion_vector(g, x, vorn::truth(min_dist_select));
             },
             "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true), "kwargs"_a,
             "x minus the closest point of the geometry (of every part when "
             "not selecting, part-major).");
    geom.def("gradient",
             [](nb::pointer_and_handle<RGJGeometry> self, nb::handle x, nb::handle) {
                 return vorn::geometry_gradient(self.h, *self.p, x);
             },
             "x"_a.none(), "min_dist_select"_a.none() = nb::bool_(true),
             "Gradient of the risk at every point of x, shape (n, 2). The risk "
             "depends on the nearest part only, so min_dist_select is accepted "
             "for compatibility and has no effect.");
    geom.def("in_bbox",
             [](RGJGeometry &g, nb::handle point) { return vorn::geometry_in_bbox(g, point); },
             "point"_a.none(), "Whether the point lies in the closed box spanned by the rows of bbox.");
    geom.def("set_repulsion", [](RGJGeometry &g, nb::handle r) { g.set_repulsion(r); },
             "new_repulsion"_a.none(),
             "Replace the repulsion matrix and the matrices derived from it.");
    geom.def("set_coordinates", [](RGJGeometry &g, nb::handle c) { g.set_coordinates(c); },
             "new_coords"_a.none(), "Replace the coordinates and what derives from them.");
    geom.def("get_center_point", [](RGJGeometry &g) { return vorn::geometry_center(g); },
             "Centre of the bounding box.");
    geom.def("toRGeoJSON",
             [](nb::pointer_and_handle<RGJGeometry> self) {
                 return vorn::geometry_to_rgeojson(self.h, *self.p);
             },
             "The geometry as an RGeoJSON Feature of plain JSON data.");

    auto multi = nb::class_<MultiRGJGeometry, RGJGeometry>(
        m, "MultiRGJGeometry",
        nb::type_slots(vorn::bare_slots<MultiRGJGeometry>(vorn::geometry_slots)),
        "A geometry of several parts sharing one repulsion matrix.");
    bind_methods(multi);

    vorn::bind_pickling<vorn::point_layout>(m, geom, "__unpickle_RGJGeometry");
    vorn::bind_pickling<vorn::point_layout>(m, multi, "__unpickle_MultiRGJGeometry");
    vorn::register_native_type(geom);
    vorn::register_native_type(multi);
}
