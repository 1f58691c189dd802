// The Flat body of the file: the shape, the row codec of coded and aligned images, the
// rows or the codes, the id map.
#include <memory>
#include <stdexcept>
#include <utility>

#include "checks.h"
#include "coded_rows.h"
#include "flat_index.h"
#include "format_io.h"

namespace tavrin {
namespace {

constexpr detail::CodedRows::Messages kCodes{
    "unknown FlatIndex codec", "FlatIndex codes without a range", "invalid FlatIndex code range",
    "FlatIndex code length mismatch", "FlatIndex vectors must be finite"};

}  // namespace

void FlatIndex::write(detail::Writer& out) const {
    // Float rows keep the layout they have always had; codes need the codec version.
    out.header(detail::IndexKind::Flat, coded() ? detail::Content::Codes : detail::Content::Plain,
               policy_.metric());
    out.pod<std::uint64_t>(dim_);
    out.pod<std::uint64_t>(ids_.slots());
    if (out.version() >= detail::kCodecFormatVersion) {
        coded_.write_codec(out);
        if (coded()) coded_.write_range(out);
        out.pad();
    }
    if (coded()) {
        coded_.write_codes(out);
    } else {
        out.vec(data_);
    }
    ids_.save(out);
}

std::unique_ptr<FlatIndex> FlatIndex::load_body(detail::Reader& in, Metric metric) {
    const auto dim = in.pod<std::uint64_t>();
    const auto n = in.pod<std::uint64_t>();
    std::uint64_t total;
    if (dim == 0 || !detail::checked_mul(dim, n, &total)) {
        throw std::runtime_error("corrupt file: invalid FlatIndex shape");
    }
    Codec codec = Codec::F32;
    if (in.version() >= detail::kCodecFormatVersion) {
        codec = detail::CodedRows::codec_of(in.pod<std::uint8_t>(), in.version(), kCodes);
    }
    auto index = std::make_unique<FlatIndex>(dim, 0, false, metric, codec);
    if (index->coded()) {
        index->coded_.read_range(in, n, kCodes);
        in.pad();
        std::uint64_t bytes;
        if (n > detail::IdMap::kMaxSlots ||
            !detail::checked_mul(n, index->coded_.codec().code_bytes(), &bytes)) {
            throw std::runtime_error("corrupt file: invalid FlatIndex shape");
        }
        index->coded_.read_codes(in, bytes, kCodes);
    } else {
        in.pad();
        index->data_ = in.vec<float, detail::FillAllocator<float>>(total);
        if (index->data_.size() != total) {
            throw std::runtime_error("corrupt file: FlatIndex data length mismatch");
        }
        // The norms wait for the first call that reads them: reading the rows once more
        // here would make a load cost about twice what reading the file does.
        index->norms_built_.reset();
    }
    index->ids_ = detail::IdMap::load_for_version(in, n);
    return index;
}

}  // namespace tavrin
