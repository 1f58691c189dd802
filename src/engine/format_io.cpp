/*
 * Turns the header, the block pads and the metric byte into bytes and back, and lets a block be
 * used straight from a mapping. Writer and Reader mirror each other: header() fixes the version
 * that magic_and_version() later reads, and that version decides whether metric() and
 * Reader::pad() consume anything. A header therefore has to be handled before the fields and
 * blocks that follow it. Choosing a version and reading a body go through the ImageFormat table.
 */
#include "format_io.h"

#include <cstring>

#include "index.h"

namespace tavrin::detail {

std::int64_t bytes_left(std::istream& in) {
    std::streambuf* buf = in.rdbuf();
    if (buf == nullptr) return -1;
    const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1)) return -1;
    const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
    // A failed seek back would let later reads start at the wrong place, so the stream is marked
    // failed and the call throws rather than returning -1.
    if (buf->pubseekpos(here, std::ios::in) != here) {
        in.setstate(std::ios::failbit);
        throw std::runtime_error("truncated file");
    }
    if (end == std::streampos(-1) || end < here) return -1;
    return static_cast<std::int64_t>(end - here);
}

void Writer::pad() {
    if (!aligned_) return;
    // The pad's length byte and the block's count come before the elements.
    const std::uint64_t at = written_ + 1 + sizeof(std::uint64_t);
    // With 10 bytes written, at is 19 and the pad 45, so the elements start at 10 + 1 + 45 + 8 =
    // 64. The outer remainder turns a pad of 64 into 0 when at is already a multiple.
    const auto length = static_cast<std::uint8_t>((kBlockAlign - at % kBlockAlign) % kBlockAlign);
    pod<std::uint8_t>(length);
    static constexpr char kZeros[kBlockAlign] = {};
    bytes(kZeros, length);
}

void Writer::header(IndexKind kind, Content content, Metric metric) {
    if (images_ == nullptr) throw std::logic_error("Writer::header: a writer of blocks only");
    const std::uint32_t version = images_->version_for(kind, content, metric, aligned_);
    // Zero means no header has been written yet; a mismatch throws before any byte of the nested
    // header goes out.
    if (version_ != 0 && version != version_) {
        throw std::logic_error("Writer::header: a nested image of another format version");
    }
    // Content only a version with pads holds makes the whole image aligned.
    if (version >= kAlignedFormatVersion && !aligned_) {
        // Pads can be turned on only at the very start, as blocks already written would lack the
        // pad a reader of this version expects.
        if (written_ != 0) throw std::logic_error("Writer::header: pads after the first byte");
        aligned_ = true;
    }
    version_ = version;
    bytes(kMagic, sizeof(kMagic));
    pod<std::uint32_t>(version);
    pod<std::uint8_t>(static_cast<std::uint8_t>(kind));
    if (version >= kMetricFormatVersion) pod<std::uint8_t>(static_cast<std::uint8_t>(metric));
}

const char* Reader::take_mapped(std::uint64_t bytes, std::size_t align) {
    std::streambuf* buf = in_.rdbuf();
    if (mapped_ == nullptr || buf != mapped_->buf || !in_.good()) return nullptr;
    const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1)) return nullptr;
    const auto offset = static_cast<std::uint64_t>(std::streamoff(here));
    // Subtracting keeps a huge count from wrapping around: with size 100, offset 90 and bytes 20,
    // 20 > 10 returns null.
    if (offset > mapped_->size || bytes > mapped_->size - offset) return nullptr;
    const char* at = mapped_->begin + offset;
    // Every null return comes before the stream moves, so vec() can still read the same block by
    // copying.
    if (reinterpret_cast<std::uintptr_t>(at) % align != 0) return nullptr;
    buf->pubseekoff(static_cast<std::streamoff>(bytes), std::ios::cur, std::ios::in);
    return at;
}

void Reader::pad() {
    if (version_ < kAlignedFormatVersion) return;
    const auto length = pod<std::uint8_t>();
    if (length >= kBlockAlign) throw std::runtime_error("corrupt file: invalid block padding");
    char bytes[kBlockAlign];
    if (!in_.read(bytes, length)) throw std::runtime_error("truncated file");
    for (std::uint8_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) throw std::runtime_error("corrupt file: invalid block padding");
    }
}

std::uint32_t Reader::magic_and_version() {
    char magic[4];
    if (!in_.read(magic, sizeof(magic))) throw std::runtime_error("truncated file");
    if (std::memcmp(magic, kMagic, sizeof(magic)) != 0) {
        throw std::runtime_error("not a lumo index file");
    }
    const auto version = pod<std::uint32_t>();
    if (version < 1 || version > kNewestFormatVersion) {
        throw std::runtime_error("unsupported format version");
    }
    // A nested image's version is returned but does not replace the first one, which keeps
    // governing pads and the metric byte.
    if (version_ == 0) version_ = version;
    return version;
}

Metric Reader::metric() {
    if (version_ < kMetricFormatVersion) return Metric::L2;
    const auto code = pod<std::uint8_t>();
    if (code > static_cast<std::uint8_t>(Metric::Cosine)) {
        throw std::runtime_error("corrupt file: unknown metric");
    }
    return static_cast<Metric>(code);
}

std::unique_ptr<Index> Reader::body(IndexKind kind, Metric metric) {
    if (images_ == nullptr) throw std::logic_error("Reader::body: a reader of blocks only");
    return images_->read_body(*this, kind, metric);
}

}  // namespace tavrin::detail
