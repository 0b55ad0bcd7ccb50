// Bare instances of bound types: T.__new__(T) gives a ready object holding a
// default-constructed T, and __init__ fills in an object that already exists
// (so that calling it again re-initialises the object, as for any Python
// class). Bind __init__ with `nb::handle self` as its first parameter, not
// T* or pointer_and_handle<T>: those mark a constructor, which nanobind only
// runs on an instance that is not ready yet.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "native/bind.hpp"
#include "native/errors.hpp"

namespace vorn {

// tp_new of the bound type of T (and of its Python subclasses, which inherit
// it): a ready instance holding T(). The arguments are left to __init__.
template <typename T> PyObject *new_bare(PyTypeObject *type, PyObject *, PyObject *) {
    try {
        nb::object obj = nb::inst_alloc((PyObject *) type);
        new (nb::inst_ptr<T>(obj)) T();
        nb::inst_mark_ready(obj);
        return obj.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// The slot list `base` (ending in {0, nullptr}) with Py_tp_new = new_bare<T>
// added, for nb::type_slots. One list per T, kept for the life of the process.
template <typename T> PyType_Slot *bare_slots(const PyType_Slot *base) {
    static std::vector<PyType_Slot> slots;
    if (slots.empty()) {
        for (const PyType_Slot *s = base; s->slot; ++s)
            slots.push_back(*s);
        slots.push_back({Py_tp_new, (void *) &new_bare<T>});
        slots.push_back({0, nullptr});
    }
    return slots.data();
}

// The T behind `self` in an __init__ bound with `nb::handle self`: TypeError
// unless self is a (ready) instance of the bound type of T or of a subclass.
template <typename T> T &init_self(nb::handle self) {
    T *p = nullptr;
    if (!nb::try_cast<T *>(self, p, false) || !p) {
        nb::handle type = nb::type<T>();
        nb::object name = type.is_valid() ? nb::getattr(type, "__name__") : nb::str("?");
        raise(PyExc_TypeError, "descriptor '__init__' requires a '%U' object but received a '%s'",
              name.ptr(), type_name_of(self).c_str());
    }
    return *p;
}

// Runs `init` on an existing object, all or nothing: on an error every field
// of the object is put back as it was.
template <typename T, typename Init> void reinit(T &obj, Init &&init) {
    T saved(obj);
    try {
        std::forward<Init>(init)();
    } catch (...) {
        keep_observed(obj, saved);
        obj = saved;
        touch_if_versioned(obj);
        throw;
    }
}

} // namespace vorn
