#include "codec.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "kmeans.h"

namespace tavrin {

float half_to_float(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 0x1F) {
        magnitude = mantissa == 0 ? INFINITY : NAN;
    } else {
        magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    }
    return (h & 0x8000) != 0 ? -magnitude : magnitude;
}

namespace {

// Float to the nearest half, ties to even; magnitudes beyond the largest half (65504)
// become it, so a finite row always gives finite codes.
std::uint16_t float_to_half(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const float a = std::fabs(x);
    if (!(a < 65520.0f)) return sign | 0x7BFF;  // rounds past 65504: clamp
    if (a < 0x1.0p-14f) {
        // Subnormal halves are multiples of 2^-24: scale and round to nearest even.
        return sign | static_cast<std::uint16_t>(std::nearbyint(a * 0x1.0p24f));
    }
    const std::uint32_t abits = std::bit_cast<std::uint32_t>(a);
    std::uint32_t mant = abits & 0x7FFFFF;
    std::uint32_t exp = (abits >> 23) - 127 + 15;
    // Keep 10 of the 23 mantissa bits, rounding the dropped 13 to nearest even.
    const std::uint32_t dropped = mant & 0x1FFF;
    mant >>= 13;
    if (dropped > 0x1000 || (dropped == 0x1000 && (mant & 1) != 0)) {
        if (++mant == 0x400) {
            mant = 0;
            ++exp;
        }
    }
    return sign | static_cast<std::uint16_t>((exp << 10) | mant);
}

// Eight codes widened to floats. Halves go through their bits: magnitude << 13 is the
// float with the same mantissa and an exponent 112 too small, which one exact multiply
// by 2^112 restores (subnormal halves included); codes are never inf or NaN.
inline __m256 load8(const std::uint8_t* c) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))));
}

inline __m256 load8(const std::uint16_t* c) {
    const __m256i h =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    const __m256i magnitude = _mm256_slli_epi32(_mm256_and_si256(h, _mm256_set1_epi32(0x7FFF)), 13);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(h, _mm256_set1_epi32(0x8000)), 16);
    const __m256 scaled =
        _mm256_mul_ps(_mm256_castsi256_ps(magnitude), _mm256_set1_ps(0x1.0p112f));
    return _mm256_or_ps(scaled, _mm256_castsi256_ps(sign));
}

inline float widen(std::uint8_t c) { return static_cast<float>(c); }
// load8's conversion for one half.
inline float widen(std::uint16_t c) {
    const float scaled = std::bit_cast<float>(std::uint32_t{c & 0x7FFFu} << 13) * 0x1.0p112f;
    const std::uint32_t sign = std::uint32_t{c & 0x8000u} << 16;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(scaled) | sign);
}

inline float fold(__m256 acc) {
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    float lanes[4];
    _mm_storeu_ps(lanes, t);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// The four kernels' per-value step, vector and scalar, written once each:
// L2 with a scale (SQ8): d = qd - scale * c fused, then acc + d * d fused;
// L2 without (F16): d = q - c, then acc + d * d fused; dot: acc + q * c fused.
enum class Step { ScaledL2, L2, Dot };

template <Step S>
inline __m256 step(__m256 acc, __m256 c, const float* q, const float* scale, std::size_t i) {
    const __m256 qv = _mm256_loadu_ps(q + i);
    if constexpr (S == Step::Dot) return _mm256_fmadd_ps(qv, c, acc);
    __m256 d;
    if constexpr (S == Step::ScaledL2) {
        d = _mm256_fnmadd_ps(_mm256_loadu_ps(scale + i), c, qv);
    } else {
        d = _mm256_sub_ps(qv, c);
    }
    return _mm256_fmadd_ps(d, d, acc);
}

template <Step S>
inline float step(float acc, float c, const float* q, const float* scale, std::size_t i) {
    if constexpr (S == Step::Dot) return std::fma(q[i], c, acc);
    float d;
    if constexpr (S == Step::ScaledL2) {
        d = std::fma(-scale[i], c, q[i]);
    } else {
        d = q[i] - c;
    }
    return std::fma(d, d, acc);
}

// R pairs of a code and a query: rows_avx2 takes R codes against one query (its block
// loaded once for all), queries_avx2 one code against R queries (each block widened
// once). Every pair keeps the same steps, fold and tail.
//
// Given a bound (L2 steps only: their partial sums never shrink, as fma(d, d, s) >= s
// and the fold is monotone), it folds the sums once half of the blocks are done and
// returns false, out unwritten, when every one has reached the bound: the full sums
// would too. A NaN bound is never reached. Otherwise the sums go on unchanged.
template <Step S, std::size_t R, bool kSharedQuery, typename Code>
bool pairs_avx2(const Code* const* codes, const float* const* qs, const float* scale,
                std::size_t n, float* out, const float* bound) {
    const auto code_of = [&](std::size_t r) { return kSharedQuery ? codes[r] : codes[0]; };
    const auto query_of = [&](std::size_t r) { return kSharedQuery ? qs[0] : qs[r]; };
    __m256 acc[R];
    for (auto& a : acc) a = _mm256_setzero_ps();
    const auto block = [&](std::size_t i) {
        if constexpr (kSharedQuery) {
            for (std::size_t r = 0; r < R; ++r) {
                acc[r] = step<S>(acc[r], load8(codes[r] + i), qs[0], scale, i);
            }
        } else {
            const __m256 c = load8(codes[0] + i);
            for (std::size_t r = 0; r < R; ++r) acc[r] = step<S>(acc[r], c, qs[r], scale, i);
        }
    };
    std::size_t i = 0;
    if constexpr (S != Step::Dot) {
        const std::size_t half = (n / 8) / 2 * 8;
        if (bound != nullptr && half > 0) {
            for (; i < half; i += 8) block(i);
            bool all_reached = true;
            for (std::size_t r = 0; r < R && all_reached; ++r) {
                all_reached = fold(acc[r]) >= *bound;
            }
            if (all_reached) return false;
        }
    }
    for (; i + 8 <= n; i += 8) block(i);
    for (std::size_t r = 0; r < R; ++r) {
        const Code* code = code_of(r);
        const float* q = query_of(r);
        float s = fold(acc[r]);
        for (std::size_t t = i; t < n; ++t) s = step<S>(s, widen(code[t]), q, scale, t);
        out[r] = s;
    }
    return true;
}

template <Step S, std::size_t R, typename Code>
bool rows_avx2(const Code* const* codes, const float* q, const float* scale, std::size_t n,
               float* out, const float* bound = nullptr) {
    return pairs_avx2<S, R, true>(codes, &q, scale, n, out, bound);
}

template <Step S, std::size_t Q, typename Code>
bool queries_avx2(const Code* code, const float* const* q, const float* scale, std::size_t n,
                  float* out, const float* bound = nullptr) {
    return pairs_avx2<S, Q, false>(&code, q, scale, n, out, bound);
}

template <Step S, typename Code>
float one_avx2(const Code* code, const float* q, const float* scale, std::size_t n) {
    float out;
    rows_avx2<S, 1>(&code, q, scale, n, &out);
    return out;
}

// The same order in plain code: lane j takes values 8b + j, then the same fold and tail.
// Halves are widened by arithmetic, apart from the kernels' bit trick.
template <Step S, typename Code>
float one_scalar(const Code* code, const float* q, const float* scale, std::size_t n) {
    const auto widen = [](Code c) {
        if constexpr (sizeof(Code) == 2) {
            return half_to_float(c);
        } else {
            return static_cast<float>(c);
        }
    };
    float lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            lanes[j] = step<S>(lanes[j], widen(code[i + j]), q, scale, i + j);
        }
    }
    float t[4];
    for (std::size_t j = 0; j < 4; ++j) t[j] = lanes[j] + lanes[j + 4];
    float s = (t[0] + t[1]) + (t[2] + t[3]);
    for (; i < n; ++i) s = step<S>(s, widen(code[i]), q, scale, i);
    return s;
}

}  // namespace

float sq8_l2_avx2(const std::uint8_t* code, const float* qd, const float* scale, std::size_t n) {
    return one_avx2<Step::ScaledL2>(code, qd, scale, n);
}
float sq8_l2_scalar(const std::uint8_t* code, const float* qd, const float* scale,
                    std::size_t n) {
    return one_scalar<Step::ScaledL2>(code, qd, scale, n);
}
bool sq8_l2_avx2_rows4(const std::uint8_t* const codes[4], const float* qd, const float* scale,
                       std::size_t n, float out[4], const float* bound) {
    return rows_avx2<Step::ScaledL2, 4>(codes, qd, scale, n, out, bound);
}
bool sq8_l2_avx2_queries4(const std::uint8_t* code, const float* const qd[4], const float* scale,
                          std::size_t n, float out[4], const float* bound) {
    return queries_avx2<Step::ScaledL2, 4>(code, qd, scale, n, out, bound);
}
float sq8_dot_avx2(const std::uint8_t* code, const float* qs, std::size_t n) {
    return one_avx2<Step::Dot>(code, qs, nullptr, n);
}
float sq8_dot_scalar(const std::uint8_t* code, const float* qs, std::size_t n) {
    return one_scalar<Step::Dot>(code, qs, nullptr, n);
}
void sq8_dot_avx2_rows4(const std::uint8_t* const codes[4], const float* qs, std::size_t n,
                        float out[4]) {
    rows_avx2<Step::Dot, 4>(codes, qs, nullptr, n, out);
}
void sq8_dot_avx2_queries4(const std::uint8_t* code, const float* const qs[4], std::size_t n,
                           float out[4]) {
    queries_avx2<Step::Dot, 4>(code, qs, nullptr, n, out);
}
float f16_l2_avx2(const std::uint16_t* code, const float* q, std::size_t n) {
    return one_avx2<Step::L2>(code, q, nullptr, n);
}
float f16_l2_scalar(const std::uint16_t* code, const float* q, std::size_t n) {
    return one_scalar<Step::L2>(code, q, nullptr, n);
}
bool f16_l2_avx2_rows4(const std::uint16_t* const codes[4], const float* q, std::size_t n,
                       float out[4], const float* bound) {
    return rows_avx2<Step::L2, 4>(codes, q, nullptr, n, out, bound);
}
bool f16_l2_avx2_queries4(const std::uint16_t* code, const float* const q[4], std::size_t n,
                          float out[4], const float* bound) {
    return queries_avx2<Step::L2, 4>(code, q, nullptr, n, out, bound);
}
float f16_dot_avx2(const std::uint16_t* code, const float* q, std::size_t n) {
    return one_avx2<Step::Dot>(code, q, nullptr, n);
}
float f16_dot_scalar(const std::uint16_t* code, const float* q, std::size_t n) {
    return one_scalar<Step::Dot>(code, q, nullptr, n);
}
void f16_dot_avx2_rows4(const std::uint16_t* const codes[4], const float* q, std::size_t n,
                        float out[4]) {
    rows_avx2<Step::Dot, 4>(codes, q, nullptr, n, out);
}

void f16_dot_avx2_queries4(const std::uint16_t* code, const float* const q[4], std::size_t n,
                           float out[4]) {
    queries_avx2<Step::Dot, 4>(code, q, nullptr, n, out);
}

VectorCodec::VectorCodec(Codec codec, std::size_t dim, Metric metric)
    : codec_(codec),
      dim_(dim),
      policy_(metric),
      code_bytes_(codec == Codec::F16 ? 2 * dim : codec == Codec::SQ8 ? dim : 0) {
    if (codec > Codec::SQ8) throw std::invalid_argument("unknown codec");
}

bool VectorCodec::trained() const { return codec_ != Codec::SQ8 || !offset_.empty(); }

void VectorCodec::train_once(std::span<const float> data, std::size_t n) {
    if (codec_ == Codec::SQ8 && trained()) {
        throw std::logic_error("train() has already been called");
    }
    VectorCodec trained = *this;
    trained.train(data, n);
    *this = std::move(trained);
}

void VectorCodec::train(std::span<const float> data, std::size_t n) {
    detail::require_finite_training(data.data(), n, dim_, dim_);
    if (codec_ != Codec::SQ8) return;
    if (n == 0) throw std::invalid_argument("train() needs at least one vector");
    // The few most extreme values of each dimension (one in 32,768 at each end) are left
    // out of its range and clamped when encoded: they would otherwise stretch the steps
    // of every other value. Fewer rows than that keep the whole range.
    const std::size_t trim = n / 32768;
    std::vector<float> lo(dim_), hi(dim_);
    std::vector<float> column(n);
    for (std::size_t i = 0; i < dim_; ++i) {
        for (std::size_t r = 0; r < n; ++r) column[r] = data[r * dim_ + i];
        const auto first = column.begin();
        std::nth_element(first, first + static_cast<std::ptrdiff_t>(trim), column.end());
        lo[i] = column[trim];
        std::nth_element(first, first + static_cast<std::ptrdiff_t>(n - 1 - trim), column.end());
        hi[i] = column[n - 1 - trim];
    }
    // In double: the range of two finite floats can overflow float.
    std::vector<float> scale(dim_);
    for (std::size_t i = 0; i < dim_; ++i) {
        scale[i] = static_cast<float>((double{hi[i]} - double{lo[i]}) / 255.0);
    }
    offset_ = std::move(lo);
    scale_ = std::move(scale);
}

bool VectorCodec::set_range(std::vector<float> offset, std::vector<float> scale) {
    if (codec_ != Codec::SQ8 || offset.size() != dim_ || scale.size() != dim_) return false;
    for (std::size_t i = 0; i < dim_; ++i) {
        if (!std::isfinite(offset[i]) || !std::isfinite(scale[i]) || !(scale[i] >= 0.0f)) {
            return false;
        }
    }
    offset_ = std::move(offset);
    scale_ = std::move(scale);
    return true;
}

void VectorCodec::encode(const float* row, std::uint8_t* code) const {
    if (codec_ == Codec::F16) {
        for (std::size_t i = 0; i < dim_; ++i) {
            const std::uint16_t h = float_to_half(row[i]);
            std::memcpy(code + 2 * i, &h, sizeof(h));
        }
        return;
    }
    for (std::size_t i = 0; i < dim_; ++i) {
        // Nearest step of the range; outside it, the nearest end.
        const double t =
            scale_[i] > 0.0f ? (double{row[i]} - double{offset_[i]}) / double{scale_[i]} : 0.0;
        code[i] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(t), 0.0, 255.0));
    }
}

void VectorCodec::decode(const std::uint8_t* code, float* row) const {
    if (codec_ == Codec::F16) {
        for (std::size_t i = 0; i < dim_; ++i) {
            std::uint16_t h;
            std::memcpy(&h, code + 2 * i, sizeof(h));
            row[i] = widen(h);
        }
        return;
    }
    for (std::size_t i = 0; i < dim_; ++i) row[i] = std::fma(scale_[i], code[i], offset_[i]);
}

float VectorCodec::code_norm(const std::uint8_t* code, std::vector<float>& scratch) const {
    scratch.resize(dim_);
    decode(code, scratch.data());
    return norm_avx2(scratch.data(), dim_);
}

void VectorCodec::prepare(const float* q, CodedQuery& out) const {
    out.v.resize(dim_);
    out.base = 0.0f;
    out.norm = policy_.norm(q, dim_);
    if (codec_ == Codec::F16) {
        std::copy(q, q + dim_, out.v.begin());
        return;
    }
    if (policy_.squared_l2()) {
        for (std::size_t i = 0; i < dim_; ++i) out.v[i] = q[i] - offset_[i];
        return;
    }
    for (std::size_t i = 0; i < dim_; ++i) out.v[i] = q[i] * scale_[i];
    out.base = -inner_product_distance_avx2(q, offset_.data(), dim_);
}

namespace {

// The metric's distance from a kernel sum: L2 is the sum itself, the others a dot.
inline float finish(const MetricPolicy& policy, float sum, float base, float code_norm,
                    float q_norm) {
    return policy.squared_l2() ? sum : policy.from_dot(base + sum, code_norm, q_norm);
}

}  // namespace

float VectorCodec::distance(const std::uint8_t* code, float code_norm, const CodedQuery& q) const {
    const float* v = q.v.data();
    float sum;
    if (codec_ == Codec::F16) {
        const auto* h = reinterpret_cast<const std::uint16_t*>(code);
        sum = policy_.squared_l2() ? f16_l2_avx2(h, v, dim_) : f16_dot_avx2(h, v, dim_);
    } else {
        sum = policy_.squared_l2() ? sq8_l2_avx2(code, v, scale_.data(), dim_)
                                    : sq8_dot_avx2(code, v, dim_);
    }
    return finish(policy_, sum, q.base, code_norm, q.norm);
}

bool VectorCodec::distance4(const std::uint8_t* const codes[4], const float norms[4],
                            const CodedQuery& q, float out[4], const float* bound) const {
    const float* v = q.v.data();
    if (codec_ == Codec::F16) {
        const std::uint16_t* h[4];
        for (std::size_t r = 0; r < 4; ++r) h[r] = reinterpret_cast<const std::uint16_t*>(codes[r]);
        if (policy_.squared_l2()) return f16_l2_avx2_rows4(h, v, dim_, out, bound);
        f16_dot_avx2_rows4(h, v, dim_, out);
    } else if (policy_.squared_l2()) {
        return sq8_l2_avx2_rows4(codes, v, scale_.data(), dim_, out, bound);
    } else {
        sq8_dot_avx2_rows4(codes, v, dim_, out);
    }
    for (std::size_t r = 0; r < 4; ++r) out[r] = finish(policy_, out[r], q.base, norms[r], q.norm);
    return true;
}

bool VectorCodec::distance_queries4(const std::uint8_t* code, float code_norm,
                                    const CodedQuery* const qs[4], float out[4],
                                    const float* bound) const {
    const float* v[4] = {qs[0]->v.data(), qs[1]->v.data(), qs[2]->v.data(), qs[3]->v.data()};
    if (codec_ == Codec::F16) {
        const auto* h = reinterpret_cast<const std::uint16_t*>(code);
        if (policy_.squared_l2()) return f16_l2_avx2_queries4(h, v, dim_, out, bound);
        f16_dot_avx2_queries4(h, v, dim_, out);
    } else if (policy_.squared_l2()) {
        return sq8_l2_avx2_queries4(code, v, scale_.data(), dim_, out, bound);
    } else {
        sq8_dot_avx2_queries4(code, v, dim_, out);
    }
    for (std::size_t r = 0; r < 4; ++r) {
        out[r] = finish(policy_, out[r], qs[r]->base, code_norm, qs[r]->norm);
    }
    return true;
}

}  // namespace tavrin
