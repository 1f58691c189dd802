#include "distance.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

// lumo.cosine_distance's threshold: a pair whose norm product is below it scores 1.
constexpr float kCosineEpsilon = 1e-10f;

// Folds eight lanes as t = (0+4, 1+5, 2+6, 3+7), then (t0 + t1) + (t2 + t3).
inline float reduce_lanes(__m256 acc) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    float lanes[4];
    _mm_storeu_ps(lanes, t);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

float cosine_from_norms(float dot, float norm_a, float norm_b) {
    if (norm_a == 0.0f || norm_b == 0.0f) return 1.0f;
    const float denom = norm_a * norm_b;
    // Tiny norms: the float product may be subnormal or zero, so the quotient is taken in
    // double, where the product of two float norms is exact. False for a NaN denominator,
    // so NaN input gives a NaN result.
    if (denom < kCosineEpsilon) {
        return static_cast<float>(1.0 - static_cast<double>(dot) /
                                            (static_cast<double>(norm_a) * norm_b));
    }
    return 1.0f - dot / denom;
}

namespace {

// The pair kernels' finish: lumo.cosine_distance keeps its threshold.
inline float cosine_from_sums(float dot, float na, float nb) {
    const float norm_a = std::sqrt(na), norm_b = std::sqrt(nb);
    if (norm_a * norm_b < kCosineEpsilon) return 1.0f;
    return cosine_from_norms(dot, norm_a, norm_b);
}

}  // namespace

float l2_distance_scalar(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

float l2_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(d, d, acc);
        }
        s = reduce_lanes(acc);
    }
    for (; i < n; ++i) {
        float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

namespace {

// Four rows against Q queries: 4 * Q independent accumulators keep both FMA pipes busy,
// and each row chunk and query chunk is loaded once per block. Every (query, row)
// result is folded in the order reduce_lanes uses, so it equals l2_distance_avx2.
// With bounds, once half of the 8-lane blocks are done it folds the partial sums: if
// every one has already reached its query's bound, it stops and returns false. Partial
// sums of squares only grow (rounding is monotone), so those distances would reach the
// bound too. Otherwise the sums go on unchanged and it returns true.
// Dot = true: the same blocking for -(sum of r * q), folded and finished exactly as
// inner_product_distance_avx2 (never with bounds: partial dot products do not grow).
template <std::size_t Q, bool Dot = false>
bool l2_rows4(const float* const (&r)[4], const float* const (&q)[Q], std::size_t n,
              float (&out)[Q][4], const float* bounds) {
    std::size_t i = 0;
    if (n >= 8) {
        __m256 acc[Q][4];
        for (auto& per_query : acc) {
            for (auto& a : per_query) a = _mm256_setzero_ps();
        }
        const auto block = [&](std::size_t at) {
            const __m256 rv[4] = {_mm256_loadu_ps(r[0] + at), _mm256_loadu_ps(r[1] + at),
                                  _mm256_loadu_ps(r[2] + at), _mm256_loadu_ps(r[3] + at)};
            for (std::size_t j = 0; j < Q; ++j) {
                const __m256 qv = _mm256_loadu_ps(q[j] + at);
                for (std::size_t k = 0; k < 4; ++k) {
                    if constexpr (Dot) {
                        acc[j][k] = _mm256_fmadd_ps(rv[k], qv, acc[j][k]);
                    } else {
                        const __m256 d = _mm256_sub_ps(rv[k], qv);
                        acc[j][k] = _mm256_fmadd_ps(d, d, acc[j][k]);
                    }
                }
            }
        };
        // t = (0+4, 1+5, 2+6, 3+7) per accumulator; two rounds of hadd then give
        // (t0 + t1) + (t2 + t3) for four rows at once.
        const auto fold = [](__m256 a) {
            return _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        };
        const auto sums = [&](std::size_t j) {
            return _mm_hadd_ps(_mm_hadd_ps(fold(acc[j][0]), fold(acc[j][1])),
                               _mm_hadd_ps(fold(acc[j][2]), fold(acc[j][3])));
        };
        const std::size_t half = (n / 8) / 2 * 8;
        if (bounds != nullptr && half > 0) {
            for (; i < half; i += 8) block(i);
            bool all_reached = true;
            for (std::size_t j = 0; j < Q && all_reached; ++j) {
                // A NaN bound (or sum) never counts as reached.
                const __m128 reached = _mm_cmp_ps(sums(j), _mm_set1_ps(bounds[j]), _CMP_GE_OQ);
                all_reached = _mm_movemask_ps(reached) == 0xF;
            }
            if (all_reached) return false;
        }
        for (; i + 8 <= n; i += 8) block(i);
        for (std::size_t j = 0; j < Q; ++j) _mm_storeu_ps(out[j], sums(j));
    } else {
        for (auto& per_query : out) {
            for (auto& o : per_query) o = 0.0f;
        }
    }
    for (std::size_t j = 0; j < Q; ++j) {
        for (std::size_t k = 0; k < 4; ++k) {
            float s = out[j][k];
            for (std::size_t t = i; t < n; ++t) {
                if constexpr (Dot) {
                    s += r[k][t] * q[j][t];
                } else {
                    const float d = r[k][t] - q[j][t];
                    s = s + d * d;
                }
            }
            out[j][k] = Dot ? -s : s;
        }
    }
    return true;
}

}  // namespace

bool l2_distance_avx2_x4(const float* rows, std::size_t stride, const float* q, std::size_t n,
                         float out[4], const float* bound) {
    const float* r[4] = {rows, rows + stride, rows + 2 * stride, rows + 3 * stride};
    const float* qs[1] = {q};
    float result[1][4];
    if (!l2_rows4<1>(r, qs, n, result, bound)) return false;
    std::copy(result[0], result[0] + 4, out);
    return true;
}

void l2_distance_avx2_rows4(const float* const rows[4], const float* q, std::size_t n,
                            float out[4]) {
    const float* r[4] = {rows[0], rows[1], rows[2], rows[3]};
    const float* qs[1] = {q};
    float result[1][4];
    l2_rows4<1>(r, qs, n, result, nullptr);
    std::copy(result[0], result[0] + 4, out);
}

bool l2_distance_avx2_rows4_bounded(const float* const rows[4], const float* q, std::size_t n,
                                    float out[4], float bound) {
    const float* r[4] = {rows[0], rows[1], rows[2], rows[3]};
    const float* qs[1] = {q};
    float result[1][4];
    if (!l2_rows4<1>(r, qs, n, result, &bound)) return false;
    std::copy(result[0], result[0] + 4, out);
    return true;
}

bool l2_distance_avx2_2x4(const float* rows, std::size_t stride, const float* q0, const float* q1,
                          std::size_t n, float out0[4], float out1[4], const float* bounds) {
    const float* r[4] = {rows, rows + stride, rows + 2 * stride, rows + 3 * stride};
    const float* qs[2] = {q0, q1};
    float result[2][4];
    if (!l2_rows4<2>(r, qs, n, result, bounds)) return false;
    std::copy(result[0], result[0] + 4, out0);
    std::copy(result[1], result[1] + 4, out1);
    return true;
}

void inner_product_distance_avx2_x4(const float* rows, std::size_t stride, const float* q,
                                    std::size_t n, float out[4]) {
    const float* qs[1] = {q};
    float result[1][4];
    const float* r[4] = {rows, rows + stride, rows + 2 * stride, rows + 3 * stride};
    l2_rows4<1, true>(r, qs, n, result, nullptr);
    std::copy(result[0], result[0] + 4, out);
}

void inner_product_distance_avx2_2x4(const float* rows, std::size_t stride, const float* q0,
                                     const float* q1, std::size_t n, float out0[4], float out1[4]) {
    const float* qs[2] = {q0, q1};
    float result[2][4];
    const float* r[4] = {rows, rows + stride, rows + 2 * stride, rows + 3 * stride};
    l2_rows4<2, true>(r, qs, n, result, nullptr);
    std::copy(result[0], result[0] + 4, out0);
    std::copy(result[1], result[1] + 4, out1);
}

void inner_product_distance_avx2_rows4(const float* const rows[4], const float* q, std::size_t n,
                                       float out[4]) {
    const float* qs[1] = {q};
    float result[1][4];
    const float* r[4] = {rows[0], rows[1], rows[2], rows[3]};
    l2_rows4<1, true>(r, qs, n, result, nullptr);
    std::copy(result[0], result[0] + 4, out);
}

float l2_distance_neon(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
}

float inner_product_distance_scalar(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return -s;
}

float inner_product_distance_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float s = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
        }
        s = reduce_lanes(acc);
    }
    for (; i < n; ++i) s += a[i] * b[i];
    return -s;
}

float inner_product_distance_neon(const float* a, const float* b, std::size_t n) {
    return inner_product_distance_scalar(a, b, n);
}

float norm_avx2(const float* a, std::size_t n) {
    return std::sqrt(-inner_product_distance_avx2(a, a, n));
}

float cosine_distance_scalar(const float* a, const float* b, std::size_t n) {
    if (n == 0) return 1.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return cosine_from_sums(dot, na, nb);
}

namespace {

// The three sums of the one-pass cosine kernels: a.b, a.a and b.b, each in the order of
// inner_product_distance_avx2.
struct CosineSums {
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
};

inline CosineSums cosine_sums_avx2(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    if (n >= 8) {
        __m256 acc_dot = _mm256_setzero_ps();
        __m256 acc_na = _mm256_setzero_ps();
        __m256 acc_nb = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            __m256 va = _mm256_loadu_ps(a + i);
            __m256 vb = _mm256_loadu_ps(b + i);
            acc_dot = _mm256_fmadd_ps(va, vb, acc_dot);
            acc_na = _mm256_fmadd_ps(va, va, acc_na);
            acc_nb = _mm256_fmadd_ps(vb, vb, acc_nb);
        }
        dot = reduce_lanes(acc_dot);
        na = reduce_lanes(acc_na);
        nb = reduce_lanes(acc_nb);
    }
    for (; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return {dot, na, nb};
}

}  // namespace

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
    const CosineSums s = cosine_sums_avx2(a, b, n);
    return cosine_from_sums(s.dot, s.na, s.nb);
}

float cosine_distance_neon(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

float cosine_direction_distance_avx2(const float* a, const float* b, std::size_t n) {
    const CosineSums s = cosine_sums_avx2(a, b, n);
    return cosine_from_norms(s.dot, std::sqrt(s.na), std::sqrt(s.nb));
}

void normalize(const float* x, std::size_t n, float* out) {
    const float norm = norm_avx2(x, n);
    for (std::size_t t = 0; t < n; ++t) out[t] = norm == 0.0f ? 0.0f : x[t] / norm;
}

}  // namespace tavrin
