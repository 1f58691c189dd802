/*
 * Packs the codes back to back, row s at s * code_bytes(), with norms in a parallel array.
 * Appending runs make_room(), resize(), then set() per new row; build_norms() instead derives
 * every norm from codes already in place.
 */
#include "coded_rows.h"

#include <algorithm>

#include "checks.h"
#include "parallel.h"

namespace tavrin::detail {

CodedRows::CodedRows(Codec codec, std::size_t dim, Metric metric)
    : codec_(codec, dim, metric),
      keeps_norms_(codec != Codec::F32 && MetricPolicy(metric).keeps_row_norms()) {}

void CodedRows::make_room(std::uint64_t rows) {
    std::uint64_t bytes;
    if (!checked_mul(rows, codec_.code_bytes(), &bytes)) throw std::length_error("vector::reserve");
    detail::make_room(codes_, bytes);
    if (keeps_norms_) detail::make_room(norms_, rows);
}

void CodedRows::resize(std::uint64_t rows) {
    // Unchecked product: make_room() for the same count has already ruled out overflow.
    codes_.resize(rows * codec_.code_bytes());
    if (keeps_norms_) norms_.resize(rows);
    rows_ = rows;
}

void CodedRows::set(std::uint64_t s, const float* row, std::vector<float>& scratch) {
    std::uint8_t* c = codes_.data() + s * codec_.code_bytes();
    codec_.encode(row, c);
    // Taken from the code just written, not from row, so it matches what distances decode.
    if (keeps_norms_) norms_[s] = codec_.code_norm(c, scratch);
}

void CodedRows::build_norms() {
    if (!keeps_norms_) return;
    // Each row's norm on its own, so blocks of rows share the worker threads.
    constexpr std::uint64_t kNormRows = 16384;
    std::vector<float> norms(rows_);
    // Rounds up: 40,000 rows give 3 blocks, the last holding 7,232; 0 rows give none.
    parallel_for((rows_ + kNormRows - 1) / kNormRows, [&](std::uint64_t b) {
        const std::uint64_t start = b * kNormRows, end = std::min(rows_, start + kNormRows);
        std::vector<float> decoded(codec_.dim());
        for (std::uint64_t s = start; s < end; ++s) norms[s] = codec_.code_norm(code(s), decoded);
    });
    norms_ = std::move(norms);
}

}  // namespace tavrin::detail
