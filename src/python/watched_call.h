#pragma once

// Long engine calls run on a worker thread without the interpreter lock while the calling
// thread watches them: every 50 ms it takes the lock, runs pending signal handlers and the
// caller's progress reporter, and on an exception from either asks the engine to stop,
// waits for it, and raises that exception. The engine's own rollback leaves the object as
// it was; a call that had already finished keeps its result and the exception is raised.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "call_control.h"
#include "convert.h"

namespace lumo {

// What progress= asked for: nothing, or a callable taking (done, total) (a tqdm bar for
// True, made by lumo._progress). Raises TypeError / ImportError for bad values.
class Progress {
public:
    Progress() = default;
    Progress(nb::handle arg, const char* desc);

    // With the interpreter lock: reports at most ten times a second, and once more
    // (done = total) when finished is set.
    void report(const tavrin::CallControl& control, bool finished);
    // Closes a bar, if any; never raises.
    void close() noexcept;

private:
    nb::object reporter_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

template <typename Fn>
auto watched_call(Progress& progress, tavrin::CallControl& control, Fn&& fn) {
    using Result = std::invoke_result_t<Fn&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    std::optional<Stored> result;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;

    std::thread worker([&] {
        const tavrin::CallScope scope(&control);
        try {
            if constexpr (std::is_void_v<Result>) {
                fn();
                result.emplace(true);
            } else {
                result.emplace(fn());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        done_cv.notify_one();
    });
    const auto stop = [&] {
        control.cancel();
        nb::gil_scoped_release release;
        worker.join();
    };
    try {
        for (;;) {
            {
                nb::gil_scoped_release release;
                std::unique_lock<std::mutex> lock(mutex);
                if (done_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
                    break;
                }
            }
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
            progress.report(control, false);
        }
    } catch (...) {
        stop();
        progress.close();
        throw;
    }
    {
        nb::gil_scoped_release release;
        worker.join();
    }
    if (failure) {
        progress.close();
        std::rethrow_exception(failure);
    }
    try {
        progress.report(control, true);
    } catch (...) {
        progress.close();
        throw;
    }
    progress.close();
    if constexpr (std::is_void_v<Result>) {
        return;
    } else {
        return std::move(*result);
    }
}

// watched_call without a progress reporter.
template <typename Fn>
auto watched_call(Fn&& fn) {
    Progress none;
    tavrin::CallControl control;
    return watched_call(none, control, std::forward<Fn>(fn));
}

}  // namespace lumo
