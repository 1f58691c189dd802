#pragma once

// How a long engine call reports its progress and is asked to stop, and the search
// settings it runs with. The caller makes a
// CallControl, installs it on the thread that runs the call (CallScope), and reads or
// cancels it from any thread; the engine's loops poll it at chunk boundaries. The
// installing thread may also bring a CallService, which its own polls run between steps,
// so that a caller can watch a call without a second thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace tavrin {

// Search settings of one call that override the index's own for that call only, so that
// threads sharing an index can search at different settings; 0 keeps the index's own.
// The bindings check them against the index before the call.
struct SearchSettings {
    std::uint64_t ef_search = 0;  // graph candidates
    std::uint64_t nprobe = 0;     // IVF lists scanned
    std::uint64_t k_factor = 0;   // re-ranked candidates per result
    std::uint64_t pq_distance = 0;  // IVF PQ scoring: PQDistance + 1
};

// Thrown from inside an engine call whose CallControl was cancelled. Every mutation that
// throws it leaves its object as it was, exactly as for any other failure.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "call cancelled"; }
};

// Work done out of a total (units are the call's own: rows, k-means row passes) and a
// stop request; every member is safe to use from any thread.
class CallControl {
public:
    // The first total set wins: an outer call that knows its whole size sets it before
    // the inner steps would set theirs.
    void set_total(std::uint64_t total) {
        std::uint64_t unset = 0;
        total_.compare_exchange_strong(unset, total, std::memory_order_relaxed);
    }
    void advance(std::uint64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
    std::uint64_t done() const { return done_.load(std::memory_order_relaxed); }
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

    // Set before the call starts; read by the call's threads.
    void set_settings(const SearchSettings& settings) { settings_ = settings; }
    const SearchSettings& settings() const { return settings_; }

    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

    // For tests that stop a call at an exact point: the call is cancelled at its
    // polls-th check (from 1) for a stop request; 0 disarms. polls_left() is what
    // remains of the count.
    void cancel_at_poll(std::uint64_t polls) { countdown_.store(polls, std::memory_order_relaxed); }
    std::uint64_t polls_left() const { return countdown_.load(std::memory_order_relaxed); }

    // One check for a stop request, as the engine's loops make it: true when cancelled.
    bool poll() {
        if (cancelled()) return true;
        std::uint64_t left = countdown_.load(std::memory_order_relaxed);
        while (left != 0) {
            if (countdown_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
                if (left != 1) return false;
                cancel();
                return true;
            }
        }
        return false;
    }

private:
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> countdown_{0};
    std::atomic<bool> cancelled_{false};
    SearchSettings settings_;
};

// What the thread that started a call does for its caller while the call runs (the
// bindings check for signals and report progress): serve() runs on that thread only, from
// its polls and while it waits for the call's other workers, at most once per interval.
// serve() never throws; it cancels the control to stop the call.
class CallService {
public:
    static constexpr std::chrono::milliseconds kInterval{50};
    virtual void serve(CallControl& control) noexcept = 0;

protected:
    ~CallService() = default;
};

namespace detail {

// The control of the call running on this thread, or null outside a controlled call.
CallControl* current_control();

// Runs this thread's service when one is installed and its interval has passed.
void serve_if_due(CallControl& control);

// Throws Cancelled when this thread's call has been cancelled; cheap enough for every
// row of a loop.
inline void poll_cancel() {
    CallControl* control = current_control();
    if (control == nullptr) return;
    serve_if_due(*control);
    if (control->poll()) throw Cancelled();
}

// Waits on cv under lock until finished() holds; a thread with a service serves it
// meanwhile, so that a caller waiting for workers still sees signals and reports.
void wait_serving(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const std::function<bool()>& finished);

inline void advance_progress(std::uint64_t units) {
    if (CallControl* control = current_control()) control->advance(units);
}

inline void set_progress_total(std::uint64_t total) {
    if (CallControl* control = current_control()) control->set_total(total);
}

// The running call's setting chosen by field, or fallback (the index's own) when the call
// sets none.
template <typename T>
T call_setting(std::uint64_t SearchSettings::*field, T fallback) {
    const CallControl* control = current_control();
    if (control == nullptr) return fallback;
    const std::uint64_t value = control->settings().*field;
    return value != 0 ? static_cast<T>(value) : fallback;
}

// Appends count values to v; a large block goes in pieces into room reserved for all of
// it, and a cancelled call stops between pieces (Cancelled), leaving the caller to take
// back what went in.
template <typename T, typename A>
void append_polled(std::vector<T, A>& v, const T* from, std::size_t count) {
    constexpr std::size_t kPiece = (std::size_t{1} << 22) / sizeof(T);  // 4 MiB
    if (count <= kPiece) {
        v.insert(v.end(), from, from + count);
        return;
    }
    v.reserve(v.size() + count);
    for (std::size_t done = 0; done < count; done += kPiece) {
        poll_cancel();
        v.insert(v.end(), from + done, from + done + std::min(kPiece, count - done));
    }
}

}  // namespace detail

// Installs control as this thread's for the scope's lifetime (null: none), with an
// optional service that only this thread runs; worker threads of the engine's parallel
// loops inherit the installing thread's control but not its service.
class CallScope {
public:
    explicit CallScope(CallControl* control, CallService* service = nullptr);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallControl* previous_;
    CallService* previous_service_;
    std::chrono::steady_clock::time_point previous_due_;
    bool previous_serving_;
};

}  // namespace tavrin
