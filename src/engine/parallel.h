#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "call_control.h"

namespace tavrin {

// Sets the process-wide thread count for batch work; 0 means one per hardware thread.
void set_num_threads(std::uint64_t n);
// The thread count batch work will use: the setting, or the hardware count (at least 1) for 0.
std::uint64_t num_threads();

namespace detail {

// Runs task on another thread: a kept worker when one is idle, else a new thread, kept
// afterwards for later calls (up to a limit; past it the thread ends with its task). A
// kept worker's thread-locals (scan scratch) stay warm between calls, and a small batch
// pays no thread start. Throws what starting a thread throws, leaving task unrun.
void run_on_worker(std::function<void()> task);

// Calls fn(i) once for each i in [0, n), handing items out one at a time to
// min(num_threads(), n) threads, the caller among them. After a failure no new
// item starts; the first exception is rethrown once every worker has joined.
// fn must only write storage that belongs to item i. Workers run under the caller's
// CallControl, and a cancelled call starts no new item (Cancelled is thrown).
template <typename Fn>
void parallel_for(std::uint64_t n, Fn&& fn) {
    const std::uint64_t workers = std::min<std::uint64_t>(num_threads(), n);
    if (workers <= 1) {
        for (std::uint64_t i = 0; i < n; ++i) {
            poll_cancel();
            fn(i);
        }
        return;
    }
    CallControl* const control = current_control();

    std::atomic<std::uint64_t> next{0};
    std::exception_ptr first_error;
    std::mutex error_mutex;

    auto record = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::move(e);
    };
    // The caller takes items too, under its own scope and service; only started threads
    // install the control.
    auto worker = [&] {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (first_error) return;
            }
            const std::uint64_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                poll_cancel();
                fn(i);
            } catch (...) {
                record(std::current_exception());
                return;
            }
        }
    };
    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::uint64_t running = 0;
    auto started = [&] {
        {
            const CallScope scope(control);
            worker();
        }
        std::lock_guard<std::mutex> lock(done_mutex);
        --running;
        done_cv.notify_one();
    };

    try {
        for (std::uint64_t t = 0; t + 1 < workers; ++t) {
            {
                std::lock_guard<std::mutex> lock(done_mutex);
                ++running;
            }
            try {
                run_on_worker(started);
            } catch (...) {
                std::lock_guard<std::mutex> lock(done_mutex);
                --running;
                throw;
            }
        }
    } catch (...) {
        // A thread that cannot start stops the others from taking new items; the
        // failure leaves only after the started workers have finished.
        record(std::current_exception());
    }
    worker();
    {
        std::unique_lock<std::mutex> lock(done_mutex);
        wait_serving(lock, done_cv, [&] { return running == 0; });
    }
    if (first_error) std::rethrow_exception(first_error);
    // A stop asked for while the caller waited: nothing of this loop's work is kept.
    if (control != nullptr && control->cancelled()) throw Cancelled();
}

}  // namespace detail
}  // namespace tavrin
