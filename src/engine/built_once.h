// Derived data that a loaded object builds at its first use instead of at load time.
#pragma once

#include <atomic>
#include <mutex>

namespace tavrin::detail {

// Whether some derived data is built, and the lock its first user builds it under: one
// caller builds, callers arriving meanwhile wait and then use it, and a build that
// throws (a cancelled call) leaves it to the next caller. Copies carry the state only.
class BuiltOnce {
public:
    explicit BuiltOnce(bool built = true) : built_(built) {}
    BuiltOnce(const BuiltOnce& other) : built_(other.built()) {}
    BuiltOnce& operator=(const BuiltOnce& other) {
        built_.store(other.built(), std::memory_order_release);
        return *this;
    }

    bool built() const { return built_.load(std::memory_order_acquire); }
    // Marks the data stale; only while no other thread uses the object.
    void reset() { built_.store(false, std::memory_order_release); }

    template <typename Build>
    void ensure(Build&& build) const {
        if (built()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (built_.load(std::memory_order_relaxed)) return;  // another caller built it
        build();
        built_.store(true, std::memory_order_release);
    }

private:
    mutable std::atomic<bool> built_;
    mutable std::mutex mutex_;
};

}  // namespace tavrin::detail
