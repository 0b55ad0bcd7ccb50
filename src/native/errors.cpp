#include "native/errors.hpp"
#include "native/parallel.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vorn {

void raise(PyObject *type, const char *fmt, ...) {
    // Python's formatter knows %S, %R, %U and %A but not %g or %f; C's knows
    // the latter. Use Python's only when the message needs an object.
    bool objects = false;
    for (const char *p = fmt; *p; ++p)
        if (*p == '%' && p[1]) {
            const char *q = p + 1;
            while (*q && std::strchr("0123456789.-+ #lzh", *q))
                ++q;
            objects |= *q == 'S' || *q == 'R' || *q == 'U' || *q == 'A' || *q == 'V';
            p = *q ? q : q - 1;
        }
    va_list args;
    va_start(args, fmt);
    if (without_gil()) {
        // no Python call here: the caller raises it once it holds the GIL
        char buf[1024];
        if (objects)
            std::snprintf(buf, sizeof buf, "%s", fmt);
        else
            std::vsnprintf(buf, sizeof buf, fmt, args);
        va_end(args);
        throw DeferredError{type, buf};
    }
    if (objects) {
        PyErr_FormatV(type, fmt, args);
    } else {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, fmt, args);
        PyErr_SetString(type, buf);
    }
    va_end(args);
    throw nb::python_error();
}

void warn(const char *message) {
    if (without_gil())
        throw DeferredError{PyExc_UserWarning, message};
    if (PyErr_WarnEx(PyExc_UserWarning, message, 1) != 0)
        throw nb::python_error();
}

std::string type_name_of(nb::handle obj) {
    return nb::cast<std::string>(nb::handle((PyObject *) Py_TYPE(obj.ptr())).attr("__name__"));
}

bool truth(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

long long to_index(nb::handle obj, const char *what) {
    nb::object i = nb::steal(PyNumber_Index(obj.ptr()));
    if (!i.is_valid()) {
        PyErr_Clear();
        raise(PyExc_TypeError, "%s must be an integer, got %s", what, type_name_of(obj).c_str());
    }
    const long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, "%s is out of range: %R", what, i.ptr());
    }
    return v;
}

double to_double(nb::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

void attach_backend(nb::detail::nb_internals *internals) {
    if (!nb::detail::internals) {
        nb::detail::init_singletons();
        nb::detail::internals = internals;
    }
}

nb::handle numpy() {
    // Kept for the life of the process: releasing it at exit would run after
    // the interpreter is gone.
    static PyObject *np = nb::module_::import_("numpy").release().ptr();
    return np;
}

} // namespace vorn
