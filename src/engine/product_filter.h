#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "call_control.h"
#include "distance.h"
#include "filter_norms.h"

// A proven filter for batches: inner products of a tile of queries with a block of rows
// bound every distance from below, so only rows that may still enter a query's heap need
// the exact kernel. Shared by the exact batches and the IVF coarse step.
namespace tavrin {
class MetricPolicy;
}

namespace tavrin::detail {

// Widths the filter takes; wider vectors go the exact way.
constexpr std::size_t kFilterMaxDim = 65536;
// Queries per kernel call, and at most this many per tile.
constexpr std::size_t kFilterGroupQueries = 16;
constexpr std::size_t kFilterTileQueries = 128;
// Rows per kernel call.
constexpr std::size_t kFilterGroupRows = 6;

// Queries per tile for a batch of n: up to kFilterTileQueries, enough tiles to keep
// every worker thread busy.
std::size_t filter_tile(std::size_t n);

// One tile of queries (each with MetricPolicy::filter_takes) against the rows of one
// matrix, under one metric.
class ProductFilterTile {
public:
    // queries[j] points to dim floats, norms[j] is its MetricPolicy::filter_query_norm.
    ProductFilterTile(const MetricPolicy& policy, std::size_t dim, const float* const* queries,
                      const double* norms, std::size_t m);

    // Walks rows [start, end) (row r at rows + r * dim, filter norm norms[r]) in blocks
    // of block_rows (a multiple of kFilterGroupRows). Before a block, bound(j) is query
    // j's heap bound (NaN while it is not full); after it, visit(j, r) is called for every
    // row r of the block that may still beat that bound, in increasing r, query by query.
    // Every row left out has an exact distance (MetricPolicy::distance) >= bound(j), so a
    // heap that takes only strictly smaller distances ends the same as when it saw every row.
    // A visit that takes (j, span of rows) gets each query's rows of a block in one call
    // instead, so that it can score them in groups.
    template <typename Bound, typename Visit>
    void scan(const float* rows, const float* norms, std::uint64_t start, std::uint64_t end,
              std::size_t block_rows, Bound&& bound, Visit&& visit) {
        constexpr bool kWhole =
            std::is_invocable_v<Visit&, std::size_t, std::span<const std::uint32_t>>;
        for (std::uint64_t b = start; b < end; b += block_rows) {
            // A tile over a large index runs long: a cancelled call stops between blocks.
            poll_cancel();
            const std::uint64_t e = end - b < block_rows ? end : b + block_rows;
            const float max_a = prepare(norms, b, e);
            for (std::size_t j = 0; j < m_; ++j) thr_[j] = threshold(j, bound(j), max_a);
            collect(rows, squared_ ? norms + b : weights_.data(), b, e);
            for (std::size_t j = 0; j < m_; ++j) {
                if constexpr (kWhole) {
                    if (!candidates_[j].empty()) {
                        visit(j, std::span<const std::uint32_t>(candidates_[j]));
                    }
                } else {
                    for (const std::uint32_t r : candidates_[j]) visit(j, r);
                }
                candidates_[j].clear();
            }
        }
    }

private:
    // The block's largest filter norm (L2, inner product), and for the scaled filters
    // each row's factor in weights_.
    float prepare(const float* norms, std::uint64_t b, std::uint64_t e);
    // Smallest float t with: s >= t proves the exact distance >= top. NaN when the heap
    // is not full (top NaN): then no comparison holds and every row is a candidate.
    float threshold(std::size_t j, float top, float max_a) const;
    // a[r - b] is row r's term of the kernel's finish.
    void collect(const float* rows, const float* a, std::uint64_t b, std::uint64_t e);

    Metric metric_;
    bool squared_;  // L2: rows scored by differences, the row's term its filter norm
    std::size_t dim_, m_, groups_;
    double c_, c_max_, exact_, eta_;
    std::vector<float> weights_;
    std::vector<double> b_;
    std::vector<float> packed_;  // query j's value t at [group][t][j % 16]
    std::vector<float> thr_;
    std::vector<std::vector<std::uint32_t>> candidates_;
};

}  // namespace tavrin::detail
