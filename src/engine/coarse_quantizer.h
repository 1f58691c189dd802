// The coarse step of the inverted file: nlist centroids under one metric and the norms
// kept beside them, the cluster a row joins (one row or a batch), and probing: the
// nprobe nearest centroids of a query, alone, in pairs, or a tile through the product
// filter. Every probe of a query ends with the same heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "metric_policy.h"
#include "top_k.h"

namespace tavrin {
namespace detail {

class CoarseQuantizer {
  public:
    // The nprobe nearest (distance, cluster) pairs; among equal distances the smaller
    // cluster number wins, and lists are visited farthest first.
    using ProbeHeap = BoundedMaxHeap<std::uint16_t>;

    CoarseQuantizer(std::size_t dim, std::size_t nlist, Metric metric);

    // Room for the nlist centroids; throws std::length_error "vector::reserve" when
    // nlist * dim floats cannot exist.
    void reserve();
    // Takes nlist trained (or loaded) centroids of dim floats, or none, and their norms.
    void set(std::vector<float> centroids);
    // Back to no centroids.
    void clear();
    const std::vector<float>& centroids() const { return centroids_; }
    const float* centroid(std::size_t c) const { return centroids_.data() + c * dim_; }

    // The cluster one added row joins: L2 by the exact nearest-centroid scan (ties to
    // the lower number), other metrics by assign().
    std::uint32_t nearest(const float* x) const;
    // The clusters of n added rows: L2 by the BLAS assignment, other metrics by assign()
    // row by row on the workers.
    void nearest_batch(const float* data, std::size_t n, std::uint32_t* labels) const;
    // Metrics other than L2: the nearest centroid of x by the metric, four centroids per
    // kernel call (ties and NaN to the lower number).
    std::uint16_t assign(const float* x) const;
    // Distance of q to centroid c by the metric (q_norm read for Cosine).
    float distance(const float* q, float q_norm, std::size_t c) const;

    // A single query's probe: probe_pair() without a second query.
    void probe(const float* q, ProbeHeap& heap) const;
    // Every centroid scored against q0 (and q1 when not null) with the policy's grouped
    // kernels, four centroids per call, into the heaps: the same distances as distance(),
    // pushed in the same order (L2 drops groups that cannot enter the heaps).
    void probe_pair(const float* q0, const float* q1, ProbeHeap& heap0, ProbeHeap* heap1) const;
    // The probes of m queries (b: each one's filter norm, Cosine: norm_avx2) through the
    // bounded product filter, into heaps[0..m); each ends as with probe().
    void probe_tile(const float* const* queries, const double* b, std::size_t m,
                    std::vector<ProbeHeap>& heaps) const;

  private:
    // Centroids cs (any order) scored against q four per kernel call and pushed in that
    // order: the heap ends as with distance() pushed one by one.
    void probe_rows(const float* q, float q_norm, std::span<const std::uint32_t> cs,
                    ProbeHeap& heap) const;
    // The exact norms of centroids c.. (Cosine), else null: the grouped kernels read
    // them under Cosine only.
    const float* norms_at(std::size_t c) const {
        return centroid_norms_.empty() ? nullptr : centroid_norms_.data() + c;
    }
    // The policy's stored norm of each centroid (the others' only up to the filter's width).
    void compute_norms();

    std::size_t dim_;
    std::size_t nlist_;
    MetricPolicy policy_;
    std::vector<float> centroids_;
    std::vector<float> centroid_norms_;  // Cosine only
    // L2, InnerProduct: filter_norm of each centroid, for the batch probe's filter
    // (Cosine's filter uses centroid_norms_).
    std::vector<float> centroid_filter_norms_;
};

}  // namespace detail
}  // namespace tavrin
