#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

#include "big_array.h"
#include "built_once.h"

namespace tavrin {

namespace detail {
class Reader;
class Writer;
// The index the scan `if (row[j] < row[best]) best = j` from best = 0 ends on (n >= 1):
// the first of the smallest values; NaN never wins, and a NaN first value keeps 0.
std::size_t first_smallest(const float* row, std::size_t n);
}  // namespace detail

// Product quantizer: dim values cut into num_subspaces equal slices, each coded as
// the index (one byte) of its nearest of centroids_per_subspace centroids. Distances
// from codes: ADC (exact query vs code, through a per-query table) and SDC (code vs
// code, through a table built at training). Spans are not length-checked.
class PQCodebook {
public:
    // Throws std::invalid_argument for dim or num_subspaces 0, a dim not divisible by
    // num_subspaces, or centroids_per_subspace outside [1, 256] (in that order).
    PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace);

    std::size_t dim() const { return dim_; }
    std::size_t num_subspaces() const { return num_subspaces_; }
    std::size_t centroids_per_subspace() const { return centroids_per_subspace_; }
    std::size_t subspace_dim() const { return subspace_dim_; }
    // False until train() or load() has given the codebook its centroids.
    bool trained() const { return trained_; }

    // Per-subspace k-means over n rows of dim values (subspace i seeded with seed + i),
    // then build_tables(). Throws std::invalid_argument when n < centroids_per_subspace.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed);
    // The num_subspaces code bytes of x; ties go to the lower centroid.
    std::vector<std::uint8_t> encode(std::span<const float> x) const;
    // Writes into code (num_subspaces bytes), using table (num_subspaces * ksub floats) as scratch.
    void encode_into(std::span<const float> x, std::span<float> table,
                     std::span<std::uint8_t> code) const;
    // encode_into for several rows (dim floats each) at once, bit for bit: codes gets
    // num_subspaces bytes per row, tables needs room for one table per row.
    void encode_rows(std::span<const float* const> rows, std::span<float> tables,
                     std::uint8_t* codes) const;
    // table[i * ksub + j] = squared distance of query slice i to centroid j of subspace i.
    void compute_adc_table(std::span<const float> query, std::span<float> table) const;
    // Vector kernels that build ADC tables: AVX-512 where the processor has it, else
    // AVX2. Both give the same bits; naming one is for tests that compare them.
    enum class TableKernels { Best, Avx2, Avx512 };
    static bool has_avx512();
    static TableKernels best_table_kernels() {
        return has_avx512() ? TableKernels::Avx512 : TableKernels::Avx2;
    }
    // compute_adc_table for each of several queries (dim floats each), bit for bit, into
    // consecutive tables of num_subspaces * ksub floats; one pass over the centroids
    // serves up to four queries. Throws std::logic_error when asked for AVX-512 on a
    // processor without it.
    void compute_adc_tables(std::span<const float* const> queries, std::span<float> tables,
                            TableKernels kernels = TableKernels::Best) const;
    // table[i * ksub + j] = inner product of query slice i with centroid j of subspace i,
    // summed in component order.
    void compute_ip_table(std::span<const float> query, std::span<float> table) const;
    float distance_adc(std::span<const float> table, std::span<const std::uint8_t> code) const;
    // Needs a trained codebook. A loaded codebook builds its SDC table at the first call
    // (once, whichever thread comes first), so that loading and ADC never pay for it.
    float distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;
    // Rebuilds the centroid blocks and the SDC table from centroids_.
    void build_tables();

    // The codebook block of an IVF body, on its own stream.
    void save(std::ostream& out) const;
    // Reads a codebook block; throws std::runtime_error on damage, and "corrupt file:
    // invalid IVFIndex shape" when expected_dim is given and the stored dim differs.
    static PQCodebook load(std::istream& in, std::optional<std::uint64_t> expected_dim = {});
    // The same block inside an image being written or read.
    void write(detail::Writer& out) const;
    static PQCodebook read(detail::Reader& in, std::optional<std::uint64_t> expected_dim = {});

private:
    // The constructor's checks, in order; returns the centroid count ksub * dim.
    static std::uint64_t checked_shape(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub);
    // The tables of the given queries (sd floats of each per subspace) against m
    // subspaces of centroid blocks, into consecutive tables of m * ksub floats.
    static void adc_tables_with(TableKernels kernels, const float* blocks, std::size_t m,
                                std::size_t sd, std::size_t ksub,
                                std::span<const float* const> queries, float* tables);

    std::size_t dim_;
    std::size_t num_subspaces_;
    std::size_t subspace_dim_;
    std::size_t centroids_per_subspace_;
    std::vector<float> centroids_;         // [i][j][t]
    // Per subspace, centroids in blocks of kCentroidBlock (the last may be narrower),
    // each block stored component-major [t][c], so a table pass reads contiguous memory.
    static constexpr std::size_t kCentroidBlock = 16;
    std::vector<float> centroid_blocks_;
    void build_centroid_blocks();
    void build_sdc_table() const;

    mutable detail::FillVector<float> sdc_table_;  // [i][a][b]
    detail::BuiltOnce sdc_built_;
    bool trained_ = false;
};

}  // namespace tavrin
