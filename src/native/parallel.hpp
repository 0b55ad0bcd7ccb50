// Large calls split in blocks over threads. The number of threads is the
// user's choice (vorn.set_num_threads); the blocks of one call run on up to
// that many threads, the calling one included, with or without the GIL.
// Errors raised inside come back to the caller as the Python exceptions
// they would have been, and Ctrl-C on the main thread stops a long call.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "native/errors.hpp"

namespace vorn {

VORN_API int num_threads();
VORN_API void set_num_threads(int n);

// True on a thread that runs blocks without holding the GIL: raise() then
// throws a DeferredError, which the call turns into the Python exception
// once it holds the GIL again.
VORN_API bool without_gil();

struct DeferredError {
    PyObject *type;
    std::string message;
};

// Runs f with the GIL released when `release` (and not released already):
// f must touch no Python object then; raise() inside is deferred and
// raised here once the GIL is back.
VORN_API void released(bool release, const std::function<void()> &f);

// Runs body(b) for every block b in [0, blocks), on up to
// min(num_threads(), blocks, max_threads) threads. `release`: the GIL is
// released meanwhile (body must then touch no Python object); else the
// calling thread keeps it (unless inside released()) and only it may touch
// Python objects (the other threads run without it). Each block writes only what is its own, so the
// answer does not depend on the number of threads. When a block fails, no
// new block starts and the error of the lowest failing block is raised, as
// a run on one thread would raise it. On the main thread, pending signals
// are looked at every few milliseconds (KeyboardInterrupt ends the call),
// unless `signals` is false (the blocks read memory that a handler's Python
// code could change).
VORN_API void run_blocks(std::size_t blocks, bool release,
                         const std::function<void(std::size_t)> &body,
                         std::size_t max_threads = SIZE_MAX, bool signals = true);

// The number of blocks of about `per_block` items each for n items (at
// least one when n > 0).
inline std::size_t block_count(std::size_t n, std::size_t per_block) {
    if (per_block == 0)
        per_block = 1;
    return (n + per_block - 1) / per_block;
}

} // namespace vorn
