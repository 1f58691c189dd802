#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// The 4-bit code filter: codes of 16-centroid product quantizers kept in blocks of 32,
// scanned with in-register lookups on 8-bit quantized tables whose sums bound the exact
// float ADC sums from below. Only codes that may still enter a heap are scored exactly.
namespace tavrin::detail {

// Codes per block.
constexpr std::size_t kFastBlock = 32;

// Whether codes of m subspaces with ksub centroids each take the block layout: 16
// centroids, and few enough subspaces that a code's quantized sum fits 16 bits.
bool fast_scan_fits(std::size_t m, std::size_t ksub);
// Bytes of the block layout of n codes of m subspaces (whole blocks, zero padded).
std::size_t fast_packed_size(std::size_t n, std::size_t m);
// Writes code (m values below 16) as entry j of packed, whose block of j must exist.
void fast_pack(std::uint8_t* packed, std::size_t m, std::size_t j, const std::uint8_t* code);
// The block layout of n codes (m bytes each).
std::vector<std::uint8_t> fast_pack_all(const std::uint8_t* codes, std::size_t n, std::size_t m);

// How a code's float sum s becomes the distance the heap sees: s itself (L2), or from
// the inner product tc + s with tc a list's term, -(tc + s) or 1 - (tc + s) (Cosine).
enum class FastFinish { Sum, NegDot, OneMinusDot };

// A float table of m subspaces x 16 entries, quantized to bytes with a proven bound.
class FastTable {
public:
    // Quantizes table (its negation when negate: for inner products, where larger sums
    // are nearer). False when the bound cannot be proven (an entry not finite, or sums
    // that could overflow): then codes are scored the plain way.
    bool build(const float* table, std::size_t m, bool negate);

    // Codes whose quantized sum is above the result provably have a distance >= t (or
    // NaN); -1 when every code does, 65535 or more when none can be shown to.
    std::int64_t limit(float t, FastFinish finish, float tc) const;

    // Bit v set for every code v of the block at `block` whose quantized sum <= limit.
    std::uint32_t block_mask(const std::uint8_t* block, std::int64_t limit) const;

    std::size_t subspaces() const { return m_; }

private:
    std::size_t m_ = 0, pairs_ = 0;
    double delta_ = 1, low_sum_ = 0, abs_sum_ = 0, gamma_ = 0;
    // Quantized entries, [subspace][16], padded with a zero table to an even count.
    std::vector<std::uint8_t> q_;
};

// The float ADC sums of codes vs[0..count) (positions in the block at `block`) through
// table (m subspaces x 16 floats): each summed from 0 in subspace order, as the plain
// scan sums the byte codes.
void fast_code_sums(const std::uint8_t* block, std::size_t m, const float* table,
                    const std::uint32_t* vs, std::size_t count, float* out);

// Scans the n codes of a list in the block layout at packed with exact the float table
// and quantized its FastTable: each code that may still beat threshold() gets its exact
// distance d (the sum s finished as `finish` says, with tc) and is passed to admit(j, d)
// in order of j. A code left out would have had an exact distance >= threshold() (or
// NaN) at the moment admit would have seen it, so a heap that takes only smaller
// distances ends the same as when it saw every code.
template <typename Threshold, typename Admit>
void fast_scan_list(const FastTable& table, const float* exact, FastFinish finish, float tc,
                    const std::uint8_t* packed, std::size_t n, Threshold&& threshold,
                    Admit&& admit) {
    const std::size_t m = table.subspaces();
    const std::size_t block_bytes = fast_packed_size(1, m);
    float last = 0;
    std::int64_t limit = -2;
    std::uint32_t vs[kFastBlock];
    float d[kFastBlock];
    for (std::size_t b = 0; b < n; b += kFastBlock, packed += block_bytes) {
        const std::size_t count = n - b < kFastBlock ? n - b : kFastBlock;
        const float t = threshold();
        // Thresholds only fall while a list is scanned; the limit follows them.
        if (limit == -2 || !(t == last)) {
            limit = table.limit(t, finish, tc);
            last = t;
        }
        if (limit < 0) continue;
        std::uint32_t mask = count == kFastBlock ? ~std::uint32_t{0}
                                                 : (std::uint32_t{1} << count) - 1;
        if (limit < 65535) mask &= table.block_mask(packed, limit);
        std::size_t kept = 0;
        for (; mask != 0; mask &= mask - 1) {
            vs[kept++] = static_cast<std::uint32_t>(std::countr_zero(mask));
        }
        // Scored from the block just scanned, then admitted in order: a distance does not
        // depend on the heap.
        fast_code_sums(packed, m, exact, vs, kept, d);
        for (std::size_t i = 0; i < kept; ++i) {
            float dist = d[i];
            if (finish != FastFinish::Sum) {
                const float dot = tc + d[i];
                dist = finish == FastFinish::OneMinusDot ? 1.0f - dot : -dot;
            }
            admit(b + vs[i], dist);
        }
    }
}

}  // namespace tavrin::detail
