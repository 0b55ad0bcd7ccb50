// vorn.field.perilmap: the risk field PerilMap. The module's initialiser
// binds the class, its methods and attributes; the methods live in the
// other files of this folder.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <utility>

#include "native/bare.hpp"
#include "native/bind.hpp"
#include "native/errors.hpp"
#include "native/pickle.hpp"

#include "docs.hpp"
#include "state.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vorn::truth;

namespace vorn::field {

namespace {

// ---- garbage collection ------------------------------------------------------

int perilmap_traverse(PyObject *self, visitproc visit, void *arg) {
    // Heap-type instances hold a strong reference to their type, so the type is visited first and
    // is reported even when the C++ object is not ready yet.
    Py_VISIT(Py_TYPE(self));
    // Until nanobind marks the instance ready, the PerilMap members may not be constructed, so
    // reading them would touch uninitialised memory. Only the type is reported then.
    if (!nb::inst_ready(self))
        return 0;
    // Every Python-object member is visited so that cycles through them can be found by the
    // collector. This list must match the members that perilmap_clear resets; a member added to
    // PerilMap and left out here keeps its cycle alive.
    PerilMap *f = nb::inst_ptr<PerilMap>(self);
    Py_VISIT(f->rgjs.ptr());
    Py_VISIT(f->center_point.ptr());
    Py_VISIT(f->size.ptr());
    Py_VISIT(f->bbox.ptr());
    Py_VISIT(f->extra_info.ptr());
    Py_VISIT(f->quadtree.ptr());
    Py_VISIT(f->minimum_cell_size.ptr());
    Py_VISIT(f->maximum_cell_size.ptr());
    // The memo's list and items are references of their own, apart from the field's members, and
    // can close cycles just as the members can.
    Py_VISIT(f->box_memo.list.ptr());
    Py_VISIT(f->box_memo.items.ptr());
    // a model that a running query shares is that query's to hold
    if (f->compiled && f->compiled.use_count() == 1)
        return f->compiled->traverse(visit, arg);
    // Reached when there is no compiled model or when another owner shares it. In the other case
    // the model's own traverse result is returned, so a nonzero visit result still stops the walk,
    // as Py_VISIT does.
    return 0;
}

// Breaks cycles by storing None in each object member rather than leaving it empty. A method run
// on a cleared field then sees None, and geometries() raises the not-set TypeError for it.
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
    // Drops only this field's share of the compiled model; a query that still shares it keeps it
    // alive until that query ends.
    f->compiled.reset();
    // Assigning a default-constructed memo releases the memo's list and items together, matching
    // the two references that traverse visits.
    f->box_memo = PerilMap::BoxMemo();
    return 0;
}

// A new field is allocated ready for use, its object fields None and its
// numbers 0 (PerilMap.__new__(PerilMap) gives such a bare field); __init__
// fills it in, and may run again, as for any Python class.
PyType_Slot perilmap_slots[] = {
    {Py_tp_traverse, (void *) perilmap_traverse},
    {Py_tp_clear, (void *) perilmap_clear},
    {0, nullptr},
};

// ---- attributes -----------------------------------------------------------------

// A property like vorn::def_property's, with separate annotations for what
// reading it gives and what assigning it accepts.
template <typename Class, typename Get, typename Set, typename Del>
void def_typed_property(Class &cls, const char *name, Get &&get, Set &&set, Del &&del,
                        const char *doc, const char *get_type, const char *set_type) {
    // Builds the getter's signature text. For example, name "size" with get type "float" gives
    // "def size(self, /) -> float".
    const std::string get_sig = std::string("def ") + name + "(self, /) -> " + get_type;
    // The setter's text carries the separate assignment annotation, so stubs can show a wider
    // accepted type than the one read back, as for size's ArrayLike versus NDArray.
    const std::string set_sig =
        std::string("def ") + name + "(self, value: " + set_type + ", /) -> None";
    nb::object getter = nb::cpp_function(std::forward<Get>(get), nb::is_method(),
                                         nb::sig(get_sig.c_str()));
    // The value argument is marked to accept None, so assigning None reaches the setter lambdas,
    // which decide what None means.
    nb::object setter = nb::cpp_function(std::forward<Set>(set), nb::is_method(),
                                         nb::arg("value").none(), nb::sig(set_sig.c_str()));
    // The deleter gets no signature text; only reading and assigning carry annotations.
    nb::object deleter = nb::cpp_function(std::forward<Del>(del), nb::is_method());
    // A plain builtins.property is built from the three functions and stored on the class.
    // Reading, assigning and del therefore go through the ordinary Python descriptor protocol.
    cls.attr(name) = nb::module_::import_("builtins").attr("property")(getter, setter, deleter,
                                                                       nb::str(doc));
}

// A read/write attribute holding any object; deleting it stores None.
template <typename Class>
void def_typed_field(Class &cls, const char *name, nb::object PerilMap::*member, const char *doc,
                     const char *get_type, const char *set_type) {
    // The lambdas capture the pointer-to-member by value, so one template serves every object
    // member. The getter hands back the stored object itself, not a copy. A numpy array read from
    // such an attribute and changed in place therefore changes the field.
    def_typed_property(
        cls, name, [member](PerilMap &self) -> nb::object { return self.*member; },
        [member](PerilMap &self, nb::object value) { self.*member = std::move(value); },
        [member](PerilMap &self) { self.*member = nb::none(); }, doc, get_type, set_type);
}

template <typename Class> void bind_attributes(Class &cls) {
    // Unlike the other object attributes, rgjs checks its type and runs forget_geometries after
    // any change, on assignment and on deletion alike.
    def_typed_property(
        cls, "rgjs", [](PerilMap &f) -> nb::object { return f.rgjs; },
        [](PerilMap &f, nb::object value) {
            // PyList_Check also accepts list subclasses; any other non-None value raises before
            // anything is stored, leaving the field unchanged.
            if (!value.is_none() && !PyList_Check(value.ptr()))
                raise(PyExc_TypeError, "Expected %.42s, got %.200s", "list",
                      Py_TYPE(value.ptr())->tp_name);
            // The new value is stored before forget_geometries runs, so that call sees the new
            // list (or None).
            f.rgjs = std::move(value);
            f.forget_geometries();
        },
        [](PerilMap &f) {
            // Deleting stores None rather than leaving the member empty, so a later read returns
            // None and geometries() raises the not-set TypeError.
            f.rgjs = nb::none();
            f.forget_geometries();
        },
        "The field's geometries, a list (None on a field that was never initialised).\n\n"
        "Geometry i of this list is the one every index of the field's methods\n"
        "names. Assigning accepts a list or None (else TypeError); it does not\n"
        "refresh `bbox`, the centre or the quadtree.",
        "list[vorn.field.geometry.base.RGJGeometry] | None",
        "list[vorn.field.geometry.base.RGJGeometry] | None");
    // center_point is bound through the shared helper with one annotation, used for both reading
    // and assigning.
    vorn::def_object_field(cls, "center_point", &PerilMap::center_point,
                           "The field's centre (x, y), or None.\n\n"
                           "It follows `bbox` while automatic centring is on (see\n"
                           "`reload_center_point`). `get_extent`, `to_image` and the quadtree's\n"
                           "root cell are placed around it.",
                           "numpy.typing.ArrayLike | None");
    // size, bbox, extra_info, quadtree and the two cell sizes are plain object slots. They accept
    // any value on assignment, and del stores None.
    def_typed_field(cls, "size", &PerilMap::size,
                    "The field's (width, height), or None.\n\n"
                    "The rectangle of `size` around `center_point` is the field's extent\n"
                    "(`get_extent`); the quadtree's root cell has side max(size).",
                    "numpy.typing.NDArray[typing.Any] | None", "numpy.typing.ArrayLike | None");
    def_typed_field(cls, "bbox", &PerilMap::bbox,
                    "The box [[x_min, y_min], [x_max, y_max]] around the geometries.\n\n"
                    "A field without geometries has a 2x2 object array of None. It is\n"
                    "recomputed by `reload_bbox` and by the edits given reload_bbox=True,\n"
                    "and set by `set_bbox`.",
                    "numpy.typing.NDArray[typing.Any] | None", "numpy.typing.ArrayLike | None");
    def_typed_field(cls, "extra_info", &PerilMap::extra_info,
                    "Extra members of the exported document (a mapping).\n\n"
                    "`toRGeoJSON` merges them into the FeatureCollection it returns; its keys\n"
                    "replace the document's own members.",
                    "collections.abc.Mapping[str, typing.Any] | None",
                    "collections.abc.Mapping[str, typing.Any] | None");
    def_typed_field(cls, "quadtree", &PerilMap::quadtree,
                    "The field's quadtree, or None when queries loop over all geometries.\n\n"
                    "Built by `enable_quadtree` (or the constructor's minimum_cell_size);\n"
                    "`disable_quadtree` drops it.",
                    "vorn.field.quadtree.QuadTree | None", "vorn.field.quadtree.QuadTree | None");
    def_typed_field(cls, "minimum_cell_size", &PerilMap::minimum_cell_size,
                    "The quadtree's smallest cell side: a number, Ellipsis (let the tree\n"
                    "choose it from the field size) or None (no quadtree).",
                    "typing.SupportsFloat | types.EllipsisType | None",
                    "typing.SupportsFloat | types.EllipsisType | None");
    def_typed_field(cls, "maximum_cell_size", &PerilMap::maximum_cell_size,
                    "The quadtree's largest leaf side: cells larger than this always split.",
                    "typing.SupportsFloat | None", "typing.SupportsFloat | None");

    // The numeric and boolean attributes live in C++ as plain values with no None form, so
    // deleting them raises NotImplementedError instead.
    auto no_delete = [](PerilMap &) { raise(PyExc_NotImplementedError, "__del__"); };
    // The setter takes a raw handle and converts with to_float, which uses PyNumber_Float.
    // Assigning the text "0.5" stores 0.5, while text that is not a number raises ValueError and
    // leaves the old value.
    def_typed_property(
        cls, "risk_epsilon", [](PerilMap &f) { return f.risk_epsilon; },
        [](PerilMap &f, nb::handle v) { f.risk_epsilon = to_float(v); }, no_delete,
        "The smallest risk the quadtree keeps track of (float).\n\n"
        "A cell lists a geometry when the geometry's risk can reach this value\n"
        "somewhere in it; quadtree answers differ from direct ones by at most\n"
        "this much. Assigning converts with float(); the tree is not rebuilt.",
        "float", "typing.SupportsFloat");
    // Stored like risk_epsilon, through float(), with the same deletion rule.
    def_typed_property(
        cls, "conservative_tol", [](PerilMap &f) { return f.conservative_tol; },
        [](PerilMap &f, nb::handle v) { f.conservative_tol = to_float(v); }, no_delete,
        "The error bound of the cheaper listing test of a non-conservative quadtree build.",
        "float", "typing.SupportsFloat");
    // Any object is accepted and reduced to a bool by its truth value, so assigning 0 or an empty
    // list stores False.
    def_typed_property(
        cls, "conservative", [](PerilMap &f) { return f.conservative; },
        [](PerilMap &f, nb::handle v) { f.conservative = truth(v); }, no_delete,
        "Whether the quadtree is built with the guaranteed test (no geometry is\n"
        "ever missed). Assigning tests the value for truth.",
        "bool", "bool");
}

} // namespace

} // namespace vorn::field

// Signature texts.
#define T_PTS "numpy.typing.ArrayLike"
// These macros are plain string literals, joined with their neighbours by adjacent-literal
// concatenation inside the nb::sig texts.
#define T_F64 "numpy.typing.NDArray[numpy.float64]"
#define T_INTP "numpy.typing.NDArray[numpy.intp]"
#define T_SEL "collections.abc.Iterable[typing.SupportsIndex] | None"
#define T_DEPTH "typing.SupportsIndex | None"
#define T_GEOM "vorn.field.geometry.base.RGJGeometry"
// Built from T_GEOM, so the geometry class path is written once. The result is
// "vorn.field.geometry.base.RGJGeometry | dict[str, typing.Any]".
#define T_RGJ T_GEOM " | dict[str, typing.Any]"
#define T_TRANSFORM                                                                         \
    "collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], typing.Any] | None"
// T_PAIR("A", "B") expands to the literal "tuple[A, B]".
#define T_PAIR(a, b) "tuple[" a ", " b "]"

using namespace vorn::field;

NB_MODULE(perilmap, m) {
    VORN_ATTACH();
    m.doc() = "The risk field PerilMap.";
    // These modules are imported while the extension loads, so a missing dependency fails the
    // import of perilmap itself rather than a later method call.
    nb::module_::import_("numpy");
    nb::module_::import_("warnings");
    nb::module_::import_("collections.abc");
    // Loads vorn.field.geometry now; rgj_geometry_type later fetches RGJGeometry from it once and
    // caches it in a static.
    geometry_package();
    nb::module_::import_("vorn.field.quadtree");
    nb::module_::import_("vorn.fn");

    // The string is static so the pointer passed to the class stays valid after the initialiser
    // returns.
    static const std::string class_doc = std::string(kDoc) + kClassSections;
    auto cls = nb::class_<PerilMap>(m, "PerilMap", nb::type_slots(vorn::bare_slots<PerilMap>(perilmap_slots)),
                                    nb::is_weak_referenceable(), class_doc.c_str());
    // Keeps the bound type in perilmap_type for code that needs to check for or create PerilMap
    // objects.
    perilmap_type = cls.ptr();
    // Every parameter is a raw handle that accepts None, so all conversion and validation happen
    // inside construct. The defaults shown here must stay equal to those in the signature text
    // below.
    cls.def("__init__",
            [](nb::handle self, nb::handle rgjs, nb::handle center_point, nb::handle size,
               nb::handle properties, nb::handle extra_info, nb::handle minimum_cell_size,
               nb::handle maximum_cell_size, nb::handle risk_epsilon,
               nb::handle conservative_tol, nb::handle conservative) {
                // Pairs the C++ object with its Python handle. The construction then runs inside
                // edit, as addRGJ, addField, reload_bbox, _build_quadtree and disable_quadtree
                // also do.
                Self me{&vorn::init_self<PerilMap>(self), self};
                edit(*me.p, [&] {
                    construct(me, rgjs, center_point, size, properties, extra_info,
                              minimum_cell_size, maximum_cell_size, risk_epsilon,
                              conservative_tol, conservative);
                });
            },
            "rgjs"_a.none() = nb::none(), "center_point"_a.none() = nb::none(),
            "size"_a.none() = nb::none(), "properties"_a.none() = nb::none(), "extra_info"_a.none() = nb::none(),
            "minimum_cell_size"_a.none() = nb::none(), "maximum_cell_size"_a.none() = nb::float_(INFINITY),
            "risk_epsilon"_a.none() = nb::float_(0.01), "conservative_tol"_a.none() = nb::float_(0.05),
            "conservative"_a.none() = nb::bool_(false),
            nb::sig("def __init__(self, rgjs: collections.abc.Iterable[" T_RGJ "] | None = None, "
                    "center_point: numpy.typing.ArrayLike | None = None, "
                    "size: numpy.typing.ArrayLike | None = None, "
                    "properties: collections.abc.Iterable[dict[str, typing.Any] | None] | None = None, "
                    "extra_info: collections.abc.Mapping[str, typing.Any] | None = None, "
                    "minimum_cell_size: typing.SupportsFloat | types.EllipsisType | None = None, "
                    "maximum_cell_size: typing.SupportsFloat | None = float(\"inf\"), "
                    "risk_epsilon: typing.SupportsFloat = 0.01, "
                    "conservative_tol: typing.SupportsFloat = 0.05, "
                    "conservative: bool = False) -> None"),
            kInitDoc);
    // Attributes are bound after __init__ and before the methods; all of them are class-level
    // properties.
    bind_attributes(cls);
    cls.def("__repr__", &field_repr, nb::sig("def __repr__(self) -> str"), kReprDoc);

    // container protocol
    cls.def("__len__", [](PerilMap &f) { return field_len(f); },
            nb::sig("def __len__(self) -> int"), kLenDoc);
    // Returns an iterator over the rgjs list itself, not the field, so a for loop walks the list
    // directly. If rgjs is None, nb::iter raises TypeError. rgj_idx is set back to 0 on each call.
    cls.def("__iter__",
            [](PerilMap &f) {
                f.rgj_idx = 0;
                return nb::iter(f.rgjs);
            },
            nb::sig("def __iter__(self) -> collections.abc.Iterator[" T_GEOM "]"), kIterDoc);
    cls.def("__next__", &next_item, nb::sig("def __next__(self) -> " T_GEOM), kNextDoc);
    // The key may be None; getitem decides what each kind of key gives, and the signature allows
    // one geometry, a list or None.
    cls.def("__getitem__", &getitem, "key"_a.none(),
            nb::sig("def __getitem__(self, key: typing.SupportsIndex | "
                    "collections.abc.Iterable[typing.SupportsInt]) -> " T_GEOM " | list[" T_GEOM
                    "] | None"),
            kGetItemDoc);

    // frame
    cls.def("reload_bbox", [](PerilMap &f) { return edit(f, [&] { return reload_bbox(f); }); },
            nb::sig("def reload_bbox(self) -> numpy.typing.NDArray[typing.Any]"), kReloadBboxDoc);
    // suggest_size is reduced to a bool. When it is true, the signature allows a (centre, size)
    // pair instead of the centre alone.
    cls.def("__calculate_center_point__",
            [](PerilMap &f, nb::handle suggest) {
                return calculate_center_point(f, truth(suggest));
            },
            "suggest_size"_a.none() = false,
            nb::sig("def __calculate_center_point__(self, suggest_size: bool = False) -> "
                    "numpy.typing.NDArray[typing.Any] | " T_PAIR(
                        "numpy.typing.NDArray[typing.Any]", "numpy.typing.NDArray[typing.Any]")),
            kCenterDoc);
    // reload_center_point, set_bbox, get_extent and set_all_repulsion are bound directly, without
    // the edit wrapper the lambdas above use.
    cls.def("reload_center_point", &reload_center_point, "toggle"_a.none() = true,
            "recal_size"_a.none() = false,
            nb::sig("def reload_center_point(self, toggle: bool = True, recal_size: bool = False) "
                    "-> numpy.typing.ArrayLike | None"),
            kReloadCenterDoc);
    cls.def("set_bbox", &set_bbox, "x_min"_a.none(), "y_min"_a.none(), "x_max"_a.none(), "y_max"_a.none(),
            nb::sig("def set_bbox(self, x_min: typing.SupportsFloat, y_min: typing.SupportsFloat, "
                    "x_max: typing.SupportsFloat, y_max: typing.SupportsFloat) -> None"),
            kSetBboxDoc);
    cls.def("get_extent", &get_extent, "margin"_a.none() = 0.0,
            nb::sig("def get_extent(self, margin: typing.SupportsFloat = 0.0) -> list[float]"),
            kGetExtentDoc);
    cls.def("set_all_repulsion", &set_all_repulsion, "new_repulsion"_a.none(),
            nb::sig("def set_all_repulsion(self, new_repulsion: numpy.typing.ArrayLike) -> None"),
            kSetAllRepulsionDoc);

    // adding geometries
    cls.def("_new_rgj",
            [](PerilMap &, nb::handle rgj, nb::handle properties, nb::kwargs kwargs) {
                // The field itself is ignored; the new geometry is built from rgj, properties and
                // kwargs alone and is not added to the field.
                return new_rgj(rgj, properties, kwargs);
            },
            "rgj"_a.none(), "properties"_a.none() = nb::none(), "kwargs"_a,
            nb::sig("def _new_rgj(self, rgj: " T_RGJ ", properties: typing.Any | None = None, "
                    "**kwargs: typing.Any) -> " T_GEOM),
            kNewRgjDoc);
    // _skip_quad is forwarded as a bool with reload_bbox. Extra keyword arguments pass on to
    // add_rgj unchanged.
    cls.def("addRGJ",
            [](Self self, nb::handle rgj, nb::handle properties, nb::handle reload,
               nb::handle skip_quad, nb::kwargs kwargs) {
                return edit(*self.p, [&] {
                    return add_rgj(self, rgj, properties, truth(reload), truth(skip_quad), kwargs);
                });
            },
            "rgj"_a.none(), "properties"_a.none() = nb::none(), "reload_bbox"_a.none() = true,
            "_skip_quad"_a.none() = false, "kwargs"_a,
            nb::sig("def addRGJ(self, rgj: " T_RGJ ", properties: typing.Any | None = None, "
                    "reload_bbox: bool = True, _skip_quad: bool = False, **kwargs: typing.Any) "
                    "-> list[int] | " T_INTP),
            kAddRgjDoc);
    // new_field may be any iterable of geometries or dicts, per the signature; reload_bbox is
    // reduced to a bool before the call.
    cls.def("addField",
            [](Self self, nb::handle new_field, nb::handle reload) {
                return edit(*self.p, [&] { return add_field(self, new_field, truth(reload)); });
            },
            "new_field"_a.none(), "reload_bbox"_a.none() = true,
            nb::sig("def addField(self, new_field: collections.abc.Iterable[" T_RGJ "], "
                    "reload_bbox: bool = True) -> " T_INTP),
            kAddFieldDoc);
    // quadtree
    cls.def("_build_quadtree", [](Self self) { edit(*self.p, [&] { build_quadtree(self); }); },
            nb::sig("def _build_quadtree(self) -> None"), kBuildQuadtreeDoc);
    // The default minimum_cell_size here is Ellipsis, which the attribute's doc describes as
    // letting the tree choose from the field size. The constructor's default is None, meaning no
    // tree.
    cls.def("enable_quadtree", &enable_quadtree, "minimum_cell_size"_a.none() = nb::ellipsis(),
            "maximum_cell_size"_a.none() = nb::float_(INFINITY), "risk_epsilon"_a.none() = nb::float_(0.01),
            "conservative_tol"_a.none() = nb::float_(0.05), "conservative"_a.none() = nb::bool_(false),
            nb::sig("def enable_quadtree(self, minimum_cell_size: typing.SupportsFloat | "
                    "types.EllipsisType | None = ..., "
                    "maximum_cell_size: typing.SupportsFloat | None = float(\"inf\"), "
                    "risk_epsilon: typing.SupportsFloat = 0.01, "
                    "conservative_tol: typing.SupportsFloat = 0.05, "
                    "conservative: bool = False) -> None"),
            kEnableQuadtreeDoc);
    // Both members are cleared inside one edit, so minimum_cell_size None and quadtree None always
    // change together.
    cls.def("disable_quadtree",
            [](PerilMap &f) {
                edit(f, [&] {
                    f.minimum_cell_size = nb::none();
                    f.quadtree = nb::none();
                });
            },
            nb::sig("def disable_quadtree(self) -> None"), kDisableQuadtreeDoc);

    // queries
    cls.def("eval", &eval_points, "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 2,
            nb::sig("def eval(self, points: numpy.typing.ArrayLike, filted_idx: "
                    "collections.abc.Iterable[typing.SupportsIndex] | None = None, "
                    "max_depth: typing.SupportsIndex | None = 2) -> "
                    "numpy.typing.NDArray[numpy.float64]"),
            kEvalDoc);
    // __call__ binds the same function, defaults and doc as eval, so field(points) and
    // field.eval(points) give the same result.
    cls.def("__call__", &eval_points, "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 2,
            nb::sig("def __call__(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "max_depth: " T_DEPTH " = 2) -> " T_F64),
            kEvalDoc);
    // The per-geometry variants take idxs instead of filted_idx and have no max_depth parameter.
    cls.def("eval_per", &eval_per, "points"_a.none(), "idxs"_a.none() = nb::none(),
            nb::sig("def eval_per(self, points: " T_PTS ", idxs: "
                    "collections.abc.Iterable[typing.SupportsIndex] | None = None) -> " T_F64),
            kEvalPerDoc);
    // Its max_depth default is 2, like eval, while squared_dist_list defaults to 3; each default
    // is written both in the argument list and in its signature text.
    cls.def("squared_dist", &squared_dist, "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "scaled"_a.none() = true, "inverted"_a.none() = true, "return_reference"_a.none() = false,
            "max_depth"_a.none() = 2,
            nb::sig("def squared_dist(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "scaled: bool = True, inverted: bool = True, return_reference: bool = False, "
                    "max_depth: " T_DEPTH " = 2) -> " T_F64 " | " T_PAIR(
                        T_F64, "numpy.typing.NDArray[numpy.intp | numpy.float64]")),
            kSquaredDistDoc);
    cls.def("squared_dist_list", &squared_dist_list, "points"_a.none(),
            "filted_idx"_a.none() = nb::none(), "scaled"_a.none() = true, "inverted"_a.none() = true,
            "max_depth"_a.none() = 3,
            nb::sig("def squared_dist_list(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "scaled: bool = True, inverted: bool = True, max_depth: " T_DEPTH " = 3) -> " T_F64),
            kSquaredDistListDoc);
    cls.def("squared_dist_per", &squared_dist_per, "points"_a.none(), "idxs"_a.none() = nb::none(),
            "scaled"_a.none() = true, "inverted"_a.none() = true,
            nb::sig("def squared_dist_per(self, points: " T_PTS ", idxs: "
                    "collections.abc.Iterable[typing.SupportsIndex] | None = None, "
                    "scaled: bool = True, inverted: bool = True) -> " T_F64),
            kSquaredDistPerDoc);
    // Bound under the name Python's private-name mangling gives __group_points_by_quads_with_rgjs
    // inside class PerilMap. A call to self.__group_points_by_quads_with_rgjs from Python code in
    // a PerilMap class body then finds it.
    cls.def("_PerilMap__group_points_by_quads_with_rgjs", &group_points_py, "points"_a.none(),
            "max_depth"_a.none() = 3,
            nb::sig("def _PerilMap__group_points_by_quads_with_rgjs(self, points: " T_PTS ", "
                    "max_depth: " T_DEPTH " = 3) -> "
                    T_PAIR("list[vorn.field.quadtree.QuadNode]",
                           "collections.defaultdict[int, list[int]]")),
            kGroupDoc);

    // vector queries: the same two routes for repulsion vectors and contact points
    struct VectorQuery {
        // The name, method, doc and signature pointers all point at string literals, which live
        // for the whole program.
        const char *name, *flat_name, *method, *doc, *flat_doc, *sig, *flat_sig;
    };
// Builds both signatures from one text. The depth argument is either ", max_depth: ... = 3" or
// empty, so the flat variant's signature has no max_depth.
#define VECTOR_SIG(name, depth)                                                             \
    "def " name "(self, points: " T_PTS ", filted_idx: " T_SEL " = None, "                  \
    "min_dist_select: bool = True, return_reference: bool = False" depth ") -> " T_F64      \
    " | " T_PAIR(T_F64, T_INTP)
    // Two entries, each giving a query and its flat twin, register four methods. They differ only
    // in the geometry method name passed on.
    for (const VectorQuery &q :
         {VectorQuery{"repulsion_vectors", "_repulsion_vectors_flat", "repulsion_vector",
                      kRepulsionVectorsDoc, kRepulsionFlatDoc,
                      VECTOR_SIG("repulsion_vectors", ", max_depth: " T_DEPTH " = 3"),
                      VECTOR_SIG("_repulsion_vectors_flat", "")},
          VectorQuery{"contact_points", "_contact_points_flat", "contact_point",
                      kContactPointsDoc, kContactFlatDoc,
                      VECTOR_SIG("contact_points", ", max_depth: " T_DEPTH " = 3"),
                      VECTOR_SIG("_contact_points_flat", "")}}) {
        // Copies the method name into a local before capture. The initializer list ends with the
        // loop, but the literal it points at does not, so the lambdas stay valid.
        const char *method = q.method;
        cls.def(
            q.name,
            [method](PerilMap &f, nb::handle points, nb::handle filted_idx, nb::handle select,
                     nb::handle refs, nb::handle max_depth) {
                // max_depth stays a raw handle here; vectors interprets it, as it does select and
                // refs.
                return vectors(f, points, filted_idx, select, refs, max_depth, method);
            },
            "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "min_dist_select"_a.none() = true, "return_reference"_a.none() = false,
            "max_depth"_a.none() = 3, nb::sig(q.sig), q.doc);
        cls.def(
            q.flat_name,
            [method](PerilMap &f, nb::handle points, nb::handle filted_idx, nb::handle select,
                     nb::handle refs) {
                // The flat route has no max_depth, and return_reference is reduced to a bool here
                // rather than inside the callee.
                return flat_vectors_py(f, points, filted_idx, select, truth(refs), method);
            },
            "points"_a.none(), "filted_idx"_a.none() = nb::none(),
            "min_dist_select"_a.none() = true, "return_reference"_a.none() = false,
            nb::sig(q.flat_sig), q.flat_doc);
    }
#undef VECTOR_SIG
    // Unlike the other point queries, gradient takes no filted_idx, so it cannot be limited to a
    // subset of geometries.
    cls.def("gradient", &gradient, "points"_a.none(), "min_dist_select"_a.none() = true,
            "max_depth"_a.none() = 2,
            nb::sig("def gradient(self, points: " T_PTS ", min_dist_select: bool = True, "
                    "max_depth: " T_DEPTH " = 2) -> " T_F64),
            kGradientDoc);

    // bounding boxes
    cls.def("in_bbox", &in_bbox, "point"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 5,
            nb::sig("def in_bbox(self, point: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "max_depth: " T_DEPTH " = 5) -> bool"),
            kInBboxDoc);
    // Its max_depth default is 3, while in_bbox's is 5.
    cls.def("find_bbox", &find_bbox, "point"_a.none(), "filted_idx"_a.none() = nb::none(),
            "max_depth"_a.none() = 3,
            nb::sig("def find_bbox(self, point: " T_PTS ", filted_idx: " T_SEL " = None, "
                    "max_depth: " T_DEPTH " = 3) -> " T_INTP),
            kFindBboxDoc);

    // routes
    nb::object identity = nb::cpp_function([](nb::handle x) { return nb::borrow(x); },
                                           nb::arg("x").none(),
                                           nb::sig("def _identity(x: typing.Any) -> typing.Any"),
                                           kIdentityDoc);
    // Exposed on the module so that the default written as _identity in the route signatures names
    // a real attribute. The same object is the actual default value.
    m.attr("_identity") = identity;
    // The area route's default step is 0.001, a tenth of the highest-risk route's 0.01; n defaults
    // to 0.
    cls.def("estimate_route_area", &estimate_area, "route"_a.none(), "step"_a.none() = 0.001,
            "n"_a.none() = 0, "scale_transform"_a.none() = identity, "max_depth"_a.none() = 3,
            nb::sig("def estimate_route_area(self, route: " T_PTS ", "
                    "step: typing.SupportsFloat = 0.001, n: typing.SupportsIndex = 0, "
                    "scale_transform: " T_TRANSFORM " = _identity, max_depth: " T_DEPTH " = 3) -> "
                    "typing.Any"),
            kRouteAreaDoc);
    cls.def("estimate_route_highest_risk", &estimate_highest, "route"_a.none(),
            "step"_a.none() = 0.01, "n"_a.none() = 0, "scale_transform"_a.none() = identity,
            "max_depth"_a.none() = 3,
            nb::sig("def estimate_route_highest_risk(self, route: " T_PTS ", "
                    "step: typing.SupportsFloat = 0.01, n: typing.SupportsIndex = 0, "
                    "scale_transform: " T_TRANSFORM " = _identity, max_depth: " T_DEPTH " = 3) -> "
                    "typing.Any"),
            kRouteHighestDoc);

    // exports
    cls.def("to_image", &to_image, "resolution"_a.none() = 200, "margin"_a.none() = 0.0,
            "center_point"_a.none() = nb::none(), "size"_a.none() = nb::none(),
            "filted_idx"_a.none() = nb::none(), "return_extent"_a.none() = true,
            "max_depth"_a.none() = 2,
            nb::sig("def to_image(self, resolution: typing.SupportsIndex = 200, "
                    "margin: typing.SupportsFloat = 0.0, "
                    "center_point: numpy.typing.ArrayLike | None = None, "
                    "size: numpy.typing.ArrayLike | None = None, filted_idx: " T_SEL " = None, "
                    "return_extent: bool = True, max_depth: " T_DEPTH " = 2) -> " T_F64
                    " | " T_PAIR(T_F64, "list[float]")),
            kToImageDoc);
    // return_bbox is left as a handle; to_rgeojson receives it unconverted.
    cls.def("toRGeoJSON", &to_rgeojson, "return_bbox"_a.none() = false,
            nb::sig("def toRGeoJSON(self, return_bbox: bool = False) -> dict[str, typing.Any]"),
            kToRGeoJSONDoc);
    // Calls the native export directly unless the object's class overrides toRGeoJSON. In that
    // case the Python method is looked up and called, so a subclass's export is honoured.
    cls.def_prop_ro("__geo_interface__",
                    [](Self self) -> nb::object {
                        if (!overridden(self.h, "toRGeoJSON"))
                            return to_rgeojson(self, nb::bool_(false));
                        return self.h.attr("toRGeoJSON")();
                    },
                    nb::sig("def __geo_interface__(self, /) -> dict[str, typing.Any]"),
                    kGeoInterfaceDoc);

    // persistence
    vorn::def_restore(m, "__unpickle_PerilMap", &vorn::restore_entry<&field_unpickle>);
    // The reduce tuple is paired with the module-level __unpickle_PerilMap registered just above,
    // which is what unpickling calls.
    cls.def("__reduce__", &field_reduce, nb::sig("def __reduce__(self) -> tuple[typing.Any, ...]"),
            kReduceDoc);
    // Takes a raw handle for self so that field_restore can work on the Python object as well as
    // on its C++ state.
    cls.def("__setstate__", [](nb::handle self, nb::handle state) { field_restore(self, state); },
            "state"_a.none(),
            nb::sig("def __setstate__(self, state: tuple[typing.Any, ...]) -> None"),
            kSetStateDoc);

    // removing geometries
    cls.def("delRGJ",
            [](Self self, nb::handle idxs, nb::handle reload, nb::handle pop_field) {
                // Not wrapped in edit, unlike addRGJ. Both flags are reduced to bools, and with
                // pop_field the signature allows a PerilMap result instead of None.
                return del_rgj(self, idxs, truth(reload), truth(pop_field));
            },
            "idxs"_a.none(), "reload_bbox"_a.none() = true, "pop_field"_a.none() = false,
            nb::sig("def delRGJ(self, idxs: numpy.typing.ArrayLike, reload_bbox: bool = True, "
                    "pop_field: bool = False) -> PerilMap | None"),
            kDelRgjDoc);
}
