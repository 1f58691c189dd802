#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "distance.h"

namespace tavrin {

namespace detail {

// Lloyd's iterations of training when the caller names none (IVF, PQ, the bindings).
inline constexpr std::size_t kDefaultTrainIters = 25;

// Final centroids (k x dim, row-major) and each point's nearest-centroid label.
struct KMeansResult {
    std::vector<float> centroids;
    std::vector<std::uint32_t> labels;
};

// Points are n rows of dim floats, row r at data + r * stride. k >= 1 is the
// caller's duty; k, dim and stride must be below 2^31.

// Throws std::invalid_argument "training vectors must be finite" when any of the n
// rows holds a NaN or an infinity: the one check every kind of training makes before
// it changes anything, since such a row turns centroids into NaN.
void require_finite_training(const float* data, std::size_t n, std::size_t stride,
                             std::size_t dim);

// Lloyd's algorithm from k distinct sampled rows, exactly max_iters iterations labelled
// by assign_by_panels, then a final BLAS assignment matching the returned centroids.
// Seeded MT19937, or the random device when seed is empty. Throws std::invalid_argument
// when n < k, then as require_finite_training. The centroids depend on the data, k, the
// iteration count and the seed only. With serial_products everything runs on the
// calling thread (every final product small enough that OpenBLAS keeps it there), for
// callers that run several of these side by side on their own workers.
KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                    std::size_t k, std::size_t max_iters, std::optional<std::uint32_t> seed,
                    bool serial_products = false);

// Progress of a controlled call counts rows assigned, n * (max_iters + 1) in all, and a
// cancelled call stops between blocks of rows (Cancelled).

// Labels every point with its nearest centroid through one sgemm per block of
// 1024 rows; scores are |c|^2 - 2 x.c and ties go to the lowest centroid.
void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                    std::size_t k, std::size_t dim, std::uint32_t* labels);

// The labels of k-means iterations: as assign_nearest, but each product x.c is one
// chain of fused multiply-adds in component order from 0, computed by the engine on its
// workers (parallel) or on the calling thread, so a label never depends on the thread
// count or the BLAS build. Polls for a stop request and counts progress per 64 rows.
void assign_by_panels(const float* data, std::size_t n, std::size_t stride,
                      const float* centroids, std::size_t k, std::size_t dim,
                      std::uint32_t* labels, bool parallel);

// Nearest centroid of one point by true squared L2; ties to the lowest index, 0 when
// no distance is below the largest finite float.
std::size_t nearest_centroid(const float* x, const float* centroids, std::size_t k,
                             std::size_t dim);

// Fills empty clusters (counts[c] == 0) with the points farthest from their means,
// then by splitting the largest cluster when too few points are off their means.
void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                           float* centroids, std::size_t k,
                           const std::vector<std::uint32_t>& labels,
                           std::vector<std::size_t>& counts);

}  // namespace detail

// The coarse step of an IVF index of this metric, on its own: k-means over the n rows of
// dim floats (over the rows scaled to unit length for Cosine), so the same seed gives
// the same centroids; labels are each row's nearest centroid under the metric, ties to
// the lowest. Throws std::invalid_argument for k = 0, k > n, dim = 0, sizes of 2^31 and
// more, and "training vectors must be finite".
detail::KMeansResult cluster(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                             std::size_t max_iters, std::optional<std::uint32_t> seed,
                             Metric metric);

}  // namespace tavrin
