#include "parallel.h"

namespace tavrin {
namespace {
std::atomic<std::uint64_t> g_num_threads{0};
}  // namespace

void set_num_threads(std::uint64_t n) { g_num_threads.store(n, std::memory_order_relaxed); }

std::uint64_t num_threads() {
    std::uint64_t n = g_num_threads.load(std::memory_order_relaxed);
    if (n != 0) return n;
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

}  // namespace tavrin
