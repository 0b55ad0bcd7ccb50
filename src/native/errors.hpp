// Raising Python exceptions and warnings from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#define VORN_API __attribute__((visibility("default")))

namespace vorn {
namespace nb = nanobind;

// Sets a Python exception of `type` with a printf-style message (the
// formats of PyErr_Format, so %S and %R take Python objects) and throws.
[[noreturn]] VORN_API void raise(PyObject *type, const char *fmt, ...);

// Issues warnings.warn(message) with the default category (UserWarning);
// throws when a warnings filter turns it into an error.
VORN_API void warn(const char *message);

// The name of the object's type, as Python prints it.
VORN_API std::string type_name_of(nb::handle obj);

// nanobind keeps its backend state in a per-library variable that only an
// extension module's initialiser fills in. The shared native library is not
// a module, so every module hands its state over with VORN_ATTACH() first
// thing in its initialiser.
VORN_API void attach_backend(nb::detail::nb_internals *internals);
#define VORN_ATTACH() ::vorn::attach_backend(::nanobind::detail::internals)

// Python's truth value of an object (bool(obj)).
VORN_API bool truth(nb::handle obj);
// operator.index(obj) as a C integer: TypeError for a non-integer,
// OverflowError (naming `what`) for one out of range.
VORN_API long long to_index(nb::handle obj, const char *what);
// float(obj), raising the conversion's TypeError.
VORN_API double to_double(nb::handle obj);

// The numpy module, imported once.
VORN_API nb::handle numpy();

} // namespace vorn
