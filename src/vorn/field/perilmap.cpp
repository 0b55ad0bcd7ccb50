// vorn.field.perilmap: the risk field PerilMap.
#include <nanobind/nanobind.h>

#include <cmath>
#include <vector>

#include "native/arrays.hpp"
#include "native/bind.hpp"
#include "native/errors.hpp"
#include "native/geometry.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::raise;
using vorn::to_double;
using vorn::truth;

namespace {

const char *const kDoc =
    R"(PerilMap: a collection of RGJ geometries with optional automatic quad
decomposition.

    PerilMap(rgjs)                                  # no quadtree -- straight loop over self.rgjs
    PerilMap(rgjs, minimum_cell_size=2.0)            # quadtree built with an explicit minimum cell size
    PerilMap(rgjs, minimum_cell_size=...)            # quadtree built with an auto-picked minimum cell size

When `minimum_cell_size` is None (the default), every method loops
directly over `self.rgjs`. Otherwise a quadtree is built and queries are
routed through it to only consider RGJs relevant to each query
point/region -- pass a float for an explicit minimum cell size, or `...`
(Ellipsis) to have QuadTree pick one from the field's own size.)";

struct PerilMap {
    nb::object rgjs, center_point, size, bbox, extra_info, quadtree, minimum_cell_size,
        maximum_cell_size;
    double risk_epsilon = 0.0;
    double conservative_tol = 0.0;
    bool conservative = false;
    bool reload_center = false;
    Py_ssize_t rgj_idx = 0;

    PerilMap()
        : rgjs(nb::none()), center_point(nb::none()), size(nb::none()), bbox(nb::none()),
          extra_info(nb::none()), quadtree(nb::none()), minimum_cell_size(nb::none()),
          maximum_cell_size(nb::none()) {}
};

using Self = nb::pointer_and_handle<PerilMap>;

// ---- garbage collection ------------------------------------------------------

int perilmap_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    PerilMap *f = nb::inst_ptr<PerilMap>(self);
    Py_VISIT(f->rgjs.ptr());
    Py_VISIT(f->center_point.ptr());
    Py_VISIT(f->size.ptr());
    Py_VISIT(f->bbox.ptr());
    Py_VISIT(f->extra_info.ptr());
    Py_VISIT(f->quadtree.ptr());
    Py_VISIT(f->minimum_cell_size.ptr());
    Py_VISIT(f->maximum_cell_size.ptr());
    return 0;
}

int perilmap_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    PerilMap *f = nb::inst_ptr<PerilMap>(self);
    f->rgjs = nb::none();
    f->center_point = nb::none();
    f->size = nb::none();
    f->bbox = nb::none();
    f->extra_info = nb::none();
    f->quadtree = nb::none();
    f->minimum_cell_size = nb::none();
    f->maximum_cell_size = nb::none();
    return 0;
}

PyType_Slot perilmap_slots[] = {
    {Py_tp_traverse, (void *) perilmap_traverse},
    {Py_tp_clear, (void *) perilmap_clear},
    {0, nullptr},
};

// ---- small helpers ---------------------------------------------------------------

nb::handle np() { return vorn::numpy(); }

nb::object geometry_package() {
    return nb::module_::import_("vorn.field.geometry");
}

nb::handle rgj_geometry_type() {
    static PyObject *t =
        nb::object(geometry_package().attr("RGJGeometry")).release().ptr();
    return t;
}

bool is_geometry(nb::handle obj) { return nb::isinstance(obj, rgj_geometry_type()); }

Py_ssize_t field_len(const PerilMap &f) {
    Py_ssize_t n = PyObject_Length(f.rgjs.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

nb::list &as_list(nb::object &obj) { return static_cast<nb::list &>(obj); }

// The bbox of a field without geometries: a 2x2 object array of None.
nb::object none_box() {
    nb::list row1, row2, rows;
    row1.append(nb::none());
    row1.append(nb::none());
    row2.append(nb::none());
    row2.append(nb::none());
    rows.append(row1);
    rows.append(row2);
    return np().attr("array")(rows);
}

// True for a box that was never computed from geometries.
bool is_none_box(nb::handle box) {
    if (box.is_none())
        return true;
    nb::object dtype = nb::getattr(box, "dtype", nb::none());
    if (dtype.is_none() || !nb::str(dtype.attr("kind")).equal(nb::str("O")))
        return false;
    for (nb::handle v : box.attr("flat"))
        if (v.is_none())
            return true;
    return false;
}

// [[x_min, y_min], [x_max, y_max]] over the bbox rows of all geometries.
nb::object box_of(const std::vector<nb::object> &geoms) {
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    std::size_t rows = 0;
    for (std::size_t i = 0; i < geoms.size(); ++i) {
        vorn::RGJGeometry *g = vorn::is_native_exact(geoms[i]) ? vorn::geometry_ptr(geoms[i])
                                                               : nullptr;
        nb::object b = g ? g->bbox : nb::getattr(geoms[i], "bbox");
        vorn::F64 a = vorn::to_f64(b, "bbox");
        if (a.size % 2 != 0)
            raise(PyExc_ValueError, "bbox of geometry %zu (shape %s) is not (x, y) rows", i,
                  vorn::shape_str(a).c_str());
        for (std::size_t k = 0; k < a.size; ++k)
            if (!std::isfinite(a.data[k]))
                raise(PyExc_ValueError, "bbox of geometry %zu holds a non-finite value", i);
        for (std::size_t r = 0; r < a.size / 2; ++r)
            for (int c = 0; c < 2; ++c) {
                lo[c] = std::fmin(lo[c], a.data[2 * r + c]);
                hi[c] = std::fmax(hi[c], a.data[2 * r + c]);
            }
        rows += a.size / 2;
    }
    if (rows == 0)
        raise(PyExc_ValueError, "the geometries have empty bounding boxes");
    const double box[4] = {lo[0], lo[1], hi[0], hi[1]};
    return vorn::f64_array(box, {2, 2});
}

std::vector<nb::object> list_items(nb::handle list) {
    std::vector<nb::object> out;
    for (nb::handle h : list)
        out.push_back(nb::borrow(h));
    return out;
}

nb::object center_of(nb::handle box) { return np().attr("sum")(box, 0) / nb::float_(2.0); }

// ---- container protocol -----------------------------------------------------------

nb::object getitem(PerilMap &f, nb::handle key) {
    static PyObject *np_integer = nb::object(np().attr("integer")).release().ptr();
    static PyObject *iterable =
        nb::object(nb::module_::import_("collections.abc").attr("Iterable")).release().ptr();
    if (PyLong_Check(key.ptr()) || nb::isinstance(key, np_integer)) {
        nb::object index = nb::steal(PyNumber_Index(key.ptr()));
        if (!index.is_valid())
            throw nb::python_error();
        return f.rgjs[index];
    }
    if (nb::isinstance(key, iterable) && !PyUnicode_Check(key.ptr()) &&
        !PyBytes_Check(key.ptr())) {
        nb::list out;
        for (nb::handle k : key) {
            nb::object index = nb::steal(PyNumber_Long(k.ptr()));
            if (!index.is_valid())
                throw nb::python_error();
            out.append(f.rgjs[index]);
        }
        return out;
    }
    std::string msg = std::string("Object of type ") + nb::str(key.type()).c_str() + " not supported";
    vorn::warn(msg.c_str());
    return nb::none();
}

nb::object next_item(PerilMap &f) {
    if (f.rgj_idx >= field_len(f))
        throw nb::stop_iteration();
    nb::object item = f.rgjs[nb::int_(f.rgj_idx)];
    f.rgj_idx += 1;
    return item;
}

// ---- frame ----------------------------------------------------------------------

nb::object reload_bbox(PerilMap &f) {
    nb::object box = field_len(f) > 0 ? box_of(list_items(f.rgjs)) : none_box();
    f.bbox = box;
    return box;
}

nb::object calculate_center_point(PerilMap &f, bool suggest_size) {
    nb::object centre = center_of(f.bbox);
    if (!suggest_size)
        return centre;
    nb::object size = f.bbox[nb::int_(1)] - f.bbox[nb::int_(0)];
    return nb::make_tuple(centre, size);
}

nb::object square_size(nb::handle suggested) {
    double m = to_double(np().attr("max")(suggested));
    const double s[2] = {m, m};
    return vorn::f64_array(s, {2});
}

nb::object reload_center_point(PerilMap &f, nb::handle toggle, nb::handle recal_size) {
    const bool on = truth(toggle);
    f.reload_center = on;
    if (on && field_len(f) > 0) {
        if (truth(recal_size)) {
            nb::tuple cs = nb::cast<nb::tuple>(calculate_center_point(f, true));
            nb::object size = square_size(cs[1]);
            f.center_point = cs[0];
            f.size = size;
        } else {
            f.center_point = calculate_center_point(f, false);
        }
    }
    return f.center_point;
}

void set_bbox(PerilMap &f, nb::handle x_min, nb::handle y_min, nb::handle x_max,
              nb::handle y_max) {
    nb::object box = np().attr("array")(
        nb::make_tuple(nb::make_tuple(x_min, y_min), nb::make_tuple(x_max, y_max)));
    nb::object centre = center_of(box);
    nb::object size = box[nb::int_(1)] - box[nb::int_(0)];
    f.bbox = box;
    f.center_point = centre;
    f.size = size;
}

nb::list get_extent(PerilMap &f, nb::handle margin_obj) {
    if (f.size.is_none() || f.center_point.is_none())
        raise(PyExc_TypeError, "the field's %s is None; set it before asking for the extent",
              f.size.is_none() ? "size" : "center_point");
    const double margin = to_double(margin_obj);
    vorn::F64 size = vorn::to_f64(f.size, "size");
    vorn::F64 centre = vorn::to_f64(f.center_point, "center_point");
    if (size.size != 2)
        raise(PyExc_ValueError, "size must hold two entries (width, height), got shape %s",
              vorn::shape_str(size).c_str());
    if (centre.size != 2)
        raise(PyExc_ValueError, "center_point must be one (x, y) pair, got shape %s",
              vorn::shape_str(centre).c_str());
    const double hx = size.data[0] / 2.0, hy = size.data[1] / 2.0;
    nb::list out;
    out.append(nb::float_(centre.data[0] + (-hx - margin)));
    out.append(nb::float_(centre.data[0] + (hx + margin)));
    out.append(nb::float_(centre.data[1] + (-hy - margin)));
    out.append(nb::float_(centre.data[1] + (hy + margin)));
    return out;
}

void build_quadtree(Self self);

void set_all_repulsion(Self self, nb::handle new_repulsion) {
    PerilMap &f = *self.p;
    nb::object r = np().attr("array")(new_repulsion);
    vorn::to_repulsion(r); // a clear error before any geometry changes
    std::vector<nb::object> geoms = list_items(f.rgjs);
    std::vector<nb::object> previous;
    for (nb::object &g : geoms)
        previous.push_back(nb::getattr(g, "repulsion"));
    for (std::size_t i = 0; i < geoms.size(); ++i) {
        try {
            geoms[i].attr("set_repulsion")(r);
        } catch (nb::python_error &e) {
            // put back the geometries already changed, then report
            for (std::size_t j = 0; j < i; ++j) {
                try {
                    geoms[j].attr("set_repulsion")(previous[j]);
                } catch (nb::python_error &) {
                }
            }
            throw;
        }
    }
    if (!f.quadtree.is_none())
        build_quadtree(self);
}

// ---- adding geometries ------------------------------------------------------------

nb::object new_rgj(nb::handle rgj, nb::handle properties, nb::handle kwargs) {
    if (is_geometry(rgj))
        return nb::borrow(rgj);
    if (!PyDict_Check(rgj.ptr()) || !nb::cast<nb::dict>(rgj).contains("type"))
        raise(PyExc_ValueError, "RGJ must be an RGJGeometry.");
    nb::dict feature = nb::borrow<nb::dict>(rgj);
    nb::object type = feature["type"];
    nb::dict registry = nb::cast<nb::dict>(geometry_package().attr("_RGJ_TYPES"));
    nb::object cls = nb::none();
    if (PyObject_Hash(type.ptr()) == -1)
        PyErr_Clear();
    else
        cls = registry.attr("get")(type);
    if (cls.is_none() && type.equal(nb::str("Feature")) && feature.contains("geometry")) {
        // A whole GeoJSON Feature: its geometry, with the feature's properties.
        nb::object props = feature.contains("properties") ? nb::object(feature["properties"])
                                                          : nb::object(nb::none());
        if (!properties.is_none() && !props.is_none())
            raise(PyExc_TypeError,
                  "properties given both as an argument and in the Feature");
        nb::handle chosen = properties.is_none() ? nb::handle(props) : properties;
        return new_rgj(feature["geometry"], chosen, kwargs);
    }
    if (cls.is_none())
        raise(PyExc_ValueError, "No RGJ class found for type %U", nb::str(type).ptr());

    nb::dict kw;
    if (!properties.is_none() || !feature.contains("properties"))
        kw["properties"] = properties;
    auto put = [&](nb::handle key, nb::handle value) {
        if (kw.contains(key))
            raise(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'",
                  nb::str(nb::getattr(cls, "__name__")).ptr(), nb::str(key).ptr());
        kw[key] = value;
    };
    for (auto [key, value] : feature)
        if (!key.equal(nb::str("type")))
            put(key, value);
    if (!kwargs.is_none())
        for (auto [key, value] : nb::borrow<nb::dict>(kwargs))
            put(key, value);
    return cls(**kw);
}

// Appends already built geometries, then refreshes the box and, while the
// centre follows the box, the centre. Everything is computed before the
// field changes, so a failure leaves it as it was.
nb::object append_geometries(PerilMap &f, const std::vector<nb::object> &geoms,
                             bool reload) {
    const Py_ssize_t n0 = field_len(f);
    if (!PyList_Check(f.rgjs.ptr()))
        raise(PyExc_TypeError, "rgjs must be a list to add geometries, got %s",
              vorn::type_name_of(f.rgjs).c_str());
    nb::object box = f.bbox;
    if (reload) {
        std::vector<nb::object> all = list_items(f.rgjs);
        all.insert(all.end(), geoms.begin(), geoms.end());
        box = all.empty() ? none_box() : box_of(all);
    }
    nb::object centre = f.center_point;
    if (f.reload_center && !is_none_box(box))
        centre = center_of(box);
    for (const nb::object &g : geoms)
        as_list(f.rgjs).append(g);
    f.bbox = box;
    f.center_point = centre;
    return np().attr("arange")(n0, n0 + (Py_ssize_t) geoms.size());
}

nb::object add_field(Self self, nb::handle new_field, bool reload);

nb::object add_rgj(Self self, nb::handle rgj, nb::handle properties, bool reload,
                   bool skip_quad, nb::handle kwargs) {
    PerilMap &f = *self.p;
    nb::object g = new_rgj(rgj, properties, kwargs);
    if (skip_quad || f.quadtree.is_none()) {
        append_geometries(f, {g}, reload);
        nb::list out;
        out.append(nb::int_(field_len(f) - 1));
        return out;
    }
    nb::list one;
    one.append(g);
    nb::object single = nb::type<PerilMap>()("rgjs"_a = one);
    return add_field(self, single, reload);
}

nb::object add_field(Self self, nb::handle new_field, bool reload) {
    PerilMap &f = *self.p;
    if (!f.quadtree.is_none())
        raise(PyExc_NotImplementedError, "adding to a field with a quadtree is not available yet");
    // Take the elements first: adding a field to itself adds each geometry once.
    std::vector<nb::object> geoms;
    for (nb::handle e : new_field)
        geoms.push_back(nb::borrow(e));
    for (nb::object &g : geoms)
        g = new_rgj(g, nb::none(), nb::none());
    return append_geometries(f, geoms, reload);
}

// ---- quadtree -------------------------------------------------------------------

void build_quadtree(Self self) {
    PerilMap &f = *self.p;
    nb::object qt_type = nb::module_::import_("vorn.field.quadtree").attr("QuadTree");
    nb::object tree = qt_type(self.h, "minimum_length_limit"_a = f.minimum_cell_size,
                              "maximum_length_limit"_a = f.maximum_cell_size,
                              "risk_epsilon"_a = f.risk_epsilon,
                              "conservative_tol"_a = f.conservative_tol,
                              "conservative"_a = f.conservative, "build_tree"_a = true);
    f.quadtree = tree;
}

// ---- construction -----------------------------------------------------------------

void init(Self self, nb::handle rgjs, nb::handle center_point, nb::handle size,
          nb::handle properties, nb::handle extra_info, nb::handle minimum_cell_size,
          nb::handle maximum_cell_size, nb::handle risk_epsilon, nb::handle conservative_tol,
          nb::handle conservative) {
    new (self.p) PerilMap();
    PerilMap &f = *self.p;
    try {
        std::vector<nb::object> items;
        if (!rgjs.is_none()) {
            if (!PyObject_HasAttrString(rgjs.ptr(), "__iter__"))
                raise(PyExc_TypeError,
                      "rgjs must be an iterable of geometries or RGeoJSON dictionaries, got %s",
                      vorn::type_name_of(rgjs).c_str());
            for (nb::handle h : rgjs)
                items.push_back(nb::borrow(h));
        }
        f.rgjs = nb::list();
        f.reload_center = false;
        f.center_point = nb::borrow(center_point);
        f.extra_info = extra_info.is_none() ? nb::object(nb::dict()) : nb::borrow(extra_info);
        f.bbox = none_box();
        f.minimum_cell_size = nb::borrow(minimum_cell_size);
        f.maximum_cell_size = nb::borrow(maximum_cell_size);
        f.risk_epsilon = to_double(risk_epsilon);
        f.conservative_tol = to_double(conservative_tol);
        f.conservative = truth(conservative);
        f.quadtree = nb::none();
        if (size.is_none())
            f.size = nb::none();
        else if (truth(np().attr("isscalar")(size)))
            f.size = np().attr("array")(nb::make_tuple(size, size), "dtype"_a = "float64");
        else
            f.size = np().attr("atleast_1d")(np().attr("array")(size, "dtype"_a = "float64"));

        std::vector<nb::object> geoms;
        if (!properties.is_none() && (items.empty() || !is_geometry(items[0]))) {
            std::vector<nb::object> props;
            for (nb::handle h : properties)
                props.push_back(nb::borrow(h));
            if (props.size() != items.size())
                raise(PyExc_ValueError,
                      "properties has %zu entries but rgjs has %zu; give one properties "
                      "dictionary per geometry",
                      props.size(), items.size());
            for (std::size_t i = 0; i < items.size(); ++i)
                geoms.push_back(new_rgj(items[i], props[i], nb::none()));
        } else {
            for (nb::object &item : items)
                geoms.push_back(new_rgj(item, nb::none(), nb::none()));
        }
        for (nb::object &g : geoms)
            as_list(f.rgjs).append(g);

        reload_bbox(f);
        const bool any = !geoms.empty();
        if (f.center_point.is_none()) {
            f.reload_center = true;
            if (any) {
                nb::tuple cs = nb::cast<nb::tuple>(calculate_center_point(f, true));
                f.center_point = cs[0];
                if (f.size.is_none())
                    f.size = square_size(cs[1]);
            }
        } else {
            f.reload_center = false;
            if (any) {
                nb::object diff = np().attr("abs")(f.bbox - np().attr("asarray")(f.center_point));
                double s = to_double(np().attr("max")(diff)) * 2.0;
                if (f.size.is_none()) {
                    const double v[2] = {s, s};
                    f.size = vorn::f64_array(v, {2});
                }
            }
        }
        if (!f.minimum_cell_size.is_none())
            build_quadtree(self);
    } catch (...) {
        f.~PerilMap();
        throw;
    }
}

// ---- attributes -----------------------------------------------------------------

template <typename Class> void bind_attributes(Class &cls) {
    vorn::def_property(
        cls, "rgjs", [](PerilMap &f) -> nb::object { return f.rgjs; },
        [](PerilMap &f, nb::object value) {
            if (!value.is_none() && !PyList_Check(value.ptr()))
                raise(PyExc_TypeError, "Expected %.42s, got %.200s", "list",
                      Py_TYPE(value.ptr())->tp_name);
            f.rgjs = std::move(value);
        },
        [](PerilMap &f) { f.rgjs = nb::none(); });
    vorn::def_object_field(cls, "center_point", &PerilMap::center_point);
    vorn::def_object_field(cls, "size", &PerilMap::size);
    vorn::def_object_field(cls, "bbox", &PerilMap::bbox);
    vorn::def_object_field(cls, "extra_info", &PerilMap::extra_info);
    vorn::def_object_field(cls, "quadtree", &PerilMap::quadtree);
    vorn::def_object_field(cls, "minimum_cell_size", &PerilMap::minimum_cell_size);
    vorn::def_object_field(cls, "maximum_cell_size", &PerilMap::maximum_cell_size);

    auto no_delete = [](PerilMap &) { raise(PyExc_NotImplementedError, "__del__"); };
    vorn::def_property(
        cls, "risk_epsilon", [](PerilMap &f) { return f.risk_epsilon; },
        [](PerilMap &f, nb::handle v) { f.risk_epsilon = to_double(v); }, no_delete);
    vorn::def_property(
        cls, "conservative_tol", [](PerilMap &f) { return f.conservative_tol; },
        [](PerilMap &f, nb::handle v) { f.conservative_tol = to_double(v); }, no_delete);
    vorn::def_property(
        cls, "conservative", [](PerilMap &f) { return f.conservative; },
        [](PerilMap &f, nb::handle v) { f.conservative = truth(v); }, no_delete);
}

} // namespace

NB_MODULE(perilmap, m) {
    VORN_ATTACH();
    m.doc() = "The risk field PerilMap.";
    nb::module_::import_("numpy");
    nb::module_::import_("warnings");
    nb::module_::import_("collections.abc");
    geometry_package();

    auto cls = nb::class_<PerilMap>(m, "PerilMap", nb::type_slots(perilmap_slots),
                                    nb::is_weak_referenceable(), kDoc);
    cls.def("__init__", &init, "rgjs"_a = nb::none(), "center_point"_a = nb::none(),
            "size"_a = nb::none(), "properties"_a = nb::none(), "extra_info"_a = nb::none(),
            "minimum_cell_size"_a = nb::none(), "maximum_cell_size"_a = nb::float_(INFINITY),
            "risk_epsilon"_a = nb::float_(0.01), "conservative_tol"_a = nb::float_(0.05),
            "conservative"_a = nb::bool_(false));
    bind_attributes(cls);

    // container protocol
    cls.def("__len__", [](PerilMap &f) { return field_len(f); });
    cls.def("__iter__", [](PerilMap &f) {
        f.rgj_idx = 0;
        return nb::iter(f.rgjs);
    });
    cls.def("__next__", &next_item);
    cls.def("__getitem__", &getitem, "key"_a.none());

    // frame
    cls.def("reload_bbox", [](PerilMap &f) { return reload_bbox(f); },
            "Recompute bbox from the geometries and return it.");
    cls.def("__calculate_center_point__",
            [](PerilMap &f, nb::handle suggest) {
                return calculate_center_point(f, truth(suggest));
            },
            "suggest_size"_a = false,
            "Centre of bbox; with suggest_size the pair (centre, box width and height).");
    cls.def("reload_center_point", &reload_center_point, "toggle"_a = true,
            "recal_size"_a = false,
            "Switch automatic centring on or off; when on, recompute the centre (and with "
            "recal_size a square size) now. Returns center_point.");
    cls.def("set_bbox", &set_bbox, "x_min"_a.none(), "y_min"_a.none(), "x_max"_a.none(), "y_max"_a.none(),
            "Set bbox, and the centre and size that follow from it.");
    cls.def("get_extent", &get_extent, "margin"_a = 0.0,
            "[x_min, x_max, y_min, y_max] of the rectangle of size around the centre, "
            "widened by margin.");
    cls.def("set_all_repulsion", &set_all_repulsion, "new_repulsion"_a.none(),
            "Give every geometry the same repulsion matrix (rebuilding the quadtree).");

    // adding geometries
    cls.def("_new_rgj",
            [](PerilMap &, nb::handle rgj, nb::handle properties, nb::kwargs kwargs) {
                return new_rgj(rgj, properties, kwargs);
            },
            "rgj"_a.none(), "properties"_a = nb::none(), "kwargs"_a);
    cls.def("addRGJ",
            [](Self self, nb::handle rgj, nb::handle properties, nb::handle reload,
               nb::handle skip_quad, nb::kwargs kwargs) {
                return add_rgj(self, rgj, properties, truth(reload), truth(skip_quad), kwargs);
            },
            "rgj"_a.none(), "properties"_a = nb::none(), "reload_bbox"_a = true,
            "_skip_quad"_a = false, "kwargs"_a,
            "Add one geometry (or RGeoJSON dictionary); returns its index.");
    cls.def("addField",
            [](Self self, nb::handle new_field, nb::handle reload) {
                return add_field(self, new_field, truth(reload));
            },
            "new_field"_a.none(), "reload_bbox"_a = true,
            "Add every geometry of another field or sequence; returns their indexes.");
    cls.def("_build_quadtree", [](Self self) { build_quadtree(self); });
}
