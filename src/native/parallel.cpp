#include "native/parallel.hpp"

#include <pythread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn {

namespace {

std::atomic<int> g_threads{1};
// per thread: how deep it runs without the GIL, the state saved when
// released() let the GIL go, and whether it is the main thread then
thread_local int t_without_gil = 0;
thread_local PyThreadState *t_saved = nullptr;
thread_local bool t_main = false;

struct WithoutGil {
    bool on;
    explicit WithoutGil(bool on) : on(on) { t_without_gil += on; }
    ~WithoutGil() { t_without_gil -= on; }
};

// Whether the calling thread (holding the GIL) is the interpreter's main
// thread, the one that runs signal handlers.
bool on_main_thread() {
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    nb::object ident = main.attr("ident");
    return !ident.is_none() && nb::cast<unsigned long>(ident) == PyThread_get_thread_ident();
}

// A pending signal's error (KeyboardInterrupt), fetched to be raised once
// released() holds the GIL again.
struct Interrupted {
    PyObject *type, *value, *traceback;
};

// Raises a failure that came back from code run without the GIL.
[[noreturn]] void rethrow(const std::exception_ptr &failed) {
    try {
        std::rethrow_exception(failed);
    } catch (const Interrupted &e) {
        PyErr_Restore(e.type, e.value, e.traceback);
        throw nb::python_error();
    } catch (const DeferredError &e) {
        PyErr_SetString(e.type, e.message.c_str());
        throw nb::python_error();
    }
}

constexpr auto kSignalEvery = std::chrono::milliseconds(5);

} // namespace

int num_threads() { return g_threads.load(std::memory_order_relaxed); }

void set_num_threads(int n) { g_threads.store(n < 1 ? 1 : n, std::memory_order_relaxed); }

bool without_gil() { return t_without_gil > 0; }

void released(bool release, const std::function<void()> &f) {
    if (!release || t_saved) {
        f();
        return;
    }
    const bool main = on_main_thread();
    std::exception_ptr failed;
    t_main = main;
    t_saved = PyEval_SaveThread();
    ++t_without_gil;
    try {
        f();
    } catch (...) {
        failed = std::current_exception();
    }
    --t_without_gil;
    PyEval_RestoreThread(t_saved);
    t_saved = nullptr;
    if (failed)
        rethrow(failed);
}

void run_blocks(std::size_t blocks, bool release, const std::function<void(std::size_t)> &body,
                std::size_t max_threads) {
    if (blocks == 0)
        return;
    const std::size_t threads =
        std::max<std::size_t>(1, std::min({(std::size_t) num_threads(), blocks, max_threads}));
    const bool inside = t_saved != nullptr; // released() let the GIL go already
    if (blocks == 1 && (inside || !release)) {
        body(0);
        return;
    }
    const bool main = inside ? t_main : on_main_thread();
    const bool own_release = release && !inside;
    const bool caller_without_gil = release || inside;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failed_mutex;
    std::exception_ptr failed;
    std::size_t failed_block = SIZE_MAX;
    bool interrupted = false;
    PyObject *signal_error[3] = {nullptr, nullptr, nullptr};
    PyThreadState *saved = nullptr;

    auto work = [&](bool caller) {
        WithoutGil mark(!caller || own_release);
        auto last = std::chrono::steady_clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks)
                break;
            try {
                body(b);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failed_mutex);
                if (b < failed_block) {
                    failed = std::current_exception();
                    failed_block = b;
                }
                stop = true;
                break;
            }
            if (!caller || !main)
                continue;
            const auto now = std::chrono::steady_clock::now();
            if (now - last < kSignalEvery)
                continue;
            last = now;
            PyThreadState *state = own_release ? saved : t_saved;
            if (caller_without_gil)
                PyEval_RestoreThread(state);
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                stop = true;
                if (caller_without_gil)
                    PyErr_Fetch(&signal_error[0], &signal_error[1], &signal_error[2]);
            }
            if (caller_without_gil) {
                state = PyEval_SaveThread();
                (own_release ? saved : t_saved) = state;
            }
            if (interrupted)
                break;
        }
    };

    if (own_release)
        saved = PyEval_SaveThread();
    {
        std::vector<std::thread> pool;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(work, false);
            } catch (const std::system_error &) {
                break; // no more threads to be had: fewer do the work
            }
        }
        work(true);
        for (std::thread &t : pool)
            t.join();
    }
    if (own_release)
        PyEval_RestoreThread(saved);

    if (interrupted) {
        if (caller_without_gil && !own_release)
            // inside released(): the KeyboardInterrupt (or the handler's
            // error) is raised there, once the GIL is back
            throw Interrupted{signal_error[0], signal_error[1], signal_error[2]};
        if (caller_without_gil) // else the error is still set
            PyErr_Restore(signal_error[0], signal_error[1], signal_error[2]);
        throw nb::python_error();
    }
    if (failed) {
        if (caller_without_gil && !own_release)
            std::rethrow_exception(failed);
        rethrow(failed);
    }
}

} // namespace vorn
