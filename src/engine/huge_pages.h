// How the graph's big arrays get their memory: blocks of 2 MiB and more aligned for huge
// pages, and the geometric growth that keeps one-row adds amortised O(1).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tavrin {
namespace detail {

// Allocator for the graph's big arrays: blocks of 2 MiB and more are aligned to 2 MiB
// and offered to the kernel for huge pages, since a search touches rows all over the
// array and would otherwise miss the TLB on almost every one.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;
    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const {
        return true;
    }
};

template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// Grows capacity geometrically, so one-row adds stay amortised O(1) per row.
template <typename T, typename A>
void make_room(std::vector<T, A>& v, std::uint64_t need) {
    if (need > v.max_size()) throw std::length_error("vector::reserve");
    if (need > v.capacity()) v.reserve(std::max<std::uint64_t>(need, 2 * v.capacity()));
}

}  // namespace detail
}  // namespace tavrin
