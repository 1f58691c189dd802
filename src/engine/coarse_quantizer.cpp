// The coarse step: centroids and their norms, the cluster a row joins, and probing.
#include "coarse_quantizer.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "checks.h"
#include "kmeans.h"
#include "parallel.h"
#include "product_filter.h"

namespace tavrin {
namespace detail {
namespace {
// Centroids per refresh of the coarse filter's thresholds: small, so that the probe
// heaps fill and start bounding early in a list of a few hundred centroids.
constexpr std::size_t kCoarseBlock = 8 * kFilterGroupRows;
}  // namespace

CoarseQuantizer::CoarseQuantizer(std::size_t dim, std::size_t nlist, Metric metric)
    : dim_(dim), nlist_(nlist), policy_(metric) {}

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
    return !policy_.squared_l2()
               ? assign(x)
               : static_cast<std::uint32_t>(nearest_centroid(x, centroids_.data(), nlist_, dim_));
}

void CoarseQuantizer::nearest_batch(const float* data, std::size_t n,
                                    std::uint32_t* labels) const {
    if (!policy_.squared_l2()) {
        parallel_for(n, [&](std::uint64_t i) { labels[i] = assign(data + i * dim_); });
    } else {
        assign_nearest(data, n, dim_, centroids_.data(), nlist_, dim_, labels);
    }
}

void CoarseQuantizer::compute_norms() {
    centroid_norms_.clear();
    centroid_filter_norms_.clear();
    const std::size_t count = centroids_.size() / dim_;
    // The policy's stored norms: Cosine's serve the exact distance and the filter, the
    // others' only the filter, so a width beyond the filter's keeps none.
    if (!policy_.keeps_row_norms() && dim_ > kFilterMaxDim) return;
    std::vector<float>& norms =
        policy_.keeps_row_norms() ? centroid_norms_ : centroid_filter_norms_;
    norms.resize(count);
    policy_.stored_norms(centroids_.data(), count, dim_, norms.data());
}

float CoarseQuantizer::distance(const float* q, float q_norm, std::size_t c) const {
    return policy_.distance(centroids_.data() + c * dim_,
                            centroid_norms_.empty() ? 0.0f : centroid_norms_[c], q, q_norm, dim_);
}

std::uint16_t CoarseQuantizer::assign(const float* x) const {
    const float x_norm = policy_.norm(x, dim_);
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
        policy_.distance4(centroids_.data() + c * dim_, dim_, x, dim_, norms_at(c), x_norm, d);
        for (std::size_t r = 0; r < 4; ++r) take(d[r], c + r);
    }
    for (; c < nlist_; ++c) take(distance(x, x_norm, c), c);
    return static_cast<std::uint16_t>(best);
}

void CoarseQuantizer::probe_pair(const float* q0, const float* q1, ProbeHeap& heap0,
                                 ProbeHeap* heap1) const {
    const float norms[2] = {policy_.norm(q0, dim_), q1 != nullptr ? policy_.norm(q1, dim_) : 0.0f};
    // Four centroids per kernel call; under L2 a group whose partial sums all reach the
    // heaps' bounds cannot enter them and is dropped halfway.
    std::size_t c = 0;
    float d0[4], d1[4];
    for (; c + 4 <= nlist_; c += 4) {
        const float* group = centroids_.data() + c * dim_;
        if (q1 != nullptr) {
            const float bounds[2] = {heap0.bound(), heap1->bound()};
            if (!policy_.distance2x4(group, dim_, q0, q1, dim_, norms_at(c), norms, d0, d1,
                                     bounds)) {
                continue;
            }
        } else {
            const float bound = heap0.bound();
            if (!policy_.distance4(group, dim_, q0, dim_, norms_at(c), norms[0], d0, &bound)) {
                continue;
            }
        }
        for (std::size_t r = 0; r < 4; ++r) {
            const auto cluster = static_cast<std::uint16_t>(c + r);
            heap0.push(d0[r], cluster);
            if (q1 != nullptr) heap1->push(d1[r], cluster);
        }
    }
    for (; c < nlist_; ++c) {
        const auto cluster = static_cast<std::uint16_t>(c);
        heap0.push(distance(q0, norms[0], c), cluster);
        if (q1 != nullptr) heap1->push(distance(q1, norms[1], c), cluster);
    }
}

void CoarseQuantizer::probe_rows(const float* q, float q_norm,
                                 std::span<const std::uint32_t> cs, ProbeHeap& heap) const {
    std::size_t i = 0;
    float d[4];
    for (; i + 4 <= cs.size(); i += 4) {
        const float* rows[4];
        for (std::size_t r = 0; r < 4; ++r) rows[r] = centroids_.data() + cs[i + r] * dim_;
        // The bound only falls as the heap takes pairs, so four centroids whose partial
        // sums already reach it could not enter it later either.
        const auto norm_of = [&](std::size_t r) { return centroid_norms_[cs[i + r]]; };
        if (!policy_.distance_rows4(rows, q, dim_, norm_of, q_norm, d, heap.bound())) continue;
        for (std::size_t r = 0; r < 4; ++r) heap.push(d[r], static_cast<std::uint16_t>(cs[i + r]));
    }
    for (; i < cs.size(); ++i) {
        heap.push(distance(q, q_norm, cs[i]), static_cast<std::uint16_t>(cs[i]));
    }
}

void CoarseQuantizer::probe(const float* q, ProbeHeap& heap) const {
    probe_pair(q, nullptr, heap, nullptr);
}

void CoarseQuantizer::probe_tile(const float* const* queries, const double* b, std::size_t m,
                                 std::vector<ProbeHeap>& heaps) const {
    // Centroids reach each heap in increasing order and every one left out could not
    // have entered it, so each heap ends as in query(): the same lists, in the same order.
    // Cosine: b holds norm_avx2 of each query, the float search() scores with.
    ProductFilterTile filter(policy_, dim_, queries, b, m);
    filter.scan(
        centroids_.data(),
        policy_.filter_row_norms(centroid_norms_.data(), centroid_filter_norms_.data()), 0,
        nlist_, kCoarseBlock, [&](std::size_t j) { return heaps[j].bound(); },
        [&](std::size_t j, std::span<const std::uint32_t> cs) {
            probe_rows(queries[j], static_cast<float>(b[j]), cs, heaps[j]);
        });
}

}  // namespace detail
}  // namespace tavrin
