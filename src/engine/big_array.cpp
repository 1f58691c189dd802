/*
 * Hands out memory for large vectors and maps files read-only, with a process-wide list of mapped
 * ranges joining the two. A FileMapping enters its range when constructed and removes it when
 * destroyed. Deallocation looks a pointer up in that list to tell a borrowed block from a heap
 * block. A vector using a mapped block must therefore release it before the mapping goes away, or
 * the pointer would reach the heap's free.
 */
#include "big_array.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tavrin::detail {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The live mappings as (begin, end); freeing checks them only while any exist.
std::mutex mappings_mutex;
std::vector<std::pair<const char*, const char*>> mappings;
std::atomic<std::size_t> mapping_count{0};

}  // namespace

bool in_file_mapping(const void* p) noexcept {
    // Without mappings, a free costs one atomic load and no lock. The acquire pairs with the
    // release increment made after a range is added.
    if (mapping_count.load(std::memory_order_acquire) == 0) return false;
    const auto* c = static_cast<const char*>(p);
    std::lock_guard<std::mutex> lock(mappings_mutex);
    return std::any_of(mappings.begin(), mappings.end(),
                       [c](const auto& m) { return c >= m.first && c < m.second; });
}

template <typename T>
T* HugePageAllocator<T>::allocate(std::size_t n) {
    // Rejects counts whose byte size would wrap around to a small block.
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    // The offer is taken once: clearing adopt sends the next allocation back to the heap.
    // Comparing sizes keeps an allocation of another size from taking the block.
    if (InPlaceFill::adopt != nullptr && bytes == InPlaceFill::adopt_bytes) {
        // The loader checked the block's size and alignment and never writes to it.
        T* p = static_cast<T*>(const_cast<void*>(InPlaceFill::adopt));
        InPlaceFill::adopt = nullptr;
        return p;
    }
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    // aligned_alloc is given a multiple of the alignment, so 3 MiB becomes 4 MiB. This also lets
    // the hint cover whole huge pages.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refusal only costs speed
    return static_cast<T*>(p);
}

template <typename T>
void HugePageAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    if (in_file_mapping(p)) return;
    // Must mirror the threshold in allocate, since each branch has to release with the partner of
    // the call that obtained the block.
    if (n * sizeof(T) < kHugePage) {
        std::allocator<T>().deallocate(p, n);
    } else {
        std::free(p);
    }
}

// The member bodies are visible only here, so an element type needs its own line to link.
template struct HugePageAllocator<float>;
template struct HugePageAllocator<std::uint32_t>;
template struct HugePageAllocator<std::uint8_t>;

FileMapping::FileMapping(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + " for reading");
    struct stat st;
    // Opening a directory read-only succeeds, so the file type is checked as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot open " + path.string() + " for reading");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    mtime_ns_ = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    path_ = path.string();
    // mmap refuses a zero length. An empty file keeps data_ null and fd_ at -1, and bytes() is an
    // empty span.
    if (size_ != 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            throw std::runtime_error("cannot map " + path.string() + " for reading");
        }
        data_ = static_cast<const char*>(p);
        mapped_ = true;
    }
    // The mapping keeps the file's pages; the name may be replaced or removed meanwhile.
    // The file stays open only so that a change in place can be told (check_unchanged).
    if (mapped_) {
        fd_ = fd;
    } else {
        ::close(fd);
    }
    if (mapped_) {
        std::lock_guard<std::mutex> lock(mappings_mutex);
        mappings.emplace_back(data_, data_ + size_);
        mapping_count.fetch_add(1, std::memory_order_release);
    }
}

void FileMapping::check_unchanged() const {
    if (fd_ < 0) return;
    struct stat st;
    // A failed fstat counts as unchanged; only a proven difference throws.
    if (::fstat(fd_, &st) != 0) return;
    const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    if (static_cast<std::uint64_t>(st.st_size) != size_ || mtime != mtime_ns_) {
        throw std::runtime_error(path_ +
                                 " changed on disk since it was mapped (written in place or "
                                 "truncated); load it again");
    }
}

FileMapping::~FileMapping() {
    if (!mapped_) return;
    ::close(fd_);
    {
        // The range leaves the list before munmap. Afterwards the kernel may reuse those addresses
        // for a heap block, which a stale entry would keep from being freed.
        std::lock_guard<std::mutex> lock(mappings_mutex);
        const auto it = std::find(mappings.begin(), mappings.end(),
                                  std::make_pair(data_, data_ + size_));
        if (it != mappings.end()) mappings.erase(it);
        mapping_count.fetch_sub(1, std::memory_order_release);
    }
    ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace tavrin::detail
