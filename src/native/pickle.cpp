/*
 * Holds the state layouts of the native types and the pickling steps built on them.
 * `geometry_reduce` reads each layout field by attribute into a tuple tagged with the layout's
 * first checksum. The module's restore function receives (type, checksum, state) from the
 * unpickler, checks the checksum and the state, and allocates the instance without running its
 * initialiser. `geometry_restore` then assigns the fields back through their attributes, all or
 * nothing. Errors from any of these steps reach Python as a set exception with a null return.
 */
#include "native/pickle.hpp"

#include <cstdio>
#include <string>

namespace vorn {

const Layout &point_layout() {
    // Names are in state order: the tuple is written and read by position in this order, and a
    // name is looked up by `getattr` and `setattr` on the instance. The first checksum is the one
    // written; all three are accepted on load.
    static const Layout layout{{"bbox", "coordinates", "eye_repulsion", "grad_matrix",
                                "inv_repulsion", "properties", "repulsion"},
                               {0x7b2586f, 0x92479d0, 0x53bf6e4}};
    return layout;
}

const Layout &line_layout() {
    // `lines_n` is the int field: `geometry_reduce` does not count it when it decides whether any
    // field holds an object.
    static const Layout layout{{"_p1", "_v", "_v_dot_v", "bbox", "coordinates", "eye_repulsion",
                                "grad_matrix", "inv_repulsion", "lines_n",
                                "points_in_line_pair", "properties", "repulsion"},
                               {0x6c1788e, 0xea76c65, 0x175d8fd},
                               "lines_n"};
    return layout;
}

const Layout &collection_layout() {
    static const Layout layout{{"bbox", "coordinates", "eye_repulsion", "grad_matrix",
                                "grad_matrixes", "inv_repulsion", "inv_repulsions",
                                "properties", "repulsion", "rgjs"},
                               {0x96a235a, 0x3eb5c46, 0x7a84316}};
    return layout;
}

const Layout &field_layout() {
    static const Layout layout{{"_reload_center", "bbox", "center_point", "conservative",
                                "conservative_tol", "extra_info", "maximum_cell_size",
                                "minimum_cell_size", "quadtree", "rgj_idx", "rgjs",
                                "risk_epsilon", "size"},
                               {0x35902b, 0xc9ca7ca, 0xc33cc1e}};
    return layout;
}

// Accepts exactly three arguments, by position or keyword. A C++ exception is turned into a set
// Python error with a null return, as a builtin must give: a `python_error` is restored as it was,
// a nanobind builtin exception becomes `TypeError`, and any other `std::exception` becomes
// `RuntimeError`. `release()` hands the new reference to the caller.
PyObject *call_restore(RestoreFn fn, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"type", "checksum", "state", nullptr};
    PyObject *type = nullptr, *checksum = nullptr, *state = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO", (char **) keywords, &type, &checksum,
                                     &state))
        return nullptr;
    try {
        return fn(type, checksum, state).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

namespace {
const char *const kRestoreDoc = R"(Restore a pickled object: (type, checksum, state).

Pickle calls this function with the arguments that the object's
__reduce__ wrote; it is not meant to be called by hand.

Parameters
----------
type : type
    The class of the object (this module's class or a Python subclass).
checksum : int
    The layout checksum the state was written with; the current one and
    two earlier ones are accepted.
state : tuple or None
    The object's fields in the layout's order (and its instance
    dictionary, if it had one), or None for an object whose fields are all
    None.

Returns
-------
object
    A new object of `type`; no initialiser runs.

Raises
------
pickle.PickleError
    The checksum names another layout.
OverflowError
    The checksum does not fit in a 64-bit integer.
TypeError
    `type` is not a class this function restores, or `state` is not a tuple
    or None, or holds a field of the wrong type.
)";
} // namespace

nb::object def_restore(nb::module_ &m, const char *name,
                       PyObject *(*entry)(PyObject *, PyObject *, PyObject *)) {
    // the definition must live as long as the function: it is never freed
    PyMethodDef *def = new PyMethodDef{name, (PyCFunction) (void (*)(void)) entry,
                                       METH_VARARGS | METH_KEYWORDS,
                                       kRestoreDoc};
    nb::object module_name = nb::getattr(m, "__name__");
    // The module is the function's self and its `__name__` the function's module, so pickle can
    // store the function by module and name.
    nb::object fn = nb::steal(PyCFunction_NewEx(def, m.ptr(), module_name.ptr()));
    if (!fn.is_valid())
        throw nb::python_error();
    m.attr(name) = fn;
    return fn;
}

void check_checksum(nb::handle checksum, const Layout &layout) {
    // `PyNumber_Index` accepts any object with `__index__` (an int, for one) and leaves
    // `TypeError` set for others.
    nb::object value = nb::steal(PyNumber_Index(checksum.ptr()));
    if (!value.is_valid())
        throw nb::python_error();
    // a checksum is a machine integer: a larger one is refused, never
    // wrapped around into an accepted value
    const long long got = PyLong_AsLongLong(value.ptr());
    if (got == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, "checksum %R does not fit in a 64-bit integer", value.ptr());
    }
    // A negative value never matches, since the checksums are unsigned.
    for (std::uint64_t c : layout.checksums)
        if (got >= 0 && (std::uint64_t) got == c)
            return;
    std::string names;
    for (std::size_t i = 0; i < layout.fields.size(); ++i)
        names += (i ? ", " : "") + std::string(layout.fields[i]);
    // the received value as Python's "%x" writes it (a negative one keeps its sign)
    char got_hex[32];
    // For example, -255 is written as "-ff" and 255 as "ff".
    std::snprintf(got_hex, sizeof got_hex, got < 0 ? "-%llx" : "%llx",
                  got < 0 ? 0ull - (unsigned long long) got : (unsigned long long) got);
    // The fixed text and four hex numbers of at most 17 characters each take well under 160
    // characters, so only the names need the extra room.
    std::string message(160 + names.size(), '\0');
    std::snprintf(message.data(), message.size(),
                  "Incompatible checksums (0x%s vs (0x%llx, 0x%llx, 0x%llx) = (%s))", got_hex,
                  (unsigned long long) layout.checksums[0],
                  (unsigned long long) layout.checksums[1],
                  (unsigned long long) layout.checksums[2], names.c_str());
    nb::object error = nb::module_::import_("pickle").attr("PickleError");
    raise(error.ptr(), "%s", message.c_str());
}

void check_state_arg(nb::handle state) {
    // None is allowed here: it stands for an object whose fields are all None, which
    // `__setstate__` does not accept.
    if (!state.is_none() && !PyTuple_Check(state.ptr()))
        raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
              "state", "tuple", Py_TYPE(state.ptr())->tp_name);
}

void check_setstate_arg(nb::handle state) {
    if (state.is_none())
        raise(PyExc_TypeError,
              "cannot pass None into a C function argument that is declared 'not None'");
    if (!PyTuple_Check(state.ptr()))
        raise(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple",
              Py_TYPE(state.ptr())->tp_name);
}

void check_new_type(nb::handle type, const std::type_info &cpp) {
    // `nb::type_check` runs before `nb::type_info`, which needs a nanobind-bound type.
    if (!PyType_Check(type.ptr()) || !nb::type_check(type) || nb::type_info(type) != cpp)
        raise(PyExc_TypeError, "%R is not a type this function can restore", type.ptr());
}

nb::object geometry_reduce(nb::handle self, nb::handle unpickler, const Layout &layout) {
    nb::list items;
    bool any_object = false;
    for (const char *name : layout.fields) {
        nb::object v = nb::getattr(self, name);
        const bool is_int = layout.int_field && std::string(name) == layout.int_field;
        // For example, a line whose only set field is `lines_n` (say 3) and that has no `__dict__`
        // takes the short form below, with the state in the restore arguments.
        any_object |= !is_int && !v.is_none();
        items.append(v);
    }
    // Objects without a `__dict__` give None here; a dictionary goes after the fields, at index n
    // of the state.
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    if (!dict.is_none())
        items.append(dict);
    nb::tuple state = nb::tuple(items);
    nb::object type = nb::borrow(self.type());
    nb::int_ checksum(layout.checksums[0]);
    if (!dict.is_none() || any_object)
        return nb::make_tuple(unpickler, nb::make_tuple(type, checksum, nb::none()), state);
    return nb::make_tuple(unpickler, nb::make_tuple(type, checksum, state));
}

void geometry_restore(nb::handle self, nb::handle state_obj, const Layout &layout) {
    check_setstate_arg(state_obj);
    nb::tuple state = nb::borrow<nb::tuple>(state_obj);
    const std::size_t n = layout.fields.size();
    // Extra elements after the fields and the dictionary are ignored; a missing dictionary element
    // is allowed.
    if (state.size() < n)
        raise(PyExc_IndexError, "the state holds %zu elements, %zu are needed", state.size(), n);
    // assign through the attributes (which check their values); on an
    // error put back what was there
    std::vector<nb::object> previous;
    // Every old value is read before any assignment, so a rollback has each one.
    for (const char *name : layout.fields)
        previous.push_back(nb::getattr(self, name));
    std::size_t done = 0;
    try {
        // `done` counts the fields assigned so far: if field k fails, only fields 0 to k-1 are put
        // back.
        for (; done < n; ++done)
            nb::setattr(self, layout.fields[done], state[done]);
        // An empty or false dictionary element is skipped; the update runs only after every field
        // is assigned.
        if (state.size() > n && truth(state[n]))
            nb::getattr(self, "__dict__").attr("update")(state[n]);
    } catch (nb::python_error &) {
        for (std::size_t i = 0; i < done; ++i)
            nb::setattr(self, layout.fields[i], previous[i]);
        throw;
    }
}

} // namespace vorn
