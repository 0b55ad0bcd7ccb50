// vorn._threads: the number of threads that large calls use, as the native
// library keeps it. vorn.set_num_threads and vorn.get_num_threads are the
// public functions.
#include <nanobind/nanobind.h>

#include "native/errors.hpp"
#include "native/parallel.hpp"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(_threads, m) {
    VORN_ATTACH();
    m.def(
        "set_num_threads",
        [](int n) {
            if (n < 1)
                vorn::raise(PyExc_ValueError, "n must be at least 1, got %d", n);
            vorn::set_num_threads(n);
        },
        "n"_a, "Sets the number of threads that large calls use (n >= 1).");
    m.def("get_num_threads", &vorn::num_threads,
          "The number of threads that large calls use.");
}
