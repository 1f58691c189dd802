#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance.h"
#include "metric_policy.h"

// Vector codes: how a stored row is compressed (half floats, or one byte per value on a
// per-dimension range learned from data) and the kernels that score a float query
// against codes directly, without decoding them to a buffer first.
namespace tavrin {

// How an index stores its rows. The values are the file's codec codes.
enum class Codec : std::uint8_t { F32 = 0, F16 = 1, SQ8 = 2 };

// Code kernels. Every one reads n codes and n query floats, needs no alignment and sums
// in one fixed order: eight FMA lanes over blocks of eight, folded as (0+4, 1+5, 2+6,
// 3+7) then (t0 + t1) + (t2 + t3), then the tail in index order with fused steps. The
// _scalar forms follow exactly that order in plain code (the reference the tests hold
// the vector forms to, bit for bit); the rows4 forms (four codes, one query) and the
// queries4 forms (one code, four queries) equal the one-row form pair by pair.
// The L2 forms of those take a bound: they may stop halfway and return false (out
// unwritten) once all four partial sums have reached it, as the full sums then would;
// otherwise they return true with the same bits as without.
//
// SQ8 L2: sum of (qd[i] - scale[i] * c[i])^2, each difference rounded once (fused).
float sq8_l2_avx2(const std::uint8_t* code, const float* qd, const float* scale, std::size_t n);
float sq8_l2_scalar(const std::uint8_t* code, const float* qd, const float* scale, std::size_t n);
bool sq8_l2_avx2_rows4(const std::uint8_t* const codes[4], const float* qd, const float* scale,
                       std::size_t n, float out[4], const float* bound = nullptr);
bool sq8_l2_avx2_queries4(const std::uint8_t* code, const float* const qd[4], const float* scale,
                          std::size_t n, float out[4], const float* bound = nullptr);
// SQ8 dot: sum of qs[i] * c[i].
float sq8_dot_avx2(const std::uint8_t* code, const float* qs, std::size_t n);
float sq8_dot_scalar(const std::uint8_t* code, const float* qs, std::size_t n);
void sq8_dot_avx2_rows4(const std::uint8_t* const codes[4], const float* qs, std::size_t n,
                        float out[4]);
void sq8_dot_avx2_queries4(const std::uint8_t* code, const float* const qs[4], std::size_t n,
                           float out[4]);
// F16 L2: sum of (q[i] - h[i])^2 with h[i] the half code widened to float.
float f16_l2_avx2(const std::uint16_t* code, const float* q, std::size_t n);
float f16_l2_scalar(const std::uint16_t* code, const float* q, std::size_t n);
bool f16_l2_avx2_rows4(const std::uint16_t* const codes[4], const float* q, std::size_t n,
                       float out[4], const float* bound = nullptr);
bool f16_l2_avx2_queries4(const std::uint16_t* code, const float* const q[4], std::size_t n,
                          float out[4], const float* bound = nullptr);
// F16 dot: sum of q[i] * h[i].
float f16_dot_avx2(const std::uint16_t* code, const float* q, std::size_t n);
float f16_dot_scalar(const std::uint16_t* code, const float* q, std::size_t n);
void f16_dot_avx2_rows4(const std::uint16_t* const codes[4], const float* q, std::size_t n,
                        float out[4]);
void f16_dot_avx2_queries4(const std::uint16_t* code, const float* const q[4], std::size_t n,
                           float out[4]);

// IEEE half to float, exact, without processor support (the tests' reference).
float half_to_float(std::uint16_t h);

// A query made ready for one codec and metric: the floats the kernels read and the
// per-query constants. Filled by VectorCodec::prepare; reusable without allocating.
struct CodedQuery {
    std::vector<float> v;
    float base = 0.0f;  // SQ8 inner product and cosine: the query against the offsets
    float norm = 0.0f;  // cosine: norm_avx2 of the query
};

// One codec for rows of dim floats under one metric: training, encoding, decoding and
// the distance of a prepared query to a code.
//
// The distance is the metric against the decoded row, computed in the kernels' order:
// F16 scores the query against the half values; SQ8 rows decode to offset + scale * c,
// and L2 scores (q - offset) - scale * c per value, the inner product is
// -(sum(q * offset) + sum((q * scale) * c)), cosine takes that dot over the norms of the
// query and of the decoded row (cosine_from_norms). F32 holds no codes.
class VectorCodec {
  public:
    VectorCodec(Codec codec, std::size_t dim, Metric metric);

    Codec codec() const { return codec_; }
    std::size_t dim() const { return dim_; }
    // Bytes of one row's code: dim for SQ8, 2 * dim for F16, 0 for F32.
    std::size_t code_bytes() const { return code_bytes_; }
    // False only for SQ8 before train() or set_range().
    bool trained() const;
    // SQ8: offset = the low end of each dimension's range over the n rows, scale =
    // range / 255; from 32,768 rows on, one value in 32,768 at each end falls outside
    // the range. Other codecs learn nothing. Throws std::invalid_argument "training
    // vectors must be finite" and, for SQ8 without rows, "train() needs at least one
    // vector".
    void train(std::span<const float> data, std::size_t n);
    // train() for an index's own codec: an SQ8 range is learned once (std::logic_error
    // "train() has already been called" after that), and a refused call changes nothing.
    void train_once(std::span<const float> data, std::size_t n);
    // A stored SQ8 range; false (nothing changed) unless both have dim finite values and
    // every scale is >= 0.
    bool set_range(std::vector<float> offset, std::vector<float> scale);
    const std::vector<float>& offset() const { return offset_; }
    const std::vector<float>& scale() const { return scale_; }

    // The code of one finite row; SQ8 values outside the trained range are clamped to it.
    void encode(const float* row, std::uint8_t* code) const;
    void decode(const std::uint8_t* code, float* row) const;
    // norm_avx2 of the decoded row: what cosine divides by.
    float code_norm(const std::uint8_t* code, std::vector<float>& scratch) const;

    void prepare(const float* q, CodedQuery& out) const;
    float distance(const std::uint8_t* code, float code_norm, const CodedQuery& q) const;
    // distance() for four codes, bit for bit. Under L2 a bound may stop it early: it
    // then returns false (out unwritten), and every one of the four is >= bound.
    bool distance4(const std::uint8_t* const codes[4], const float norms[4], const CodedQuery& q,
                   float out[4], const float* bound = nullptr) const;
    // distance() of one code to four queries, bit for bit: the code is widened once for
    // all four, and the four sums run side by side instead of one chain. Bound as above.
    bool distance_queries4(const std::uint8_t* code, float code_norm,
                           const CodedQuery* const qs[4], float out[4],
                           const float* bound = nullptr) const;

  private:
    Codec codec_;
    std::size_t dim_;
    MetricPolicy policy_;
    std::size_t code_bytes_;  // read for every code the graph walk touches
    std::vector<float> offset_;  // SQ8 only, empty until trained
    std::vector<float> scale_;
};

}  // namespace tavrin
