// The huge-page allocator's blocks: which sizes get huge pages and how they are freed.
#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace tavrin {
namespace detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

template <typename T>
T* HugePageAllocator<T>::allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refusal only costs speed
    return static_cast<T*>(p);
}

template <typename T>
void HugePageAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePage) {
        std::allocator<T>().deallocate(p, n);
    } else {
        std::free(p);
    }
}

template struct HugePageAllocator<float>;
template struct HugePageAllocator<std::uint32_t>;
template struct HugePageAllocator<std::uint8_t>;

}  // namespace detail
}  // namespace tavrin
