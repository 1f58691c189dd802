// Empty-cluster repair between Lloyd's iterations: the farthest points from their means
// take the empty clusters, and the largest clusters are split when too few are off.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "distance.h"
#include "kmeans.h"

namespace tavrin::detail {
namespace {

// Compared with a squared distance, so a point within about 0.001 of its mean counts as lying on
// it. The bound is absolute and does not scale with the data.
constexpr float kOnMean = 1e-6f;
constexpr float kSplitUp = 1.0009765625f;    // 1 + 2^-10
constexpr float kSplitDown = 0.9990234375f;  // 1 - 2^-10

}  // namespace

void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                           float* centroids, std::size_t k,
                           const std::vector<std::uint32_t>& labels,
                           std::vector<std::size_t>& counts) {
    std::vector<std::size_t> empty;
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] == 0) empty.push_back(c);
    }
    if (empty.empty()) return;
    const std::size_t m = empty.size();

    // Min-heap of the m farthest points (distance, index); greater<> puts the smallest on top.
    using Pair = std::pair<float, std::size_t>;
    std::vector<Pair> heap;
    heap.reserve(m);
    const auto cmp = std::greater<Pair>();
    for (std::size_t i = 0; i < n; ++i) {
        const float d = l2_distance_avx2(data + i * stride, centroids + labels[i] * dim, dim);
        // A copy of such a point would only duplicate the centroid it already belongs to.
        if (d < kOnMean) continue;
        if (heap.size() < m) {
            heap.emplace_back(d, i);
            std::push_heap(heap.begin(), heap.end(), cmp);
        } else if (d > heap.front().first) {
            std::pop_heap(heap.begin(), heap.end(), cmp);
            heap.back() = {d, i};
            std::push_heap(heap.begin(), heap.end(), cmp);
        }
    }

    std::size_t next = 0;
    // Pops run from nearest to farthest: with empty clusters 2 and 5 and kept distances 9 and 4,
    // cluster 2 gets the point at 4 and cluster 5 the one at 9. Their counts stay 0, so the split
    // below does not choose them as donors.
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        const float* row = data + heap.back().second * stride;
        std::copy(row, row + dim, centroids + empty[next++] * dim);
        heap.pop_back();
    }

    for (; next < m; ++next) {
        const std::size_t e = empty[next];
        std::size_t largest = 0;
        for (std::size_t c = 1; c < k; ++c) {
            if (counts[c] > counts[largest]) largest = c;
        }
        float* src = centroids + largest * dim;
        float* dst = centroids + e * dim;
        // dst is written first because it needs the unscaled src.
        for (std::size_t t = 0; t < dim; ++t) {
            dst[t] = kSplitUp * src[t];
            src[t] = kSplitDown * src[t];
        }
        // Halving the counts lets the next empty cluster pick another donor: 7 becomes 3 and 4,
        // after which a cluster of 5 is the largest.
        const std::size_t half = counts[largest] / 2;
        counts[e] = half;
        counts[largest] -= half;
    }
}

}  // namespace tavrin::detail
