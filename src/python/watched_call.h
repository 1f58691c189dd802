#pragma once

// Long engine calls run on the calling thread without the interpreter lock. Every 50 ms
// the engine's polls on that thread take the lock back for a moment to run pending signal
// handlers and the caller's progress reporter; an exception from either stops the call
// (the engine rolls back) and is raised. A call either completes and returns, or raises
// and leaves everything as before: what arrives after the engine has committed (a signal,
// an exception from the final progress report) is not raised as the call's failure. A
// signal is then handled when the call has returned, as Python handles one that arrives
// between statements; an exception from the final report goes to sys.unraisablehook.

#include <chrono>
#include <exception>
#include <optional>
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

    // With the interpreter lock: reports at most ten times a second while the call runs
    // (done stays below total until the call has committed), and once more with
    // done = total when finished is set.
    void report(const tavrin::CallControl& control, bool finished);
    // Closes a bar, if any; never raises.
    void close() noexcept;
    bool active() const { return reporter_.is_valid() && !reporter_.is_none(); }
    // The final report of a call that took effect: never raises (see the file comment).
    void finish(const tavrin::CallControl& control) noexcept;

private:
    nb::object reporter_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The service the engine's polls run on the calling thread: signals and progress, with
// the interpreter lock. The first exception is kept and the call cancelled.
class Watcher final : public tavrin::CallService {
public:
    // With the interpreter lock.
    explicit Watcher(Progress& progress);
    void serve(tavrin::CallControl& control) noexcept override;
    // With the interpreter lock: raises what stopped the call, if anything did.
    void rethrow_failure();
    // With the interpreter lock, after the call took effect: a failure kept too late to
    // stop it is delivered as the file comment says, never raised.
    void settle_late() noexcept;
    bool failed() const { return failure_ != nullptr; }

private:
    Progress& progress_;
    // Neither signal handlers (they run on the main thread only) nor a reporter to serve:
    // the call never needs the interpreter lock.
    bool idle_;
    std::exception_ptr failure_;
};

template <typename Fn>
auto watched_call(Progress& progress, tavrin::CallControl& control, Fn&& fn) {
    using Result = std::invoke_result_t<Fn&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    std::optional<Stored> result;
    Watcher watcher(progress);
    try {
        nb::gil_scoped_release release;
        const tavrin::CallScope scope(&control, &watcher);
        try {
            if constexpr (std::is_void_v<Result>) {
                fn();
                result.emplace(true);
            } else {
                result.emplace(fn());
            }
        } catch (...) {
            // What stopped the call is raised below, in place of the engine's Cancelled.
            if (!watcher.failed()) throw;
        }
    } catch (...) {
        progress.close();
        throw;
    }
    if (!result) {
        progress.close();
        watcher.rethrow_failure();
    }
    // The engine committed: nothing raised from here on undoes it.
    watcher.settle_late();
    progress.finish(control);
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
