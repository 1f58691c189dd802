// The file's primitives: fixed-width fields, count-prefixed blocks, the pads of an
// aligned image, and the Reader and Writer that carry one image's context (its
// version, its alignment, the mapping blocks may be used from in place).
#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "big_array.h"
#include "call_control.h"
#include "distance.h"

namespace tavrin {

class Index;

namespace detail {

inline constexpr char kMagic[4] = {'L', 'U', 'M', 'O'};
// The versions by what they brought; which kinds each holds is the version table's
// (serialize.cpp).
inline constexpr std::uint32_t kFormatVersion = 2;        // the id map after each body
inline constexpr std::uint32_t kMetricFormatVersion = 3;  // the metric byte
inline constexpr std::uint32_t kCodecFormatVersion = 4;   // coded rows: codec, range, codes
inline constexpr std::uint32_t kAlignedFormatVersion = 5;  // large blocks padded to kBlockAlign
inline constexpr std::uint32_t kDirectCodesFormatVersion = 6;  // IVF codes of the rows
inline constexpr std::uint32_t kNewestFormatVersion = kDirectCodesFormatVersion;
inline constexpr std::uint64_t kBlockAlign = 64;

enum class IndexKind : std::uint8_t { Flat = 1, IVF = 2, Refine = 3, HNSW = 4 };
// What a body holds beyond its kind's first layout; the version table picks a version
// that can hold it.
// DirectCodes: IVF PQ codes of the rows themselves, held only by versions with pads.
enum class Content : std::uint8_t { Plain, Codes, DirectCodes };

// Little-endian fixed-width fields and count-prefixed blocks, in the machine layout,
// straight to a stream (a Writer counts them too).
template <typename T>
void write_pod(std::ostream& out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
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
}

// Bytes between the read position and the end of in, when its buffer can tell (files,
// images in memory); -1 when it cannot. The position is left where it was.
std::int64_t bytes_left(std::istream& in);

class Reader;
class Writer;

// What the index-file unit lends the bodies it reads and writes, so that a body never
// names the kinds: the version table (which version an image is written in) and the
// loader registry (a body by its kind byte, as a wrapper's nested base needs).
struct ImageFormat {
    std::uint32_t (*version_for)(IndexKind kind, Content content, Metric metric, bool aligned);
    std::unique_ptr<Index> (*read_body)(Reader& in, IndexKind kind, Metric metric);
};

// One image being written: fields and blocks into out, counted so that the pads of an
// aligned image depend on the image alone and not on where the stream started.
class Writer {
public:
    // images may be null for a writer of blocks only (no header).
    Writer(std::ostream& out, bool aligned, const ImageFormat* images = nullptr)
        : out_(out), aligned_(aligned), images_(images) {}

    bool aligned() const { return aligned_; }
    // The image's format version, known once header() has run.
    std::uint32_t version() const { return version_; }
    std::uint64_t written() const { return written_; }
    // The stream itself; bytes written past the Writer are not counted, which
    // write_index() reports.
    std::ostream& stream() { return out_; }

    template <typename T>
    void pod(T value) {
        write_pod(out_, value);
        written_ += sizeof(T);
    }
    void bytes(const char* data, std::size_t n) {
        out_.write(data, static_cast<std::streamsize>(n));
        written_ += n;
    }
    template <typename T, typename A>
    void vec(const std::vector<T, A>& v) {
        write_vec(out_, v);
        written_ += sizeof(std::uint64_t) + v.size() * sizeof(T);
    }
    // In an aligned image, the pad before a block: a u8 length below kBlockAlign and that
    // many zero bytes, so that the elements after the block's u64 count start on a
    // multiple of kBlockAlign. Nothing in any other image.
    void pad();
    // Magic, version, kind and (when the version has one) metric. The version is the
    // table's for this kind, content and metric; an image nested in another must get
    // the same one (std::logic_error otherwise).
    void header(IndexKind kind, Content content, Metric metric);

private:
    std::ostream& out_;
    bool aligned_;
    const ImageFormat* images_;
    std::uint32_t version_ = 0;
    std::uint64_t written_ = 0;
};

// A mapped image a load reads from: blocks whose place suits their type are used in place.
struct MappedImage {
    const char* begin;
    std::size_t size;
    const std::streambuf* buf;  // the stream buffer over exactly that image
};

// What Reader::vec() calls as elements arrive: nothing.
struct NoVisit {
    template <typename T>
    void operator()(const T*, std::uint64_t, std::uint64_t) const {}
};
inline constexpr std::uint64_t kVisitChunkBytes = std::uint64_t{1} << 18;  // 256 KiB

// One image being read. Damage is std::runtime_error: "truncated file" for a read past
// the end, "corrupt file: ..." otherwise.
class Reader {
public:
    // images may be null for a reader of blocks only; mapped, when given, is the image
    // in reads.
    explicit Reader(std::istream& in, const ImageFormat* images = nullptr,
                    const MappedImage* mapped = nullptr)
        : in_(in), images_(images), mapped_(mapped) {}

    std::istream& stream() { return in_; }
    // The image's format version, as read_magic_and_version() found it.
    std::uint32_t version() const { return version_; }
    // Bytes of blocks used in place from the mapping so far.
    std::uint64_t used_in_place() const { return used_; }

    template <typename T>
    T pod() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        if (!in_.read(reinterpret_cast<char*>(&value), sizeof(T))) {
            throw std::runtime_error("truncated file");
        }
        return value;
    }

    // Reads one block of at most max_count elements. Memory grows only as bytes
    // actually arrive, so a count that lies about the file's length costs no more
    // than the file could fill before "truncated file" is raised; a stream that shows
    // the whole block is there gets it in one allocation. A cancelled call stops
    // between chunks (Cancelled). visit(data, from, to) is called as elements [from, to)
    // arrive, data pointing at the block's first element (valid during the call only), in
    // chunks small enough to be checked while they are still in cache.
    template <typename T, typename A = std::allocator<T>, typename Visit = NoVisit>
    std::vector<T, A> vec(std::uint64_t max_count, Visit&& visit = Visit{});

    // The pad Writer::pad() wrote, when the version has pads; a length of kBlockAlign
    // or more or a byte other than zero is "corrupt file: invalid block padding".
    void pad();

    // Magic and version; "not a lumo index file" / "unsupported format version". The
    // first image's version becomes version().
    std::uint32_t magic_and_version();
    // The metric that follows the kind byte: L2 before version 3, else the stored code;
    // an unknown code is "corrupt file: unknown metric".
    Metric metric();
    // The body of a kind under version(), through the index-file unit's registry.
    std::unique_ptr<Index> body(IndexKind kind, Metric metric);

private:
    // The mapped image's next `bytes` bytes when they are all there and start on a
    // multiple of align; the stream then moves past them. Null otherwise, nothing read.
    const char* take_mapped(std::uint64_t bytes, std::size_t align);

    std::istream& in_;
    const ImageFormat* images_;
    const MappedImage* mapped_;
    std::uint32_t version_ = 0;
    std::uint64_t used_ = 0;
};

template <typename T, typename A, typename Visit>
std::vector<T, A> Reader::vec(std::uint64_t max_count, Visit&& visit) {
    const auto count = pod<std::uint64_t>();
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
        if (mapped_ != nullptr && count != 0) {
            poll_cancel();
            if (const char* at = take_mapped(count * sizeof(T), alignof(T))) {
                FillScope scope;
                InPlaceFill::adopt = at;
                InPlaceFill::adopt_bytes = count * sizeof(T);
                v.resize(count);
                used_ += count * sizeof(T);
                visit(static_cast<const T*>(v.data()), std::uint64_t{0}, count);
                return v;
            }
        }
    }
    constexpr bool kVisits = !std::is_same_v<std::decay_t<Visit>, NoVisit>;
    constexpr std::uint64_t kChunk = (kVisits ? kVisitChunkBytes : kBlockChunkBytes) / sizeof(T);
    if (count > kChunk) {
        const std::int64_t left = bytes_left(in_);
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
        if (!in_.read(reinterpret_cast<char*>(v.data() + done),
                      static_cast<std::streamsize>(step * sizeof(T)))) {
            throw std::runtime_error("truncated file");
        }
        visit(static_cast<const T*>(v.data()), done, done + step);
        done += step;
    }
    return v;
}

}  // namespace detail
}  // namespace tavrin
