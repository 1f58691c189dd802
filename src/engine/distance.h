#pragma once

#include <cstddef>
#include <cstdint>

// Exact distances between two float32 vectors of n values. All of them read exactly
// n elements from each pointer, need no alignment, allocate nothing and never throw.
// Sums are kept in float32; the _scalar forms add strictly in index order.
namespace tavrin {

// How an index measures distance; smaller is always nearer. L2 is squared Euclidean,
// InnerProduct the negated inner product, Cosine 1 - cos (1 against a zero vector).
// The values are the file's metric codes.
enum class Metric : std::uint8_t { L2 = 0, InnerProduct = 1, Cosine = 2 };

// Squared Euclidean distance, sum of (a[i] - b[i])^2.
float l2_distance_scalar(const float* a, const float* b, std::size_t n);
// Same metric with eight FMA lanes, folded as (0+4, 1+5, 2+6, 3+7), then the tail in order.
float l2_distance_avx2(const float* a, const float* b, std::size_t n);
// l2_distance_avx2(rows + r * stride, q, n) for r = 0..3, bit for bit, sharing the
// query loads and the lane reductions across the four rows. Given a bound (NaN for
// none), it may stop halfway and return false, out unwritten, when all four partial
// sums already reach it; otherwise it returns true.
bool l2_distance_avx2_x4(const float* rows, std::size_t stride, const float* q, std::size_t n,
                         float out[4], const float* bound = nullptr);
// The same for four rows anywhere in memory (graph neighbours), bit for bit.
void l2_distance_avx2_rows4(const float* const rows[4], const float* q, std::size_t n,
                            float out[4]);
// The same with a bound, as l2_distance_avx2_x4 takes it (filter survivors).
bool l2_distance_avx2_rows4_bounded(const float* const rows[4], const float* q, std::size_t n,
                                    float out[4], float bound);
// The same for two queries at once: out0 for q0, out1 for q1. Given bounds (one per
// query, NaN for none), it may stop halfway and return false when every partial sum
// already reaches its query's bound, so every distance would be >= it; then out0 and
// out1 are left unwritten. Otherwise it returns true with the exact results.
bool l2_distance_avx2_2x4(const float* rows, std::size_t stride, const float* q0, const float* q1,
                          std::size_t n, float out0[4], float out1[4],
                          const float* bounds = nullptr);
// Arm entry point; on x86-64 builds it returns l2_distance_scalar.
float l2_distance_neon(const float* a, const float* b, std::size_t n);

// Negated inner product, -(sum of a[i] * b[i]); the negation is exact, so ascending
// distance is descending similarity.
float inner_product_distance_scalar(const float* a, const float* b, std::size_t n);
// Same metric with eight FMA lanes folded like l2_distance_avx2, then the tail in order.
float inner_product_distance_avx2(const float* a, const float* b, std::size_t n);
// inner_product_distance_avx2(rows + r * stride, q, n) for r = 0..3, bit for bit, for one
// query or two (out0 for q0, out1 for q1), sharing loads and lane folds.
void inner_product_distance_avx2_x4(const float* rows, std::size_t stride, const float* q,
                                    std::size_t n, float out[4]);
void inner_product_distance_avx2_2x4(const float* rows, std::size_t stride, const float* q0,
                                     const float* q1, std::size_t n, float out0[4], float out1[4]);
// inner_product_distance_avx2(rows[r], q, n) for r = 0..3, bit for bit.
void inner_product_distance_avx2_rows4(const float* const rows[4], const float* q, std::size_t n,
                                       float out[4]);
// Arm entry point; on x86-64 builds it returns inner_product_distance_scalar.
float inner_product_distance_neon(const float* a, const float* b, std::size_t n);

// 1 - cos(a, b); exactly 1.0 when the norm product is below 1e-10 (zero rows, n = 0).
// What lumo.cosine_distance gives; the indexes score tiny rows by direction instead.
float cosine_distance_scalar(const float* a, const float* b, std::size_t n);
float cosine_distance_avx2(const float* a, const float* b, std::size_t n);
// Arm entry point; on x86-64 builds it returns cosine_distance_scalar.
float cosine_distance_neon(const float* a, const float* b, std::size_t n);

// The indexes' cosine: norm_avx2(a, n) is sqrt(-inner_product_distance_avx2(a, a, n)),
// and cosine_from_norms(dot, norm_a, norm_b) is 1 - dot / (norm_a * norm_b), exactly 1.0
// only when a norm is zero, so tiny rows and queries are scored by their direction (a
// norm product below 1e-10 is divided in double). Where the norm product is 1e-10 or
// more, cosine_from_norms(-inner_product_distance_avx2(a, b, n), norm_avx2(a, n),
// norm_avx2(b, n)) equals cosine_distance_avx2(a, b, n) bit for bit.
float norm_avx2(const float* a, std::size_t n);
float cosine_from_norms(float dot, float norm_a, float norm_b);
// That distance for one pair in one pass, for kinds that keep no norms.
float cosine_direction_distance_avx2(const float* a, const float* b, std::size_t n);
// x scaled to unit norm (by norm_avx2) into out; a zero vector stays zero, NaN stays NaN.
void normalize(const float* x, std::size_t n, float* out);

// Scans of cold rows fetch this far ahead themselves: the hardware prefetchers stop at
// each 4 KiB page, which a scan of 512-byte rows crosses every eighth row.
constexpr std::size_t kPrefetchBytes = 4096;

// Rows ahead of a scan of n-float rows that cover kPrefetchBytes.
inline std::size_t prefetch_distance(std::size_t n) {
    const std::size_t bytes = n * sizeof(float);
    return (kPrefetchBytes + bytes - 1) / bytes;
}

// Asks for the cache lines of rows [row, row + count * n) without waiting for them.
inline void prefetch_rows(const float* row, std::size_t n, std::size_t count = 1) {
    const char* p = reinterpret_cast<const char*>(row);
    const std::size_t bytes = count * n * sizeof(float);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
}

}  // namespace tavrin
