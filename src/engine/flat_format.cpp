// The Flat body of the file: the shape, the row codec of coded and aligned images, the
// rows or the codes, the id map.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "checks.h"
#include "flat_index.h"
#include "format_io.h"

namespace tavrin {

void FlatIndex::write(detail::Writer& out) const {
    // Float rows keep the layout they have always had; codes need the codec version.
    out.header(detail::IndexKind::Flat, coded() ? detail::Content::Codes : detail::Content::Plain,
               policy_.metric());
    out.pod<std::uint64_t>(dim_);
    out.pod<std::uint64_t>(ids_.slots());
    if (out.version() >= detail::kCodecFormatVersion) {
        out.pod<std::uint8_t>(static_cast<std::uint8_t>(codec_.codec()));
        if (coded()) {
            out.vec(codec_.offset());
            out.vec(codec_.scale());
        }
        out.pad();
    }
    if (coded()) {
        out.vec(codes_);
    } else {
        out.vec(data_);
    }
    ids_.save(out);
}

std::unique_ptr<FlatIndex> FlatIndex::load_body(detail::Reader& in, Metric metric) {
    const std::uint32_t version = in.version();
    const auto dim = in.pod<std::uint64_t>();
    const auto n = in.pod<std::uint64_t>();
    std::uint64_t total;
    if (dim == 0 || !detail::checked_mul(dim, n, &total)) {
        throw std::runtime_error("corrupt file: invalid FlatIndex shape");
    }
    const auto corrupt = [](const char* what) {
        return std::runtime_error(std::string("corrupt file: ") + what);
    };
    Codec codec = Codec::F32;
    if (version >= detail::kCodecFormatVersion) {
        // Float rows carry a codec byte only in aligned images.
        const auto code = in.pod<std::uint8_t>();
        if ((code == kFloatRows && version == detail::kCodecFormatVersion) ||
            code > static_cast<std::uint8_t>(Codec::SQ8)) {
            throw corrupt("unknown FlatIndex codec");
        }
        codec = static_cast<Codec>(code);
    }
    auto index = std::make_unique<FlatIndex>(dim, 0, false, metric, codec);
    if (index->coded()) return load_codes(std::move(index), in, n);
    in.pad();
    index->data_ = in.vec<float, detail::FillAllocator<float>>(total);
    if (index->data_.size() != total) {
        throw std::runtime_error("corrupt file: FlatIndex data length mismatch");
    }
    // The norms wait for the first call that reads them: reading the rows once more
    // here would make a load cost about twice what reading the file does.
    index->norms_built_.reset();
    index->ids_ = detail::IdMap::load_for_version(in, n);
    return index;
}

std::unique_ptr<FlatIndex> FlatIndex::load_codes(std::unique_ptr<FlatIndex> index,
                                                 detail::Reader& in, std::uint64_t n) {
    const auto corrupt = [](const char* what) {
        return std::runtime_error(std::string("corrupt file: ") + what);
    };
    const std::uint64_t range = index->codec() == Codec::SQ8 ? index->dim_ : 0;
    std::vector<float> offset = in.vec<float>(range);
    std::vector<float> scale = in.vec<float>(range);
    // An SQ8 index without a range is untrained, and so empty.
    if (offset.empty() && scale.empty()) {
        if (index->codec() == Codec::SQ8 && n != 0) throw corrupt("FlatIndex codes without a range");
    } else if (!index->codec_.set_range(std::move(offset), std::move(scale))) {
        throw corrupt("invalid FlatIndex code range");
    }
    in.pad();
    const std::size_t bytes = index->codec_.code_bytes();
    std::uint64_t total;
    if (n > detail::IdMap::kMaxSlots || !detail::checked_mul(n, bytes, &total)) {
        throw corrupt("invalid FlatIndex shape");
    }
    // F16: every half finite, checked as the chunks arrive (their sizes are even) and
    // reported after the block's length.
    bool finite = true;
    const auto check_halves = [&](const std::uint8_t* b, std::uint64_t from, std::uint64_t to) {
        if (index->codec() != Codec::F16) return;
        finite = finite && detail::all_finite_halves(b + from, (to - from) / 2);
    };
    index->codes_ = in.vec<std::uint8_t, detail::HugePageAllocator<std::uint8_t>>(total, check_halves);
    if (index->codes_.size() != total) throw corrupt("FlatIndex code length mismatch");
    if (!finite) throw corrupt("FlatIndex vectors must be finite");
    index->norms_built_.reset();  // Cosine's code norms: at the first call that reads them
    index->ids_ = detail::IdMap::load_for_version(in, n);
    return index;
}

}  // namespace tavrin
