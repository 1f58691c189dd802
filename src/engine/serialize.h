#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "big_array.h"
#include "call_control.h"
#include "index.h"

namespace tavrin {

// How an image is laid out. aligned: format version 5, whose large blocks (rows, codes,
// links, list entries) start on a multiple of 64 bytes from the image's start, so that a
// mapped load can use them in place; otherwise the version the index's kind and
// content call for, byte for byte as before version 5 existed.
struct SaveOptions {
    bool aligned = false;
};

// Writes index to path atomically and durably: into a temporary file of its own beside
// the target, name + "." + host + "." + pid + "." + counter + ".tmp" (the name cut short
// when that would pass the name limit), flushed to disk, renamed over the target, then
// the directory flushed. A symbolic link is followed and its final target replaced; a
// replaced file keeps its permission bits. Concurrent saves to one path leave one of the
// complete files. On failure only this save's temporary file is removed and the target
// is left untouched; after success, temporaries of the same target whose writer (of
// this host) no longer exists are removed. An empty path is std::invalid_argument.
void save_index(const Index& index, const std::filesystem::path& path,
                const SaveOptions& options = {});
// Reads exactly one index image from in and leaves the stream right after it.
// Damage raises std::runtime_error ("truncated file", "corrupt file: ..."), a block
// count no vector could hold included; constructor checks stay std::invalid_argument
// and std::length_error.
std::unique_ptr<Index> load_index(std::istream& in);
// As above, and the file must hold nothing else; argument and size errors of the
// rebuilt index become std::runtime_error "corrupt file: " + message. A directory is
// refused by name, an empty path is std::invalid_argument.
std::unique_ptr<Index> load_index(const std::filesystem::path& path);
// load_index(path) with the same checks and messages, over a shared read-only mapping
// of the file: the big arrays whose place in the file suits their type (the alignment
// of T) are used in place, so processes serving one file share its pages; the rest is
// read as usual. The index holds the mapping for its lifetime and refuses every change
// (std::logic_error "index is read-only: loaded with mmap=True"). The file's name may
// be replaced meanwhile (a later save renames over it) without harm to the index.
std::unique_ptr<Index> load_index_mapped(const std::filesystem::path& path);
// The image save_index() writes, built in memory.
std::string index_to_bytes(const Index& index, const SaveOptions& options = {});
// Writes the image to out; Index::save(out) is the same with default options. Pads are
// placed from the image's own start, wherever out stands.
void write_index(const Index& index, std::ostream& out, const SaveOptions& options);
// load_index(path) over an image in memory: the same checks and messages, and the
// image must hold nothing after the index.
std::unique_ptr<Index> index_from_bytes(std::span<const char> bytes);

namespace detail {

inline constexpr char kMagic[4] = {'L', 'U', 'M', 'O'};
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::uint32_t kMetricFormatVersion = 3;
// Graphs with compact codes: the codec, its range and whether float rows are kept.
inline constexpr std::uint32_t kCodecFormatVersion = 4;
// Every kind, written only on request: large blocks padded to kBlockAlign.
inline constexpr std::uint32_t kAlignedFormatVersion = 5;
// Version 5's layout, and IVF PQ codes of the rows themselves; always aligned.
inline constexpr std::uint32_t kDirectCodesFormatVersion = 6;
inline constexpr std::uint32_t kLatestFormatVersion = kDirectCodesFormatVersion;
inline constexpr std::uint64_t kBlockAlign = 64;

// The image the current thread is writing (see write_index): whether it is aligned and
// how many bytes of it are out, so that pads depend on the image alone and not on where
// the stream started.
struct ImageWrite {
    bool aligned = false;
    std::uint64_t written = 0;
};
inline thread_local ImageWrite* t_image_write = nullptr;

inline bool writing_aligned() { return t_image_write != nullptr && t_image_write->aligned; }

inline void count_written(std::uint64_t bytes) {
    if (t_image_write != nullptr) t_image_write->written += bytes;
}

enum class IndexKind : std::uint8_t { Flat = 1, IVF = 2, Refine = 3, HNSW = 4 };

// Little-endian fixed-width fields and count-prefixed blocks, in the machine layout.
template <typename T>
void write_pod(std::ostream& out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
    count_written(sizeof(T));
}

template <typename T>
T read_pod(std::istream& in) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    if (!in.read(reinterpret_cast<char*>(&value), sizeof(T))) {
        throw std::runtime_error("truncated file");
    }
    return value;
}

inline constexpr std::uint64_t kBlockChunkBytes = std::uint64_t{1} << 22;  // 4 MiB

// Written in chunks, between which a cancelled call stops (Cancelled).
template <typename T, typename A>
void write_vec(std::ostream& out, const std::vector<T, A>& v) {
    write_pod<std::uint64_t>(out, v.size());
    constexpr std::uint64_t kChunk = kBlockChunkBytes / sizeof(T);
    for (std::uint64_t done = 0; done < v.size();) {
        poll_cancel();
        const std::uint64_t step = std::min<std::uint64_t>(kChunk, v.size() - done);
        out.write(reinterpret_cast<const char*>(v.data() + done),
                  static_cast<std::streamsize>(step * sizeof(T)));
        done += step;
    }
    count_written(v.size() * sizeof(T));
}

// In an aligned image, the pad before a block: a u8 length below kBlockAlign and that
// many zero bytes, so that the elements after the block's u64 count start on a multiple
// of kBlockAlign. Nothing in any other image.
void write_pad(std::ostream& out);
// Reads the pad write_pad() wrote when version has pads; a length of kBlockAlign or more
// or a byte other than zero is "corrupt file: invalid block padding".
void read_pad(std::istream& in, std::uint32_t version);

// Bytes between the read position and the end of in, when its buffer can tell (files,
// images in memory); -1 when it cannot. The position is left where it was.
std::int64_t bytes_left(std::istream& in);

// The mapped image the current thread's load reads from (see load_index_mapped), and
// how many of its bytes went into vectors in place.
struct MappedRead {
    const char* begin;
    std::size_t size;
    const std::streambuf* buf;  // the stream buffer over exactly that image
    std::uint64_t used = 0;
};
inline thread_local MappedRead* t_mapped_read = nullptr;

// The mapped image's next `bytes` bytes when in reads a mapped image, they are all
// there and they start on a multiple of align; the stream then moves past them.
// Null otherwise, with nothing read.
const char* take_mapped(std::istream& in, std::uint64_t bytes, std::size_t align);

// What read_vec() calls as elements arrive: nothing.
struct NoVisit {
    template <typename T>
    void operator()(const T*, std::uint64_t, std::uint64_t) const {}
};
inline constexpr std::uint64_t kVisitChunkBytes = std::uint64_t{1} << 18;  // 256 KiB

// Reads one block of at most max_count elements. Memory grows only as bytes
// actually arrive, so a count that lies about the file's length costs no more
// than the file could fill before "truncated file" is raised; a stream that shows
// the whole block is there gets it in one allocation. A cancelled call stops
// between chunks (Cancelled). visit(data, from, to) is called as elements [from, to)
// arrive, data pointing at the block's first element (valid during the call only), in
// chunks small enough to be checked while they are still in cache.
template <typename T, typename A = std::allocator<T>, typename Visit = NoVisit>
std::vector<T, A> read_vec(std::istream& in, std::uint64_t max_count, Visit&& visit = Visit{}) {
    const auto count = read_pod<std::uint64_t>(in);
    if (count > max_count) {
        throw std::runtime_error("corrupt file: vector length exceeds expected size");
    }
    std::vector<T, A> v;
    if (count > v.max_size()) {
        throw std::runtime_error("corrupt file: vector length too large to allocate");
    }
    // Only these allocators can leave what the loader fills unzeroed, or adopt a block.
    constexpr bool kBig =
        std::is_same_v<A, HugePageAllocator<T>> || std::is_same_v<A, FillAllocator<T>>;
    struct FillScope {
        FillScope() { InPlaceFill::fill_in_place = kBig; }
        ~FillScope() {
            InPlaceFill::fill_in_place = false;
            InPlaceFill::adopt = nullptr;
        }
    };
    if constexpr (kBig) {
        if (t_mapped_read != nullptr && count != 0) {
            poll_cancel();
            if (const char* at = take_mapped(in, count * sizeof(T), alignof(T))) {
                FillScope scope;
                InPlaceFill::adopt = at;
                InPlaceFill::adopt_bytes = count * sizeof(T);
                v.resize(count);
                t_mapped_read->used += count * sizeof(T);
                visit(static_cast<const T*>(v.data()), std::uint64_t{0}, count);
                return v;
            }
        }
    }
    constexpr bool kVisits = !std::is_same_v<std::decay_t<Visit>, NoVisit>;
    constexpr std::uint64_t kChunk = (kVisits ? kVisitChunkBytes : kBlockChunkBytes) / sizeof(T);
    if (count > kChunk) {
        const std::int64_t left = bytes_left(in);
        if (left >= 0 && count <= static_cast<std::uint64_t>(left) / sizeof(T)) v.reserve(count);
    }
    std::uint64_t done = 0;
    while (done < count) {
        poll_cancel();
        const std::uint64_t step = std::min(kChunk, count - done);
        if (done == 0 && v.capacity() < step) v.reserve(step);
        {
            FillScope scope;
            v.resize(done + step);
        }
        if (!in.read(reinterpret_cast<char*>(v.data() + done),
                     static_cast<std::streamsize>(step * sizeof(T)))) {
            throw std::runtime_error("truncated file");
        }
        visit(static_cast<const T*>(v.data()), done, done + step);
        done += step;
    }
    return v;
}

// Kinds up to Refine with L2 write format version 2, byte for byte as before metrics;
// every other index writes version 3, whose header adds the metric after the kind.
// A kind whose content needs a later version passes it as at_least. An aligned image
// is version 5 whatever the kind; version 6 images are always aligned, so write_index
// starts them aligned (std::logic_error when an image of it is not).
void write_header(std::ostream& out, IndexKind kind, Metric metric, std::uint32_t at_least = 0);
// Reads magic and version; throws "not a lumo index file" / "unsupported format version".
std::uint32_t read_magic_and_version(std::istream& in);
// The metric that follows the kind byte: L2 for versions before 3, else the stored
// code; an unknown code is "corrupt file: unknown metric".
Metric read_metric(std::istream& in, std::uint32_t version);

// Whether every float of x[0, n) is finite (its exponent bits not all ones), and
// every half of halves[0, n) (little-endian binary16). Loads check whole blocks with
// these: they run at the speed of reading, where a test and branch per value does not.
bool all_finite(const float* x, std::uint64_t n);
bool all_finite_halves(const std::uint8_t* halves, std::uint64_t n);

// Product a * b, or false when it overflows 64 bits.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}

}  // namespace detail
}  // namespace tavrin
