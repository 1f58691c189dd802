// Where big arrays get their memory: huge-page blocks, loader fills without zeroing,
// blocks of a read-only file mapping used in place, and geometric growth for adds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::detail {

// What a loader tells BigArrayAllocator on this thread: fill_in_place while it sizes a
// block it is about to fill (resize() then leaves the elements unset instead of zeroing
// them), adopt while it hands a vector a block of a file mapping (the next allocation
// of exactly adopt_bytes returns it).
struct InPlaceFill {
    static inline thread_local bool fill_in_place = false;
    static inline thread_local const void* adopt = nullptr;
    static inline thread_local std::size_t adopt_bytes = 0;
};

// Element construction for both allocators: a default-constructed element is left
// unset while a loader fills the block (see InPlaceFill), as it overwrites every one.
template <typename U, typename... Args>
void construct_for_fill(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
        if (InPlaceFill::fill_in_place) {
            ::new (static_cast<void*>(p)) U;
            return;
        }
    }
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
}

// Whether p lies in a live read-only mapping of an index file: such memory belongs to
// the mapping, and freeing a vector that uses it frees nothing.
bool in_file_mapping(const void* p) noexcept;

// Allocator for the big arrays of an index: blocks of 2 MiB and more are aligned to
// 2 MiB and offered to the kernel for huge pages, since a search touches rows all over
// the array and would otherwise miss the TLB on almost every one. A loader may also
// fill a block without zeroing it first, or use a file mapping's block in place (see
// InPlaceFill).
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        construct_for_fill(p, std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const {
        return true;
    }
};

template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;
template <typename T>
struct FillAllocator;
template <typename T>
using FillVector = std::vector<T, FillAllocator<T>>;

// Grows capacity geometrically, so one-row adds stay amortised O(1) per row.
template <typename T, typename A>
void make_room(std::vector<T, A>& v, std::uint64_t need) {
    if (need > v.max_size()) throw std::length_error("vector::reserve");
    if (need > v.capacity()) v.reserve(std::max<std::uint64_t>(need, 2 * v.capacity()));
}

// The standard allocator, but a loader may fill a block without zeroing it first or
// hand it a file mapping's block (see InPlaceFill): for arrays that may be small or many
// (a list per cluster) or whose allocations must stay plain operator new ones.
template <typename T>
struct FillAllocator : std::allocator<T> {
    using value_type = T;
    FillAllocator() = default;
    template <typename U>
    FillAllocator(const FillAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (InPlaceFill::adopt != nullptr && n * sizeof(T) == InPlaceFill::adopt_bytes) {
            T* p = static_cast<T*>(const_cast<void*>(InPlaceFill::adopt));
            InPlaceFill::adopt = nullptr;
            return p;
        }
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!in_file_mapping(p)) std::allocator<T>::deallocate(p, n);
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        construct_for_fill(p, std::forward<Args>(args)...);
    }
};

// A whole file mapped shared and read-only, so that processes mapping one file share
// its pages. While one exists, vectors may use its blocks in place.
class FileMapping {
public:
    // Throws std::runtime_error "cannot open <path> for reading" as a stream open would.
    explicit FileMapping(const std::filesystem::path& path);
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    std::span<const char> bytes() const { return {data_, size_}; }

    // Throws std::runtime_error "<path> changed on disk since it was mapped ..." when the
    // mapped file's size or modification time differs from what they were at mapping:
    // it was written in place or truncated, and reading the mapping may end the process.
    // One fstat of the file kept open; a file replaced by rename or deleted is no change.
    void check_unchanged() const;

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;  // an empty file has nothing to map
    int fd_ = -1;          // the mapped file, for check_unchanged
    std::int64_t mtime_ns_ = 0;
    std::string path_;
};

}  // namespace tavrin::detail
