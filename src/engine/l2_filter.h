#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A proven filter for L2 batches: inner products of a tile of queries with a block of
// rows bound every distance from below, so only rows that may still enter a query's
// heap need the exact kernel. Shared by the exact batches and the IVF coarse step.
namespace tavrin::detail {

// Widths the filter takes; wider vectors go the exact way.
constexpr std::size_t kFilterMaxDim = 65536;
// Queries per kernel call, and at most this many per tile.
constexpr std::size_t kFilterGroupQueries = 16;
constexpr std::size_t kFilterTileQueries = 128;
// Rows per kernel call.
constexpr std::size_t kFilterGroupRows = 6;

// Sum of x[t]^2 in double.
double filter_squared_norm(const float* x, std::size_t dim);
// A row's filter norm: its squared norm rounded to float, or NaN for a row the filter
// cannot bound (then it is always scored exactly).
float filter_norm(const float* x, std::size_t dim);
std::vector<float> filter_norms(const float* data, std::size_t n, std::size_t dim);
// True when a query of this squared norm can go through the filter.
bool filter_takes(double squared_norm);

// Queries per tile for a batch of n: up to kFilterTileQueries, enough tiles to keep
// every worker thread busy.
std::size_t filter_tile(std::size_t n);

// One tile of queries (each with filter_takes(norm)) against the rows of one matrix.
class L2FilterTile {
public:
    // queries[j] points to dim floats, norms[j] is its filter_squared_norm.
    L2FilterTile(std::size_t dim, const float* const* queries, const double* norms,
                 std::size_t m);

    // Walks rows [start, end) (row r at rows + r * dim, filter norm norms[r]) in blocks
    // of block_rows (a multiple of kFilterGroupRows). Before a block, bound(j) is query
    // j's heap bound (NaN while it is not full); after it, visit(j, r) is called for every
    // row r of the block that may still beat that bound, in increasing r, query by query.
    // Every row left out has an exact l2_distance_avx2 >= bound(j), so a heap that takes
    // only strictly smaller distances ends the same as when it saw every row.
    template <typename Bound, typename Visit>
    void scan(const float* rows, const float* norms, std::uint64_t start, std::uint64_t end,
              std::size_t block_rows, Bound&& bound, Visit&& visit) {
        for (std::uint64_t b = start; b < end; b += block_rows) {
            const std::uint64_t e = end - b < block_rows ? end : b + block_rows;
            float max_a = 0.0f;
            for (std::uint64_t r = b; r < e; ++r) {
                if (norms[r] > max_a) max_a = norms[r];  // false for NaN
            }
            for (std::size_t j = 0; j < m_; ++j) thr_[j] = threshold(j, bound(j), max_a);
            collect(rows, norms, b, e);
            for (std::size_t j = 0; j < m_; ++j) {
                for (const std::uint32_t r : candidates_[j]) visit(j, r);
                candidates_[j].clear();
            }
        }
    }

private:
    // Smallest float t with: s >= t proves the exact distance >= top. NaN when the heap
    // is not full (top NaN): then no comparison holds and every row is a candidate.
    float threshold(std::size_t j, float top, float max_a) const;
    void collect(const float* rows, const float* norms, std::uint64_t b, std::uint64_t e);

    std::size_t dim_, m_, groups_;
    double c_, c_max_, exact_, eta_;
    std::vector<double> b_;
    std::vector<float> packed_;  // query j's value t at [group][t][j % 16]
    std::vector<float> thr_;
    std::vector<std::vector<std::uint32_t>> candidates_;
};

}  // namespace tavrin::detail
