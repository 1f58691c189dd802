/*
 * Keeps the running call's control, service, next due time and serving flag per thread. Polls and
 * waits read them to decide when the service runs. CallScope replaces all four and later restores
 * them, so scopes must end in reverse order on their own thread.
 */
#include "call_control.h"

namespace tavrin {
namespace {
thread_local CallControl* t_control = nullptr;
thread_local CallService* t_service = nullptr;
thread_local std::chrono::steady_clock::time_point t_due;
thread_local bool t_serving = false;

void serve_now(CallControl& control) {
    // A service that runs code which polls this control must not serve itself again; a
    // call it starts installs its own scope.
    t_serving = true;
    t_service->serve(control);
    t_serving = false;
    // Counted from the end of serve(), so a slow service still leaves a full interval between
    // runs.
    t_due = std::chrono::steady_clock::now() + CallService::kInterval;
}
}  // namespace

namespace detail {
CallControl* current_control() { return t_control; }

void serve_if_due(CallControl& control) {
    if (t_service == nullptr || t_serving) return;
    if (std::chrono::steady_clock::now() < t_due) return;
    serve_now(control);
}

void wait_serving(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& finished) {
    if (t_service == nullptr || t_serving || t_control == nullptr) {
        cv.wait(lock, finished);
        return;
    }
    while (!cv.wait_until(lock, t_due, finished)) {
        // Released so that workers needing this mutex can finish while serve() runs.
        lock.unlock();
        serve_now(*t_control);
        lock.lock();
    }
}
}  // namespace detail

CallScope::CallScope(CallControl* control, CallService* service)
    : previous_(t_control),
      previous_service_(t_service),
      previous_due_(t_due),
      previous_serving_(t_serving) {
    t_control = control;
    t_service = service;
    t_serving = false;
    if (service != nullptr) t_due = std::chrono::steady_clock::now() + CallService::kInterval;
}

CallScope::~CallScope() {
    t_control = previous_;
    t_service = previous_service_;
    // If the inner call outlasted this time, the outer service is due at its next poll.
    t_due = previous_due_;
    t_serving = previous_serving_;
}

}  // namespace tavrin
