#include "native/parallel.hpp"

#include <pthread.h>
#include <pythread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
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

// The ident of the interpreter's main thread (the one that runs signal
// handlers), read once with the GIL and again in a child after fork(),
// where the forking thread is the main one. Reading it runs no Python
// code, so that no other thread runs in between (see run_blocks).
std::atomic<unsigned long> g_main_ident{0};
std::once_flag g_fork_handler;

void after_fork_in_child() { g_main_ident = PyThread_get_thread_ident(); }

bool on_main_thread() {
    std::call_once(g_fork_handler, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    if (g_main_ident.load() == 0) {
        // the first large call: ask the threading module (the GIL is held)
        nb::object main = nb::module_::import_("threading").attr("main_thread")();
        nb::object ident = main.attr("ident");
        if (!ident.is_none())
            g_main_ident = nb::cast<unsigned long>(ident);
    }
    return g_main_ident.load() == PyThread_get_thread_ident();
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

// Runs the signal handlers with the GIL held by this thread: as a thread
// that holds it (a handler that calls vorn again starts afresh).
int check_signals() {
    const int depth = std::exchange(t_without_gil, 0);
    PyThreadState *saved = std::exchange(t_saved, nullptr);
    const int r = PyErr_CheckSignals();
    t_without_gil = depth;
    t_saved = saved;
    return r;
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
                std::size_t max_threads, bool signals) {
    if (blocks == 0)
        return;
    const std::size_t threads =
        std::max<std::size_t>(1, std::min({(std::size_t) num_threads(), blocks, max_threads}));
    const bool inside = t_saved != nullptr; // released() let the GIL go already
    if (blocks == 1 && (inside || !release)) {
        body(0);
        return;
    }
    const bool main = signals && (inside ? t_main : on_main_thread());
    const bool own_release = release && !inside;
    const bool caller_without_gil = release || inside;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // every failure, kept until the threads are joined: a Python exception
    // (raised by the calling thread while it holds the GIL) must not be
    // let go of on another thread
    std::mutex failed_mutex;
    std::vector<std::pair<std::size_t, std::exception_ptr>> failures;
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
                failures.emplace_back(b, std::current_exception());
                stop = true;
                break;
            }
            if (!caller || !main)
                continue;
            const auto now = std::chrono::steady_clock::now();
            if (now - last < kSignalEvery)
                continue;
            last = now;
            PyThreadState *&state = own_release ? saved : t_saved;
            PyThreadState *held = state;
            if (caller_without_gil)
                PyEval_RestoreThread(held);
            if (check_signals() != 0) {
                interrupted = true;
                stop = true;
                if (caller_without_gil)
                    PyErr_Fetch(&signal_error[0], &signal_error[1], &signal_error[2]);
            }
            if (caller_without_gil)
                state = PyEval_SaveThread();
            if (interrupted)
                break;
        }
    };

    if (own_release)
        saved = PyEval_SaveThread();
    {
        std::vector<std::thread> pool;
        try {
            pool.reserve(threads);
        } catch (const std::exception &) {
        }
        for (std::size_t t = 1; t < threads && pool.size() < pool.capacity(); ++t) {
            try {
                pool.emplace_back(work, false);
            } catch (const std::exception &) {
                break; // no more threads to be had: fewer do the work
            }
        }
        work(true);
        for (std::thread &t : pool)
            t.join();
    }
    if (own_release)
        PyEval_RestoreThread(saved);

    // the error of the lowest failing block, as one thread would raise it
    // (every block below it ran to its end)
    std::exception_ptr failed;
    std::size_t lowest = SIZE_MAX;
    for (const auto &[b, e] : failures)
        if (b < lowest) {
            lowest = b;
            failed = e;
        }
    if (interrupted) {
        failures.clear();
        failed = nullptr;
        if (caller_without_gil && !own_release)
            // inside released(): the KeyboardInterrupt (or the handler's
            // error) is raised there, once the GIL is back
            throw Interrupted{signal_error[0], signal_error[1], signal_error[2]};
        if (caller_without_gil) // else the error is still set
            PyErr_Restore(signal_error[0], signal_error[1], signal_error[2]);
        throw nb::python_error();
    }
    if (failed) {
        failures.clear();
        if (caller_without_gil && !own_release)
            std::rethrow_exception(failed);
        rethrow(failed);
    }
}

} // namespace vorn
