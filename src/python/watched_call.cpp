#include "watched_call.h"

#include <algorithm>

namespace lumo {

Progress::Progress(nb::handle arg, const char* desc) {
    if (arg.is_none()) return;
    reporter_ = nb::module_::import_("lumo._progress").attr("reporter")(arg, desc);
}

void Progress::report(const tavrin::CallControl& control, bool finished) {
    if (!active()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!finished && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const std::uint64_t total = control.total();
    // done = total is the promise that the call took effect: only the final report makes it.
    const std::uint64_t running_cap = total == 0 ? 0 : total - 1;
    const std::uint64_t done = finished ? total : std::min(control.done(), running_cap);
    reporter_(done, total);
}

void Progress::close() noexcept {
    if (!active() || !nb::hasattr(reporter_, "close")) return;
    try {
        reporter_.attr("close")();
    } catch (...) {
        // A bar that cannot close leaves nothing to undo.
    }
}

namespace {

// A failure that arrives after the call took effect: a signal is handled once the call
// has returned; anything else cannot be raised without misreporting the call.
void deliver_late(nb::python_error& error, const char* context) noexcept {
    if (error.matches(PyExc_KeyboardInterrupt)) {
        PyErr_SetInterrupt();
    } else {
        error.discard_as_unraisable(context);
    }
}

}  // namespace

void Progress::finish(const tavrin::CallControl& control) noexcept {
    try {
        report(control, true);
    } catch (nb::python_error& error) {
        deliver_late(error, "the final progress report of a call that completed");
    } catch (...) {
        // Nothing of the call depends on its report.
    }
    close();
}

Watcher::Watcher(Progress& progress) : progress_(progress) {
    const auto main = nb::module_::import_("threading").attr("main_thread")().attr("ident");
    idle_ = !progress.active() && nb::cast<unsigned long>(main) != PyThread_get_thread_ident();
}

void Watcher::serve(tavrin::CallControl& control) noexcept {
    if (idle_ || failure_) return;
    nb::gil_scoped_acquire acquire;
    try {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        progress_.report(control, false);
    } catch (...) {
        failure_ = std::current_exception();
        control.cancel();
    }
}

void Watcher::settle_late() noexcept {
    if (!failure_) return;
    try {
        std::rethrow_exception(std::exchange(failure_, nullptr));
    } catch (nb::python_error& error) {
        deliver_late(error, "a call that completed");
    } catch (...) {
    }
}

void Watcher::rethrow_failure() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace lumo
