// The graph's body of the file: parameters, the codec fields, rows, codes, levels and
// link blocks, with every invariant the walk relies on checked on load.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "checks.h"
#include "coded_rows.h"
#include "format_io.h"
#include "hnsw_index.h"

namespace tavrin {
namespace {

constexpr detail::CodedRows::Messages kCodes{
    "unknown HNSWIndex codec", "HNSWIndex codes without a range", "invalid HNSWIndex code range",
    "HNSWIndex code length mismatch", "HNSWIndex vectors must be finite"};

}  // namespace

void HNSWIndex::write(detail::Writer& out) const {
    // A float graph keeps the layout it has always had; codes need the codec version.
    out.header(detail::IndexKind::HNSW, coded() ? detail::Content::Codes : detail::Content::Plain,
               policy_.metric());
    out.pod<std::uint64_t>(dim_);
    out.pod<std::uint64_t>(m_);
    out.pod<std::uint64_t>(ef_construction_);
    out.pod<std::uint64_t>(ef_search_);
    out.pod<std::uint64_t>(rng_state_);
    out.pod<std::uint64_t>(ids_.slots());
    out.pod<std::uint64_t>(entry_);
    // An aligned image carries the codec fields for float graphs too.
    if (out.version() >= detail::kCodecFormatVersion) {
        coded_.write_codec(out);
        out.pod<std::uint8_t>(keep_vectors_ ? 1 : 0);
        coded_.write_range(out);
        out.pad();
        out.vec(data_);
        out.pad();
        coded_.write_codes(out);
    } else {
        out.vec(data_);
    }
    out.vec(levels_);
    out.pad();
    out.vec(level0_);
    out.pad();
    out.vec(upper_);
    ids_.save(out);
}

std::unique_ptr<HNSWIndex> HNSWIndex::load_body(detail::Reader& in, Metric metric) {
    const std::uint32_t version = in.version();
    const auto dim = in.pod<std::uint64_t>();
    const auto m = in.pod<std::uint64_t>();
    const auto ef_construction = in.pod<std::uint64_t>();
    const auto ef_search = in.pod<std::uint64_t>();
    const auto rng_state = in.pod<std::uint64_t>();
    const auto n = in.pod<std::uint64_t>();
    const auto entry = in.pod<std::uint64_t>();
    const auto corrupt = [](const char* what) {
        return std::runtime_error(std::string("corrupt file: ") + what);
    };
    std::uint64_t floats, links;
    if (dim == 0 || m < 2 || m > kMaxM || ef_construction == 0 || ef_search == 0 ||
        n > detail::IdMap::kMaxSlots || !detail::checked_mul(dim, n, &floats) ||
        !detail::checked_mul(n, 1 + 2 * m, &links)) {
        throw corrupt("invalid HNSWIndex shape");
    }
    Codec codec = Codec::F32;
    bool keep_vectors = true;
    if (version >= detail::kCodecFormatVersion) {
        const auto code = in.pod<std::uint8_t>();
        const auto keep = in.pod<std::uint8_t>();
        codec = detail::CodedRows::codec_of(code, version, kCodes);
        // Float graphs always keep their rows.
        if (keep > 1 || (codec == Codec::F32 && keep != 1)) {
            throw corrupt("invalid HNSWIndex keep_vectors flag");
        }
        keep_vectors = keep == 1;
    }
    auto index = std::unique_ptr<HNSWIndex>(new HNSWIndex(
        dim, m, ef_construction, ef_search, false, rng_state, 0, metric, codec, keep_vectors));
    const bool codec_fields = version >= detail::kCodecFormatVersion;
    if (codec_fields) index->coded_.read_range(in, n, kCodes);
    // Values are checked chunk by chunk as they arrive, while still in cache; what
    // the checks find is reported where it always was, after the block's length.
    bool finite = true;
    const auto check_rows = [&](const float* x, std::uint64_t from, std::uint64_t to) {
        finite = finite && detail::all_finite(x + from, to - from);
    };
    in.pad();
    index->data_ = in.vec<float, detail::HugePageAllocator<float>>(
        index->keep_vectors_ ? floats : 0, check_rows);
    if (index->data_.size() != (index->keep_vectors_ ? floats : 0)) {
        throw corrupt("HNSWIndex data length mismatch");
    }
    if (!finite) throw corrupt(kCodes.not_finite);
    if (codec_fields) {
        std::uint64_t code_bytes = 0;
        if (index->coded() && !detail::checked_mul(n, index->codec_.code_bytes(), &code_bytes)) {
            throw corrupt("invalid HNSWIndex shape");
        }
        in.pad();
        index->coded_.read_codes(in, code_bytes, kCodes);
    }
    index->levels_ = in.vec<std::uint8_t>(n);
    if (index->levels_.size() != n) throw corrupt("HNSWIndex level count mismatch");
    std::uint64_t upper_blocks = 0;
    std::uint32_t top = 0;
    index->upper_at_.resize(n);
    for (std::uint64_t s = 0; s < n; ++s) {
        const std::uint32_t level = index->levels_[s];
        if (level > kMaxLevel) throw corrupt("HNSWIndex node level out of range");
        index->upper_at_[s] = upper_blocks * index->block_up();
        upper_blocks += level;
        top = std::max(top, level);
    }
    // Level 0, every node's block: the link checks below (no node is below level 0)
    // over the whole block, the slots past the count masked out, without a branch per
    // link; run on each chunk of blocks as it arrives.
    const std::size_t width = 2 * m;
    const auto slots = static_cast<std::uint32_t>(n);  // n <= kMaxSlots was checked
    const auto level0_sound = [&](const std::uint32_t* blk, std::uint32_t node) {
        const std::uint32_t count = blk[0];
        if (count > width) return false;
        std::uint32_t bad = 0;
        for (std::uint32_t j = 0; j < width; ++j) {
            const std::uint32_t to = blk[1 + j];
            bad |= static_cast<std::uint32_t>(j < count) &
                   (static_cast<std::uint32_t>(to >= slots) | static_cast<std::uint32_t>(to == node));
        }
        return bad == 0;
    };
    std::uint64_t level0_seen = 0;  // nodes whose level-0 block has been checked
    bool level0_all_sound = true;
    const auto check_level0 = [&](const std::uint32_t* words, std::uint64_t, std::uint64_t to) {
        for (const std::uint64_t whole = to / (1 + width); level0_seen < whole; ++level0_seen) {
            const auto node = static_cast<std::uint32_t>(level0_seen);
            if (!level0_sound(words + level0_seen * (1 + width), node)) level0_all_sound = false;
        }
    };
    in.pad();
    index->level0_ =
        in.vec<std::uint32_t, detail::HugePageAllocator<std::uint32_t>>(links, check_level0);
    if (index->level0_.size() != links) throw corrupt("HNSWIndex link block length mismatch");
    std::uint64_t upper;
    if (!detail::checked_mul(upper_blocks, index->block_up(), &upper)) {
        throw corrupt("invalid HNSWIndex shape");
    }
    in.pad();
    index->upper_ = in.vec<std::uint32_t>(upper);
    if (index->upper_.size() != upper) throw corrupt("HNSWIndex link block length mismatch");
    if (n == 0 ? entry != 0 : entry >= n || index->levels_[entry] != top) {
        throw corrupt("invalid HNSWIndex entry point");
    }
    index->entry_ = static_cast<std::uint32_t>(entry);
    index->top_level_ = top;
    // The first fault of a block, link by link.
    const auto link_fault = [&](std::uint32_t node, std::uint32_t level) -> const char* {
        const std::uint32_t* blk = index->links(node, level);
        if (blk[0] > (level == 0 ? 2 * m : m)) return "HNSWIndex link count too large";
        for (std::uint32_t j = 0; j < blk[0]; ++j) {
            const std::uint32_t to = blk[1 + j];
            if (to >= n) return "HNSWIndex link to a missing node";
            if (to == node) return "HNSWIndex node links to itself";
            if (index->levels_[to] < level) return "HNSWIndex link to a node below its level";
        }
        return nullptr;
    };
    // In file order, so that the first fault is the one reported; a level-0 block is
    // walked link by link only when the check on arrival found a fault somewhere.
    for (std::uint64_t s = 0; s < n; ++s) {
        const auto node = static_cast<std::uint32_t>(s);
        for (std::uint32_t level = 0; level <= index->levels_[s]; ++level) {
            if (level == 0 && level0_all_sound) continue;
            if (const char* fault = link_fault(node, level)) throw corrupt(fault);
        }
    }
    index->ids_ = detail::IdMap::load_for_version(in, n);
    return index;
}

}  // namespace tavrin
