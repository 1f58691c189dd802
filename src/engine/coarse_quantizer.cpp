// The coarse step: centroids and their norms, the cluster a row joins, and probing.
#include "coarse_quantizer.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "kmeans.h"
#include "parallel.h"
#include "product_filter.h"
#include "serialize.h"

namespace tavrin {
namespace detail {
namespace {
// Centroids per refresh of the coarse filter's thresholds: small, so that the probe
// heaps fill and start bounding early in a list of a few hundred centroids.
constexpr std::size_t kCoarseBlock = 8 * kFilterGroupRows;
}  // namespace

CoarseQuantizer::CoarseQuantizer(std::size_t dim, std::size_t nlist, Metric metric)
    : dim_(dim), nlist_(nlist), metric_(metric) {}

void CoarseQuantizer::reserve() {
    std::uint64_t total;
    if (!checked_mul(nlist_, dim_, &total) || total > centroids_.max_size()) {
        throw std::length_error("vector::reserve");
    }
    centroids_.reserve(total);
}

void CoarseQuantizer::set(std::vector<float> centroids) {
    centroids_ = std::move(centroids);
    compute_norms();
}

void CoarseQuantizer::clear() {
    centroids_.clear();
    centroid_norms_.clear();
    centroid_filter_norms_.clear();
}

std::uint32_t CoarseQuantizer::nearest(const float* x) const {
    return metric_ != Metric::L2
               ? assign(x)
               : static_cast<std::uint32_t>(nearest_centroid(x, centroids_.data(), nlist_, dim_));
}

void CoarseQuantizer::nearest_batch(const float* data, std::size_t n,
                                    std::uint32_t* labels) const {
    if (metric_ != Metric::L2) {
        parallel_for(n, [&](std::uint64_t i) { labels[i] = assign(data + i * dim_); });
    } else {
        assign_nearest(data, n, dim_, centroids_.data(), nlist_, dim_, labels);
    }
}

void CoarseQuantizer::compute_norms() {
    centroid_norms_.clear();
    centroid_filter_norms_.clear();
    const std::size_t count = centroids_.size() / dim_;
    if (metric_ != Metric::Cosine && dim_ <= kFilterMaxDim) {
        centroid_filter_norms_ = filter_norms(centroids_.data(), count, dim_);
    }
    if (metric_ != Metric::Cosine) return;
    centroid_norms_.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        centroid_norms_[c] = norm_avx2(centroids_.data() + c * dim_, dim_);
    }
}

float CoarseQuantizer::distance(const float* q, float q_norm, std::size_t c) const {
    return metric_distance_avx2(metric_, centroids_.data() + c * dim_,
                                centroid_norms_.empty() ? 0.0f : centroid_norms_[c], q, q_norm,
                                dim_);
}

std::uint16_t CoarseQuantizer::assign(const float* x) const {
    const float x_norm = metric_ == Metric::Cosine ? norm_avx2(x, dim_) : 0.0f;
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::max();
    const auto take = [&](float d, std::size_t c) {
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    };
    std::size_t c = 0;
    float d[4];
    for (; c + 4 <= nlist_; c += 4) {
        inner_product_distance_avx2_x4(centroids_.data() + c * dim_, dim_, x, dim_, d);
        finish_dot(c, x_norm, d);
        for (std::size_t r = 0; r < 4; ++r) take(d[r], c + r);
    }
    for (; c < nlist_; ++c) take(distance(x, x_norm, c), c);
    return static_cast<std::uint16_t>(best);
}

void CoarseQuantizer::finish_dot(std::size_t c, float q_norm, float d[4]) const {
    if (metric_ != Metric::Cosine) return;
    for (std::size_t r = 0; r < 4; ++r) {
        d[r] = cosine_from_norms(-d[r], centroid_norms_[c + r], q_norm);
    }
}

void CoarseQuantizer::probe_dot(const float* q0, const float* q1, ProbeHeap& heap0,
                                ProbeHeap* heap1) const {
    const bool cosine = metric_ == Metric::Cosine;
    const float norm0 = cosine ? norm_avx2(q0, dim_) : 0.0f;
    const float norm1 = cosine && q1 != nullptr ? norm_avx2(q1, dim_) : 0.0f;
    std::size_t c = 0;
    float d0[4], d1[4];
    for (; c + 4 <= nlist_; c += 4) {
        const float* group = centroids_.data() + c * dim_;
        if (q1 != nullptr) {
            inner_product_distance_avx2_2x4(group, dim_, q0, q1, dim_, d0, d1);
            finish_dot(c, norm1, d1);
        } else {
            inner_product_distance_avx2_x4(group, dim_, q0, dim_, d0);
        }
        finish_dot(c, norm0, d0);
        for (std::size_t r = 0; r < 4; ++r) {
            const auto cluster = static_cast<std::uint16_t>(c + r);
            heap0.push(d0[r], cluster);
            if (q1 != nullptr) heap1->push(d1[r], cluster);
        }
    }
    for (; c < nlist_; ++c) {
        const auto cluster = static_cast<std::uint16_t>(c);
        heap0.push(distance(q0, norm0, c), cluster);
        if (q1 != nullptr) heap1->push(distance(q1, norm1, c), cluster);
    }
}

void CoarseQuantizer::probe_rows(const float* q, float q_norm,
                                 std::span<const std::uint32_t> cs, ProbeHeap& heap) const {
    std::size_t i = 0;
    float d[4];
    for (; i + 4 <= cs.size(); i += 4) {
        const float* rows[4];
        for (std::size_t r = 0; r < 4; ++r) rows[r] = centroids_.data() + cs[i + r] * dim_;
        if (metric_ == Metric::L2) {
            // The bound only falls as the heap takes pairs, so four centroids whose
            // partial sums already reach it could not enter it later either.
            if (!l2_distance_avx2_rows4_bounded(rows, q, dim_, d, heap.bound())) continue;
        } else {
            inner_product_distance_avx2_rows4(rows, q, dim_, d);
            if (metric_ == Metric::Cosine) {
                for (std::size_t r = 0; r < 4; ++r) {
                    d[r] = cosine_from_norms(-d[r], centroid_norms_[cs[i + r]], q_norm);
                }
            }
        }
        for (std::size_t r = 0; r < 4; ++r) heap.push(d[r], static_cast<std::uint16_t>(cs[i + r]));
    }
    for (; i < cs.size(); ++i) {
        heap.push(distance(q, q_norm, cs[i]), static_cast<std::uint16_t>(cs[i]));
    }
}

void CoarseQuantizer::probe(const float* q, ProbeHeap& heap) const {
    if (metric_ != Metric::L2) {
        probe_dot(q, nullptr, heap, nullptr);
        return;
    }
    // Four centroids per kernel call; a group whose partial sums all reach the heap's
    // bound cannot enter it and is dropped halfway.
    std::size_t c = 0;
    float d[4];
    for (; c + 4 <= nlist_; c += 4) {
        const float bound = heap.bound();
        if (!l2_distance_avx2_x4(centroids_.data() + c * dim_, dim_, q, dim_, d, &bound)) {
            continue;
        }
        for (std::size_t r = 0; r < 4; ++r) {
            heap.push(d[r], static_cast<std::uint16_t>(c + r));
        }
    }
    for (; c < nlist_; ++c) {
        heap.push(l2_distance_avx2(centroids_.data() + c * dim_, q, dim_),
                  static_cast<std::uint16_t>(c));
    }
}

void CoarseQuantizer::probe_tile(const float* const* queries, const double* b, std::size_t m,
                                 std::vector<ProbeHeap>& heaps) const {
    // Centroids reach each heap in increasing order and every one left out could not
    // have entered it, so each heap ends as in query(): the same lists, in the same order.
    // Cosine: b holds norm_avx2 of each query, the float search() scores with.
    ProductFilterTile filter(metric_, dim_, queries, b, m);
    filter.scan(
        centroids_.data(),
        metric_ == Metric::Cosine ? centroid_norms_.data() : centroid_filter_norms_.data(), 0,
        nlist_, kCoarseBlock, [&](std::size_t j) { return heaps[j].bound(); },
        [&](std::size_t j, std::span<const std::uint32_t> cs) {
            probe_rows(queries[j], static_cast<float>(b[j]), cs, heaps[j]);
        });
}

}  // namespace detail
}  // namespace tavrin
