// Small helpers for the binding code of the extension modules.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>
#include <utility>

namespace vorn {
namespace nb = nanobind;

// Installs a Python property made of three bound functions; unlike
// nanobind's own properties it supports `del obj.name`. `type`, when given,
// is the annotation the stubs show for the value (e.g.
// "numpy.typing.NDArray[numpy.float64] | None"); `doc` its docstring.
template <typename Class, typename Get, typename Set, typename Del>
void def_property(Class &cls, const char *name, Get &&get, Set &&set, Del &&del,
                  const char *doc = nullptr, const char *type = nullptr) {
    nb::object getter, setter;
    if (type) {
        const std::string get_sig = std::string("def ") + name + "(self, /) -> " + type;
        const std::string set_sig =
            std::string("def ") + name + "(self, value: " + type + ", /) -> None";
        getter = nb::cpp_function(std::forward<Get>(get), nb::is_method(), nb::sig(get_sig.c_str()));
        setter = nb::cpp_function(std::forward<Set>(set), nb::is_method(), nb::arg("value").none(),
                                  nb::sig(set_sig.c_str()));
    } else {
        getter = nb::cpp_function(std::forward<Get>(get), nb::is_method());
        setter = nb::cpp_function(std::forward<Set>(set), nb::is_method(), nb::arg("value").none());
    }
    nb::object deleter = nb::cpp_function(std::forward<Del>(del), nb::is_method());
    nb::object doc_obj = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
    cls.attr(name) = nb::module_::import_("builtins").attr("property")(getter, setter,
                                                                       deleter, doc_obj);
}

// Records a change of `obj` when its type keeps a version (geometries do).
template <typename T, typename = void> struct has_touch : std::false_type {};
template <typename T>
struct has_touch<T, std::void_t<decltype(std::declval<T &>().touch())>> : std::true_type {};
template <typename T> void touch_if_versioned(T &obj) {
    if constexpr (has_touch<T>::value)
        obj.touch();
}
// Before `obj = saved` puts a versioned object back: once a cache has read
// it, it stays observed (its later changes must still move the epoch).
template <typename T> void keep_observed(const T &obj, T &saved) {
    if constexpr (has_touch<T>::value)
        saved.observed = saved.observed || obj.observed;
}

// A read/write attribute holding any object; deleting it stores None.
template <typename Class, typename T>
void def_object_field(Class &cls, const char *name, nb::object T::*member,
                      const char *doc = nullptr, const char *type = nullptr) {
    using C = typename Class::Type;
    def_property(
        cls, name, [member](C &self) -> nb::object { return self.*member; },
        [member](C &self, nb::object value) {
            self.*member = std::move(value);
            touch_if_versioned(self);
        },
        [member](C &self) {
            self.*member = nb::none();
            touch_if_versioned(self);
        },
        doc, type);
}

} // namespace vorn
