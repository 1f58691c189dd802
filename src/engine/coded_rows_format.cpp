// The block of coded rows inside Flat and graph bodies: codec byte, SQ8 range, codes.
#include <stdexcept>
#include <string>
#include <utility>

#include "checks.h"
#include "coded_rows.h"
#include "format_io.h"

namespace tavrin::detail {
namespace {

std::runtime_error corrupt(const char* what) {
    return std::runtime_error(std::string("corrupt file: ") + what);
}

}  // namespace

Codec CodedRows::codec_of(std::uint8_t code, std::uint32_t version, const Messages& say) {
    // Float rows carry a codec byte only in aligned images.
    if ((code == static_cast<std::uint8_t>(Codec::F32) && version == kCodecFormatVersion) ||
        code > static_cast<std::uint8_t>(Codec::SQ8)) {
        throw corrupt(say.unknown_codec);
    }
    return static_cast<Codec>(code);
}

void CodedRows::write_codec(Writer& out) const {
    out.pod<std::uint8_t>(static_cast<std::uint8_t>(codec_.codec()));
}

void CodedRows::read_range(Reader& in, std::uint64_t n, const Messages& say) {
    const std::uint64_t range = codec_.codec() == Codec::SQ8 ? codec_.dim() : 0;
    std::vector<float> offset = in.vec<float>(range);
    std::vector<float> scale = in.vec<float>(range);
    // An SQ8 store without a range is untrained, and so empty.
    if (offset.empty() && scale.empty()) {
        if (codec_.codec() == Codec::SQ8 && n != 0) throw corrupt(say.no_range);
    } else if (!codec_.set_range(std::move(offset), std::move(scale))) {
        throw corrupt(say.bad_range);
    }
}

void CodedRows::write_range(Writer& out) const {
    out.vec(codec_.offset());
    out.vec(codec_.scale());
}

void CodedRows::read_codes(Reader& in, std::uint64_t bytes, const Messages& say) {
    // F16: every half finite, checked as the chunks arrive (their sizes are even) and
    // reported after the block's length.
    bool finite = true;
    const auto check_halves = [&](const std::uint8_t* b, std::uint64_t from, std::uint64_t to) {
        if (codec_.codec() != Codec::F16) return;
        finite = finite && all_finite_halves(b + from, (to - from) / 2);
    };
    codes_ = in.vec<std::uint8_t, HugePageAllocator<std::uint8_t>>(bytes, check_halves);
    if (codes_.size() != bytes) throw corrupt(say.length);
    if (!finite) throw corrupt(say.not_finite);
    rows_ = coded() ? bytes / codec_.code_bytes() : 0;
    build_norms();
}

void CodedRows::write_codes(Writer& out) const { out.vec(codes_); }

}  // namespace tavrin::detail
