// The pickling scheme of the native types: a state tuple of the fields in a
// fixed order, guarded by a layout checksum, restored through a module-level
// function.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <typeinfo>
#include <vector>

#include "native/errors.hpp"

namespace vorn {

struct Layout {
    std::vector<const char *> fields; // in state order
    std::uint64_t checksums[3];       // the first one is written
    const char *int_field = nullptr;  // a field stored as a Python int
};

// pickle.PickleError unless `checksum` is one of the layout's.
VORN_API void check_checksum(nb::handle checksum, const Layout &layout);

// TypeError "Argument 'state' has incorrect type ..." unless state is a
// tuple or None.
VORN_API void check_state_arg(nb::handle state);

// TypeError unless `state` is a tuple (None has its own message).
VORN_API void check_setstate_arg(nb::handle state);

// A ready instance of `type` (a subclass of the bound type of T) holding a
// default-constructed T, as type.__new__(type) gives in the unpickler.
VORN_API void check_new_type(nb::handle type, const std::type_info &cpp);
template <typename T> nb::object new_instance(nb::handle type) {
    check_new_type(type, typeid(T));
    nb::object obj = nb::inst_alloc(type);
    new (nb::inst_ptr<T>(obj)) T();
    nb::inst_mark_ready(obj);
    return obj;
}

// Geometry pickling through the instance's attributes: the reduce value of
// `self`, and restoring a state (all or nothing: on an error the previous
// values are put back).
VORN_API nb::object geometry_reduce(nb::handle self, nb::handle unpickler, const Layout &layout);
VORN_API void geometry_restore(nb::handle self, nb::handle state, const Layout &layout);

// The whole __unpickle_<Type> function of a geometry type.
template <typename T>
nb::object geometry_unpickle(nb::handle type, nb::handle checksum, nb::handle state,
                             const Layout &layout) {
    check_checksum(checksum, layout);
    check_state_arg(state);
    nb::object obj = new_instance<T>(type);
    if (!state.is_none())
        geometry_restore(obj, state, layout);
    return obj;
}

// The layouts of the native types.
VORN_API const Layout &point_layout();      // RGJGeometry, PointRGJ, MultiPointRGJ, ...
VORN_API const Layout &line_layout();       // LineStringRGJ, MultiLineStringRGJ
VORN_API const Layout &collection_layout(); // GeometryCollectionRGJ
VORN_API const Layout &field_layout();      // PerilMap

// Module-level restore functions must pickle by reference (module and
// name), which nanobind's function objects do not; they are made as plain
// builtin functions of the module instead.
using RestoreFn = nb::object (*)(nb::handle type, nb::handle checksum, nb::handle state);
VORN_API PyObject *call_restore(RestoreFn fn, PyObject *args, PyObject *kwargs);
template <RestoreFn Fn> PyObject *restore_entry(PyObject *, PyObject *args, PyObject *kwargs) {
    return call_restore(Fn, args, kwargs);
}
// Adds `name` to module m as a builtin function calling Fn(type, checksum, state).
VORN_API nb::object def_restore(nb::module_ &m, const char *name,
                                PyObject *(*entry)(PyObject *, PyObject *, PyObject *));

template <typename T, const Layout &(*L)()>
nb::object unpickle_geometry(nb::handle type, nb::handle checksum, nb::handle state) {
    return geometry_unpickle<T>(type, checksum, state, L());
}

// __reduce__, __setstate__ and the module's __unpickle_<name> of a geometry
// type bound as `cls`, with layout L.
template <const Layout &(*L)(), typename Class>
void bind_pickling(nb::module_ &m, Class &cls, const char *unpickle_name) {
    using T = typename Class::Type;
    nb::object unpickler =
        def_restore(m, unpickle_name, &restore_entry<&unpickle_geometry<T, L>>);
    cls.def(
        "__reduce__", [unpickler](nb::handle self) { return geometry_reduce(self, unpickler, L()); },
        nb::sig("def __reduce__(self) -> tuple[typing.Any, ...]"),
        "The pickling form: (restore function, (type, checksum, None), state), or "
        "(restore function, (type, checksum, state)) when every field is None.");
    cls.def(
        "__setstate__", [](nb::handle self, nb::handle state) { geometry_restore(self, state, L()); },
        nb::arg("state").none(), nb::sig("def __setstate__(self, state: tuple[typing.Any, ...]) -> None"),
        "Restore the fields from a state tuple written by __reduce__, all or nothing.");
}

} // namespace vorn
