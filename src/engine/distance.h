#pragma once

#include <cstddef>

// Exact distances between two float32 vectors of n values. All six read exactly
// n elements from each pointer, need no alignment, allocate nothing and never throw.
// Sums are kept in float32; the _scalar forms add strictly in index order.
namespace tavrin {

// Squared Euclidean distance, sum of (a[i] - b[i])^2.
float l2_distance_scalar(const float* a, const float* b, std::size_t n);
// Same metric with eight FMA lanes, folded as (0+4, 1+5, 2+6, 3+7), then the tail in order.
float l2_distance_avx2(const float* a, const float* b, std::size_t n);
// l2_distance_avx2(rows + r * stride, q, n) for r = 0..3, bit for bit, sharing the
// query loads and the lane reductions across the four rows.
void l2_distance_avx2_x4(const float* rows, std::size_t stride, const float* q, std::size_t n,
                         float out[4]);
// The same for two queries at once: out0 for q0, out1 for q1. Given bounds (one per
// query, NaN for none), it may stop halfway and return false when every partial sum
// already reaches its query's bound, so every distance would be >= it; then out0 and
// out1 are left unwritten. Otherwise it returns true with the exact results.
bool l2_distance_avx2_2x4(const float* rows, std::size_t stride, const float* q0,
                          const float* q1, std::size_t n, float out0[4], float out1[4],
                          const float* bounds = nullptr);
// Arm entry point; on x86-64 builds it returns l2_distance_scalar.
float l2_distance_neon(const float* a, const float* b, std::size_t n);

// 1 - cos(a, b); exactly 1.0 when the norm product is below 1e-10 (zero rows, n = 0).
float cosine_distance_scalar(const float* a, const float* b, std::size_t n);
float cosine_distance_avx2(const float* a, const float* b, std::size_t n);
// Arm entry point; on x86-64 builds it returns cosine_distance_scalar.
float cosine_distance_neon(const float* a, const float* b, std::size_t n);

}  // namespace tavrin
