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
