#include "fast_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace tavrin::detail {
namespace {

// The bound of the filter. A code c picks entry t_i = t_i[c_i] of each of m tables; the
// exact path sums s = fl(...fl(fl(0 + t_1) + t_2)... + t_m) in table order, and the
// distance is d = s, -fl(tc + s) or fl(1 - fl(tc + s)). Let v_i = sigma t_i, with sigma
// = -1 for the negated (inner-product) tables and +1 otherwise; u = 2^-24.
//
// Quantization, per table i: lo_i = min over the 16 entries of v, M_i = max |t_i[.]|,
// delta >= 2^-100 one float step for all tables, inv = fl(1 / delta), and entry c gets
//   q = min(255, floor(fl(fl(v - lo_i) * inv))).
// Each rounding above is relative (u; a product small enough to underflow floors to 0),
// so q delta <= (v - lo_i)(1 + u)^3, and as 0 <= v - lo_i <= 2 M_i,
//   v >= lo_i + q delta - 6.01 u M_i.
// Summed over the code, with L = sum lo_i, A = sum M_i and Q = sum q (an integer):
//   sigma S >= L + delta Q - 6.01 u A,   S = sum t_i exactly.
// Recursive summation gives |s - S| <= gamma(m) A, gamma(m) = m u / (1 - m u), with no
// overflow while A <= 2^100. So sigma s >= L + delta Q - (gamma(m) + 6.01 u) A.
// The finishes add one or two roundings of quantities at most 1 + |tc| + 2A:
//   -fl(tc + s) >= -tc - s - u (|tc| + 2A),
//   fl(1 - fl(tc + s)) >= 1 - tc - s - 3u (1 + |tc| + 2A),
// so in every case d >= offset + L + delta Q - E with offset 0, -tc or 1 - tc and
//   E = (gamma(m) + 16 u)(A + |tc| + 1).
// A code cannot enter a heap whose bound is t once d >= t, which holds when
//   Q >= (t - offset - L + E) / delta.
// limit() evaluates that in double with room for its own roundings (2^-40 of every
// magnitude involved, far above m roundings of 2^-53 each) and returns one below the
// smallest integer above it. Quantized sums fit 16 bits: m <= 256 tables of entries
// <= 255 sum to at most 65280, and each partial sum below is smaller still.
constexpr double kUnit = 0x1p-24;
constexpr std::size_t kMaxSubspaces = 256;
constexpr float kMinDelta = 0x1p-100f;
constexpr double kMaxSum = 0x1p100;

double gamma(double m) { return m * kUnit / (1.0 - m * kUnit); }

float hmin(__m256 v) {
    __m128 x = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_min_ps(x, _mm_movehl_ps(x, x));
    x = _mm_min_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

float hmax(__m256 v) {
    __m128 x = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_max_ps(x, _mm_movehl_ps(x, x));
    x = _mm_max_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

// Where value v (0..31) of a block sits in a subspace's 16 bytes: byte position, and
// whether in the high nibble. The order makes the scan's 16-bit sums come out in v order.
std::size_t nibble_byte(std::size_t v) {
    const std::size_t w = v & 15;
    return w < 8 ? 2 * w : 2 * (w - 8) + 1;
}

std::size_t padded(std::size_t m) { return m + (m & 1); }

}  // namespace

bool fast_scan_fits(std::size_t m, std::size_t ksub) {
    return ksub == 16 && m >= 1 && m <= kMaxSubspaces;
}

std::size_t fast_packed_size(std::size_t n, std::size_t m) {
    return (n + kFastBlock - 1) / kFastBlock * padded(m) * 16;
}

void fast_pack(std::uint8_t* packed, std::size_t m, std::size_t j, const std::uint8_t* code) {
    std::uint8_t* block = packed + j / kFastBlock * padded(m) * 16;
    const std::size_t v = j % kFastBlock;
    const std::size_t byte = nibble_byte(v);
    const bool high = v >= 16;
    for (std::size_t i = 0; i < m; ++i) {
        std::uint8_t& b = block[i * 16 + byte];
        b = high ? static_cast<std::uint8_t>((b & 0x0f) | (code[i] << 4))
                 : static_cast<std::uint8_t>((b & 0xf0) | code[i]);
    }
}

std::vector<std::uint8_t> fast_pack_all(const std::uint8_t* codes, std::size_t n, std::size_t m) {
    std::vector<std::uint8_t> packed(fast_packed_size(n, m), 0);
    for (std::size_t j = 0; j < n; ++j) fast_pack(packed.data(), m, j, codes + j * m);
    return packed;
}

void fast_code_sums(const std::uint8_t* block, std::size_t m, const float* table,
                    const std::uint32_t* vs, std::size_t count, float* out) {
    // Eight codes per pass, one per lane: each subspace's 16 entries sit in two
    // registers and a code's entry is picked by permutes, then added in its lane, so
    // every sum is taken from 0 in subspace order exactly as a scalar loop would.
    for (std::size_t i = 0; i < count; i += 8) {
        const std::size_t lanes = count - i < 8 ? count - i : 8;
        // Byte of each code within a subspace's 16 and the shift to its nibble; unused
        // lanes read byte 0 and their sums are dropped.
        alignas(16) std::uint8_t pick[16] = {};
        alignas(32) std::int32_t shift[8] = {};
        for (std::size_t l = 0; l < lanes; ++l) {
            pick[l] = static_cast<std::uint8_t>(nibble_byte(vs[i + l]));
            shift[l] = vs[i + l] >= 16 ? 4 : 0;
        }
        for (std::size_t l = 8; l < 16; ++l) pick[l] = 0x80;
        const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(pick));
        const __m256i shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift));
        const __m256i low4 = _mm256_set1_epi32(15);
        __m256 sum = _mm256_setzero_ps();
        const std::uint8_t* sub = block;
        const float* row = table;
        for (std::size_t k = 0; k < m; ++k, sub += 16, row += 16) {
            const __m128i bytes =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sub)), control);
            const __m256i idx = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_cvtepu8_epi32(bytes), shifts), low4);
            const __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row), idx);
            const __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row + 8), idx);
            // Bit 3 of the entry number, moved to the sign bit, chooses the half.
            const __m256 entry =
                _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
            sum = _mm256_add_ps(sum, entry);
        }
        alignas(32) float sums[8];
        _mm256_store_ps(sums, sum);
        for (std::size_t l = 0; l < lanes; ++l) out[i + l] = sums[l];
    }
}

namespace {

// Lane r of the result: the smallest (Max: largest) of the eight lanes of v[r].
template <bool Max>
__m256 reduce8(const __m256 (&v)[8]) {
    const auto op = [](__m256 a, __m256 b) { return Max ? _mm256_max_ps(a, b) : _mm256_min_ps(a, b); };
    __m256 x[4];
    for (std::size_t r = 0; r < 4; ++r) {
        x[r] = op(_mm256_unpacklo_ps(v[2 * r], v[2 * r + 1]),
                  _mm256_unpackhi_ps(v[2 * r], v[2 * r + 1]));
    }
    // Per 128-bit half: (v0, v1, v0, v1) then (v0, v1, v2, v3).
    const __m256 y0 = op(_mm256_shuffle_ps(x[0], x[1], 0x44), _mm256_shuffle_ps(x[0], x[1], 0xEE));
    const __m256 y1 = op(_mm256_shuffle_ps(x[2], x[3], 0x44), _mm256_shuffle_ps(x[2], x[3], 0xEE));
    return op(_mm256_permute2f128_ps(y0, y1, 0x20), _mm256_permute2f128_ps(y0, y1, 0x31));
}

}  // namespace

bool FastTable::build(const float* table, std::size_t m, bool negate) {
    m_ = m;
    pairs_ = padded(m) / 2;
    q_.assign(padded(m) * 16, 0);
    const __m256 sign = _mm256_set1_ps(negate ? -0.0f : 0.0f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // Pass one: each table's smallest entry, its largest magnitude, the widest range.
    // x - x is NaN exactly for an infinite or NaN x, and a NaN stays in the sum.
    thread_local std::vector<float> lows;
    lows.resize(m);
    __m256 bad = _mm256_setzero_ps(), widest = _mm256_setzero_ps();
    __m256d low_sums = _mm256_setzero_pd(), abs_sums = _mm256_setzero_pd();
    std::size_t i = 0;
    // Eight tables at a time; the sums' order does not matter, as limit() allows for
    // the rounding of any order.
    for (; i + 8 <= m; i += 8) {
        __m256 mins[8], maxs[8];
        for (std::size_t r = 0; r < 8; ++r) {
            const __m256 a = _mm256_xor_ps(_mm256_loadu_ps(table + (i + r) * 16), sign);
            const __m256 b = _mm256_xor_ps(_mm256_loadu_ps(table + (i + r) * 16 + 8), sign);
            bad = _mm256_add_ps(bad, _mm256_add_ps(_mm256_sub_ps(a, a), _mm256_sub_ps(b, b)));
            mins[r] = _mm256_min_ps(a, b);
            maxs[r] = _mm256_max_ps(a, b);
        }
        const __m256 lo = reduce8<false>(mins);
        const __m256 hi = reduce8<true>(maxs);
        _mm256_storeu_ps(lows.data() + i, lo);
        widest = _mm256_max_ps(widest, _mm256_sub_ps(hi, lo));
        const __m256 mag = _mm256_max_ps(_mm256_and_ps(lo, abs_mask), _mm256_and_ps(hi, abs_mask));
        low_sums = _mm256_add_pd(low_sums, _mm256_cvtps_pd(_mm256_castps256_ps128(lo)));
        low_sums = _mm256_add_pd(low_sums, _mm256_cvtps_pd(_mm256_extractf128_ps(lo, 1)));
        abs_sums = _mm256_add_pd(abs_sums, _mm256_cvtps_pd(_mm256_castps256_ps128(mag)));
        abs_sums = _mm256_add_pd(abs_sums, _mm256_cvtps_pd(_mm256_extractf128_ps(mag, 1)));
    }
    double sums[4], mags[4];
    _mm256_storeu_pd(sums, low_sums);
    _mm256_storeu_pd(mags, abs_sums);
    double low_sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    double abs_sum = (mags[0] + mags[1]) + (mags[2] + mags[3]);
    float range = hmax(widest);
    for (; i < m; ++i) {
        const __m256 a = _mm256_xor_ps(_mm256_loadu_ps(table + i * 16), sign);
        const __m256 b = _mm256_xor_ps(_mm256_loadu_ps(table + i * 16 + 8), sign);
        bad = _mm256_add_ps(bad, _mm256_add_ps(_mm256_sub_ps(a, a), _mm256_sub_ps(b, b)));
        const float lo = hmin(_mm256_min_ps(a, b));
        const float hi = hmax(_mm256_max_ps(a, b));
        lows[i] = lo;
        low_sum += lo;
        abs_sum += std::max(std::fabs(lo), std::fabs(hi));
        range = std::max(range, hi - lo);
    }
    const bool finite = _mm256_movemask_ps(_mm256_cmp_ps(bad, bad, _CMP_UNORD_Q)) == 0;
    if (!finite || !(abs_sum <= kMaxSum)) return false;
    const float delta = std::max(range / 255.0f, kMinDelta);
    const __m256 inv = _mm256_set1_ps(1.0f / delta);
    const __m256 top = _mm256_set1_ps(255.0f);
    const auto quantize = [&](std::size_t t, std::size_t half) {
        const __m256 v = _mm256_xor_ps(_mm256_loadu_ps(table + t * 16 + half), sign);
        const __m256 q =
            _mm256_min_ps(_mm256_floor_ps(_mm256_mul_ps(_mm256_sub_ps(v, _mm256_set1_ps(lows[t])), inv)), top);
        return _mm256_cvttps_epi32(q);
    };
    // Pass two: the byte entries, two tables per store. The packs interleave 32-bit
    // groups of four entries across the lanes; one permutation puts them back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    i = 0;
    for (; i + 2 <= m; i += 2) {
        const __m256i w0 = _mm256_packus_epi32(quantize(i, 0), quantize(i, 8));
        const __m256i w1 = _mm256_packus_epi32(quantize(i + 1, 0), quantize(i + 1, 8));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w0, w1), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q_.data() + i * 16), bytes);
    }
    if (i < m) {
        __m256i w = _mm256_packus_epi32(quantize(i, 0), quantize(i, 8));
        w = _mm256_permute4x64_epi64(w, 0xD8);
        const __m128i bytes =
            _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q_.data() + i * 16), bytes);
    }
    delta_ = delta;
    low_sum_ = low_sum;
    abs_sum_ = abs_sum * (1 + 0x1p-40);
    gamma_ = gamma(static_cast<double>(m)) + 16 * kUnit;
    return true;
}

std::int64_t FastTable::limit(float t, FastFinish finish, float tc) const {
    constexpr std::int64_t kNone = 65535;
    const double c = finish == FastFinish::Sum ? 0.0 : static_cast<double>(tc);
    if (!(std::fabs(c) <= kMaxSum) || std::isnan(t) || t == INFINITY) return kNone;
    if (t == -INFINITY) return -1;
    const double offset = finish == FastFinish::Sum      ? 0.0
                          : finish == FastFinish::NegDot ? -c
                                                         : 1.0 - c;
    const double e = gamma_ * (abs_sum_ + std::fabs(c) + 1.0);
    const double td = static_cast<double>(t);
    const double slack = 0x1p-40 * (std::fabs(td) + std::fabs(offset) + abs_sum_ + e);
    double x = (td - offset - low_sum_ + e + slack) / delta_;
    x += std::fabs(x) * 0x1p-50;
    if (!(x <= static_cast<double>(kNone))) return kNone;
    if (x <= 0) return -1;
    return static_cast<std::int64_t>(std::ceil(x)) - 1;
}

std::uint32_t FastTable::block_mask(const std::uint8_t* block, std::int64_t limit) const {
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    // a0 and a2 take whole 16-bit lanes (even byte + 256 * odd byte, modulo 2^16); a1
    // and a3 the odd bytes alone. The even bytes' sums are then a0 - 256 a1 (and a2 -
    // 256 a3) modulo 2^16, exact as every such sum is below 2^16.
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const std::uint8_t* q = q_.data();
    // Two subspaces per step: lane 0 holds one's table and 32 nibbles, lane 1 the next's.
    for (std::size_t p = 0; p < pairs_; ++p, block += 32, q += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i lo = _mm256_shuffle_epi8(t, _mm256_and_si256(c, low4));
        const __m256i hi = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(c, 4), low4));
        a0 = _mm256_add_epi16(a0, lo);
        a1 = _mm256_add_epi16(a1, _mm256_srli_epi16(lo, 8));
        a2 = _mm256_add_epi16(a2, hi);
        a3 = _mm256_add_epi16(a3, _mm256_srli_epi16(hi, 8));
    }
    a0 = _mm256_sub_epi16(a0, _mm256_slli_epi16(a1, 8));
    a2 = _mm256_sub_epi16(a2, _mm256_slli_epi16(a3, 8));
    // Lanes summed: f0 holds the sums of values 0..15, f1 of 16..31, in order.
    const __m256i f0 = _mm256_add_epi16(_mm256_permute2x128_si256(a0, a1, 0x20),
                                        _mm256_permute2x128_si256(a0, a1, 0x31));
    const __m256i f1 = _mm256_add_epi16(_mm256_permute2x128_si256(a2, a3, 0x20),
                                        _mm256_permute2x128_si256(a2, a3, 0x31));
    const __m256i lim =
        _mm256_set1_epi16(static_cast<std::int16_t>(static_cast<std::uint16_t>(limit)));
    const __m256i m0 = _mm256_cmpeq_epi16(_mm256_min_epu16(f0, lim), f0);
    const __m256i m1 = _mm256_cmpeq_epi16(_mm256_min_epu16(f1, lim), f1);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(m0, m1), 0xD8);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

}  // namespace tavrin::detail
