#include "parallel.h"

#include <deque>

#include <pthread.h>

namespace tavrin {
namespace {
std::atomic<std::uint64_t> g_num_threads{0};

// Workers kept between parallel loops, parked while no task waits. Never destroyed, so
// that leaving the process does not wait for them.
struct Kept {
    static constexpr std::size_t kMaxThreads = 64;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
    std::size_t threads = 0;
};

Kept* g_kept = nullptr;
std::once_flag g_kept_once;

Kept& kept() {
    std::call_once(g_kept_once, [] {
        g_kept = new Kept;
        // A child of fork has none of the parent's threads: it starts a set of its own
        // (the parent's, whose lock may be held, is left alone).
        pthread_atfork(nullptr, nullptr, [] { g_kept = new Kept; });
    });
    return *g_kept;
}

void kept_loop(Kept* k) {
    std::unique_lock<std::mutex> lock(k->mutex);
    for (;;) {
        k->wake.wait(lock, [&] { return !k->tasks.empty(); });
        std::function<void()> task = std::move(k->tasks.front());
        k->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        ++k->idle;
    }
}

}  // namespace

void set_num_threads(std::uint64_t n) { g_num_threads.store(n, std::memory_order_relaxed); }

std::uint64_t num_threads() {
    std::uint64_t n = g_num_threads.load(std::memory_order_relaxed);
    if (n != 0) return n;
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

namespace detail {

void run_on_worker(std::function<void()> task) {
    Kept& k = kept();
    std::unique_lock<std::mutex> lock(k.mutex);
    if (k.idle > 0) {
        k.tasks.push_back(std::move(task));
        --k.idle;
        k.wake.notify_one();
        return;
    }
    if (k.threads < Kept::kMaxThreads) {
        k.tasks.push_back(std::move(task));
        try {
            std::thread(kept_loop, &k).detach();
        } catch (...) {
            k.tasks.pop_back();
            throw;
        }
        ++k.threads;
        return;
    }
    lock.unlock();
    std::thread(std::move(task)).detach();
}

}  // namespace detail
}  // namespace tavrin
