#include "distance.h"

#include <immintrin.h>

#include <cmath>

namespace tavrin {
namespace {

constexpr float kCosineEpsilon = 1e-10f;

// Folds eight lanes as t = (0+4, 1+5, 2+6, 3+7), then (t0 + t1) + (t2 + t3).
inline float reduce_lanes(__m256 acc) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    float lanes[4];
    _mm_storeu_ps(lanes, t);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

inline float cosine_from_sums(float dot, float na, float nb) {
    float denom = std::sqrt(na) * std::sqrt(nb);
    // False for a NaN denominator, so NaN input gives a NaN result.
    if (denom < kCosineEpsilon) return 1.0f;
    return 1.0f - dot / denom;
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

void l2_distance_avx2_x4(const float* rows, std::size_t stride, const float* q, std::size_t n,
                         float out[4]) {
    const float* r0 = rows;
    const float* r1 = rows + stride;
    const float* r2 = rows + 2 * stride;
    const float* r3 = rows + 3 * stride;
    std::size_t i = 0;
    if (n >= 8) {
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
        __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 qv = _mm256_loadu_ps(q + i);
            const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(r0 + i), qv);
            const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(r1 + i), qv);
            const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(r2 + i), qv);
            const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(r3 + i), qv);
            acc0 = _mm256_fmadd_ps(d0, d0, acc0);
            acc1 = _mm256_fmadd_ps(d1, d1, acc1);
            acc2 = _mm256_fmadd_ps(d2, d2, acc2);
            acc3 = _mm256_fmadd_ps(d3, d3, acc3);
        }
        // Per row: t = (0+4, 1+5, 2+6, 3+7), then hadd twice gives (t0 + t1) + (t2 + t3),
        // the order reduce_lanes uses.
        const auto fold = [](__m256 acc) {
            return _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
        };
        const __m128 sums = _mm_hadd_ps(_mm_hadd_ps(fold(acc0), fold(acc1)),
                                        _mm_hadd_ps(fold(acc2), fold(acc3)));
        _mm_storeu_ps(out, sums);
    } else {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
    }
    for (std::size_t r = 0; r < 4; ++r) {
        const float* row = rows + r * stride;
        float s = out[r];
        for (std::size_t j = i; j < n; ++j) {
            const float d = row[j] - q[j];
            s = s + d * d;
        }
        out[r] = s;
    }
}

float l2_distance_neon(const float* a, const float* b, std::size_t n) {
    return l2_distance_scalar(a, b, n);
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

float cosine_distance_avx2(const float* a, const float* b, std::size_t n) {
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
    return cosine_from_sums(dot, na, nb);
}

float cosine_distance_neon(const float* a, const float* b, std::size_t n) {
    return cosine_distance_scalar(a, b, n);
}

}  // namespace tavrin
