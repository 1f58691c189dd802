#include "pq_codebook.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "call_control.h"
#include "checks.h"
#include "kmeans.h"
#include "parallel.h"

namespace tavrin {

std::uint64_t PQCodebook::checked_shape(std::uint64_t dim, std::uint64_t m, std::uint64_t ksub) {
    if (dim == 0 || m == 0) throw std::invalid_argument("dim and num_subspaces must be >= 1");
    if (dim % m != 0) throw std::invalid_argument("dim must be divisible by num_subspaces");
    if (ksub == 0 || ksub > 256) {
        throw std::invalid_argument("centroids_per_subspace must be in [1, 256]");
    }
    std::uint64_t total;
    if (!detail::checked_mul(ksub, dim, &total) || total > std::vector<float>().max_size()) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    return total;
}

PQCodebook::PQCodebook(std::size_t dim, std::size_t num_subspaces,
                       std::size_t centroids_per_subspace)
    : dim_(dim), num_subspaces_(num_subspaces), centroids_per_subspace_(centroids_per_subspace) {
    const std::uint64_t total = checked_shape(dim, num_subspaces, centroids_per_subspace);
    subspace_dim_ = dim / num_subspaces;
    centroids_.assign(total, 0.0f);
    centroid_blocks_.assign(total, 0.0f);
}

void PQCodebook::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                       std::optional<std::uint32_t> seed) {
    const std::size_t ksub = centroids_per_subspace_;
    const std::size_t sd = subspace_dim_;
    if (n < ksub) {
        throw std::invalid_argument(
            "training set must have at least centroids_per_subspace_ vectors");
    }
    // Whole rows up front: the subspaces are trained side by side, so one refused
    // inside k-means would leave the others already changed.
    detail::require_finite_training(data.data(), n, dim_, dim_);
    // Trained into a copy, taken only once every subspace is done: a failure or a stop
    // request leaves the codebook as it was.
    std::vector<float> trained(centroids_.size());
    detail::set_progress_total(num_subspaces_ * n * (max_iters + 1));
    // Cutting pays only when workers share the subspaces: alone, a worker is faster on
    // whole products. The centroids do not depend on it.
    const bool cut_products = num_threads() > 1;
    const auto train_subspace = [&](std::uint64_t i) {
        std::optional<std::uint32_t> item_seed;
        if (seed) item_seed = static_cast<std::uint32_t>(*seed + static_cast<std::uint32_t>(i));
        detail::KMeansResult r = detail::kmeans(data.data() + i * sd, n, dim_, sd, ksub,
                                                max_iters, item_seed, cut_products);
        std::copy(r.centroids.begin(), r.centroids.end(), trained.begin() + i * ksub * sd);
    };
    // A subspace's products are too thin to split well: OpenBLAS's own threads spent a
    // third of their time waiting on each other. With several workers each subspace runs
    // on one of them, with products that OpenBLAS keeps on that worker's thread; a
    // codebook depends on the data, the seed and the iteration count only.
    detail::parallel_for(num_subspaces_, train_subspace);
    centroids_.swap(trained);
    build_tables();
}

void PQCodebook::build_tables() {
    build_centroid_blocks();
    build_sdc_table();
    sdc_built_ = detail::BuiltOnce(true);
    trained_ = true;
}

void PQCodebook::build_centroid_blocks() {
    const std::size_t m = num_subspaces_, sd = subspace_dim_, ksub = centroids_per_subspace_;
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t b = 0; b < ksub; b += kCentroidBlock) {
            const std::size_t width = std::min(kCentroidBlock, ksub - b);
            float* block = centroid_blocks_.data() + i * sd * ksub + b * sd;
            for (std::size_t t = 0; t < sd; ++t) {
                for (std::size_t c = 0; c < width; ++c) {
                    block[t * width + c] = centroids_[(i * ksub + b + c) * sd + t];
                }
            }
        }
    }
}

void PQCodebook::build_sdc_table() const {
    const std::size_t m = num_subspaces_, sd = subspace_dim_, ksub = centroids_per_subspace_;
    // Row a of subspace i's SDC table is the ADC table of centroid a against subspace
    // i's centroids: the same fused multiply-adds of (c_a[t] - c_b[t])^2 from zero in
    // component order. So the vector table kernels write it, subspace by subspace, with
    // the centroids themselves as queries.
    struct FillScope {
        FillScope() { detail::InPlaceFill::fill_in_place = true; }
        ~FillScope() { detail::InPlaceFill::fill_in_place = false; }
    };
    {
        FillScope scope;  // every entry is written below
        sdc_table_.resize(m * ksub * ksub);
    }
    std::vector<const float*> rows(ksub);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t a = 0; a < ksub; ++a) rows[a] = centroids_.data() + (i * ksub + a) * sd;
        adc_tables_with(best_table_kernels(), centroid_blocks_.data() + i * sd * ksub, 1, sd, ksub,
                        rows, sdc_table_.data() + i * ksub * ksub);
    }
}

namespace {

// Up to this many ADC tables are built in one pass over the codebook: each centroid
// load then serves every one of them.
constexpr std::size_t kTablesPerPass = 4;

// Entries [b, b + 16 * B) of subspace row i of R tables, from B whole centroid blocks
// starting at blocks (each [t][16]): per entry, from zero, one fused multiply-add of
// (q[t] - c[t])^2 per component in component order, exactly as the scalar tail does.
template <std::size_t R, std::size_t B>
void adc_blocks_avx2(const float* const q[R], const float* blocks, std::size_t sd, std::size_t b,
                     float* const row[R]) {
    constexpr std::size_t kLanes = 8, V = 2 * B;
    __m256 acc[R][V];
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
    }
    for (std::size_t t = 0; t < sd; ++t) {
        __m256 c[V];
        for (std::size_t v = 0; v < V; ++v) {
            c[v] = _mm256_loadu_ps(blocks + (v / 2) * sd * 16 + t * 16 + (v % 2) * kLanes);
        }
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 qt = _mm256_set1_ps(q[r][t]);
            for (std::size_t v = 0; v < V; ++v) {
                const __m256 diff = _mm256_sub_ps(qt, c[v]);
                acc[r][v] = _mm256_fmadd_ps(diff, diff, acc[r][v]);
            }
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t v = 0; v < V; ++v) _mm256_storeu_ps(row[r] + b + v * kLanes, acc[r][v]);
    }
}

// The last, narrower block of one table row ([t][width]), entry by entry.
void adc_tail(const float* q, const float* tail, std::size_t sd, std::size_t width, float* row) {
    std::fill(row, row + width, 0.0f);
    for (std::size_t t = 0; t < sd; ++t) {
        for (std::size_t c = 0; c < width; ++c) {
            const float diff = q[t] - tail[t * width + c];
            row[c] = std::fma(diff, diff, row[c]);
        }
    }
}

// R tables (R <= kTablesPerPass) from one pass over the centroid blocks: Wide(q, ...)
// takes B blocks of sixteen centroids at once, One a single block, and the last narrower
// block goes entry by entry.
template <std::size_t R, std::size_t B, auto Wide, auto One>
void adc_tables(const float* all_blocks, std::size_t m, std::size_t sd, std::size_t ksub,
                const float* const* queries, float* tables) {
    constexpr std::size_t kBlock = 16;
    const std::size_t table_size = m * ksub;
    for (std::size_t i = 0; i < m; ++i) {
        const float* q[R];
        float* row[R];
        for (std::size_t r = 0; r < R; ++r) {
            q[r] = queries[r] + i * sd;
            row[r] = tables + r * table_size + i * ksub;
        }
        const float* blocks = all_blocks + i * sd * ksub;
        std::size_t b = 0;
        for (; b + B * kBlock <= ksub; b += B * kBlock) Wide(q, blocks + b * sd, sd, b, row);
        for (; b + kBlock <= ksub; b += kBlock) One(q, blocks + b * sd, sd, b, row);
        if (b == ksub) continue;
        for (std::size_t r = 0; r < R; ++r)
            adc_tail(q[r], blocks + b * sd, sd, ksub - b, row[r] + b);
    }
}

template <std::size_t R>
void adc_tables_avx2(const float* all_blocks, std::size_t m, std::size_t sd, std::size_t ksub,
                     const float* const* queries, float* tables) {
    // Eight accumulators or more keep both FMA pipes busy; R * 2B of them plus the loads
    // fit the sixteen registers.
    constexpr std::size_t B = R == 1 ? 4 : R == 2 ? 2 : 1;
    adc_tables<R, B, adc_blocks_avx2<R, B>, adc_blocks_avx2<R, 1>>(all_blocks, m, sd, ksub,
                                                                     queries, tables);
}

// The same R tables with sixteen-lane vectors, one centroid block per vector: the
// operations on each entry are those of the AVX2 kernel, so are the bits.
template <std::size_t R, std::size_t B>
__attribute__((target("avx512f"))) void adc_blocks_avx512(const float* const q[R],
                                                          const float* blocks, std::size_t sd,
                                                          std::size_t b, float* const row[R]) {
    __m512 acc[R][B];
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t v = 0; v < B; ++v) acc[r][v] = _mm512_setzero_ps();
    }
    for (std::size_t t = 0; t < sd; ++t) {
        __m512 c[B];
        for (std::size_t v = 0; v < B; ++v) c[v] = _mm512_loadu_ps(blocks + v * sd * 16 + t * 16);
        for (std::size_t r = 0; r < R; ++r) {
            const __m512 qt = _mm512_set1_ps(q[r][t]);
            for (std::size_t v = 0; v < B; ++v) {
                const __m512 diff = _mm512_sub_ps(qt, c[v]);
                acc[r][v] = _mm512_fmadd_ps(diff, diff, acc[r][v]);
            }
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t v = 0; v < B; ++v) _mm512_storeu_ps(row[r] + b + v * 16, acc[r][v]);
    }
}

template <std::size_t R>
void adc_tables_avx512(const float* all_blocks, std::size_t m, std::size_t sd, std::size_t ksub,
                       const float* const* queries, float* tables) {
    // Thirty-two registers: up to sixteen accumulators beside the loads.
    constexpr std::size_t B = R == 1 ? 8 : 4;
    adc_tables<R, B, adc_blocks_avx512<R, B>, adc_blocks_avx512<R, 1>>(all_blocks, m, sd, ksub,
                                                                         queries, tables);
}

// Entries [b, b + 64) of one inner-product table row from four centroid blocks: per
// entry, from zero, the product q[t] * c[t] rounded, then added, in component order.
void ip_blocks_avx2(const float* q, const float* blocks, std::size_t sd, float* row) {
    constexpr std::size_t kLanes = 8, V = 8;
    __m256 acc[V];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (std::size_t t = 0; t < sd; ++t) {
        const __m256 qt = _mm256_set1_ps(q[t]);
        for (std::size_t v = 0; v < V; ++v) {
            const __m256 c =
                _mm256_loadu_ps(blocks + (v / 2) * sd * 16 + t * 16 + (v % 2) * kLanes);
            acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(qt, c));
        }
    }
    for (std::size_t v = 0; v < V; ++v) _mm256_storeu_ps(row + v * kLanes, acc[v]);
}

using AdcTablesKernel = void (*)(const float*, std::size_t, std::size_t, std::size_t,
                                 const float* const*, float*);

}  // namespace

bool PQCodebook::has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

void PQCodebook::compute_adc_table(std::span<const float> query, std::span<float> table) const {
    const float* q = query.data();
    compute_adc_tables(std::span<const float* const>(&q, 1), table);
}

void PQCodebook::compute_ip_table(std::span<const float> query, std::span<float> table) const {
    const std::size_t m = num_subspaces_, sd = subspace_dim_, ksub = centroids_per_subspace_;
    constexpr std::size_t kWide = 64;
    for (std::size_t i = 0; i < m; ++i) {
        const float* q = query.data() + i * sd;
        const float* blocks = centroid_blocks_.data() + i * sd * ksub;
        float* row = table.data() + i * ksub;
        std::size_t b = 0;
        for (; b + kWide <= ksub; b += kWide) ip_blocks_avx2(q, blocks + b * sd, sd, row + b);
        for (; b < ksub; ++b) {
            const float* c = centroids_.data() + (i * ksub + b) * sd;
            float s = 0.0f;
            for (std::size_t t = 0; t < sd; ++t) s += q[t] * c[t];
            row[b] = s;
        }
    }
}

void PQCodebook::compute_adc_tables(std::span<const float* const> queries, std::span<float> tables,
                                    TableKernels kernels) const {
    if (kernels == TableKernels::Best) kernels = best_table_kernels();
    if (kernels == TableKernels::Avx512 && !has_avx512()) {
        throw std::logic_error("AVX-512 table kernels on a processor without AVX-512");
    }
    adc_tables_with(kernels, centroid_blocks_.data(), num_subspaces_, subspace_dim_,
                    centroids_per_subspace_, queries, tables.data());
}

void PQCodebook::adc_tables_with(TableKernels kernels, const float* blocks, std::size_t m,
                                 std::size_t sd, std::size_t ksub,
                                 std::span<const float* const> queries, float* tables) {
    for (std::size_t first = 0; first < queries.size(); first += kTablesPerPass) {
        const float* const* q = queries.data() + first;
        float* out = tables + first * m * ksub;
        constexpr AdcTablesKernel kAvx2[] = {adc_tables_avx2<1>, adc_tables_avx2<2>,
                                             adc_tables_avx2<3>, adc_tables_avx2<4>};
        constexpr AdcTablesKernel kAvx512[] = {adc_tables_avx512<1>, adc_tables_avx512<2>,
                                               adc_tables_avx512<3>, adc_tables_avx512<4>};
        const std::size_t count = std::min(kTablesPerPass, queries.size() - first);
        (kernels == TableKernels::Avx512 ? kAvx512 : kAvx2)[count - 1](blocks, m, sd, ksub, q, out);
    }
}

namespace detail {

std::size_t first_smallest(const float* row, std::size_t n) {
    constexpr std::size_t kLanes = 8;
    std::size_t best = 0;
    if (n < 2 * kLanes || std::isnan(row[0])) {
        for (std::size_t j = 1; j < n; ++j) {
            if (row[j] < row[best]) best = j;
        }
        return best;
    }
    // The smallest value first (min_ps keeps its second operand when the first is NaN,
    // so NaN never gets in), then the first position that holds it; == also matches
    // -0 against +0, which the scan's < does not tell apart either.
    __m256 low = _mm256_set1_ps(row[0]);
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) low = _mm256_min_ps(_mm256_loadu_ps(row + j), low);
    float lanes[kLanes];
    _mm256_storeu_ps(lanes, low);
    float smallest = lanes[0];
    for (const float v : lanes) smallest = v < smallest ? v : smallest;
    for (; j < n; ++j) smallest = row[j] < smallest ? row[j] : smallest;
    const __m256 target = _mm256_set1_ps(smallest);
    for (j = 0; j + kLanes <= n; j += kLanes) {
        const int hits =
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + j), target, _CMP_EQ_OQ));
        if (hits != 0) return j + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    for (; j < n; ++j) {
        if (row[j] == smallest) return j;
    }
    return best;
}

}  // namespace detail

void PQCodebook::encode_into(std::span<const float> x, std::span<float> table,
                             std::span<std::uint8_t> code) const {
    const float* row = x.data();
    encode_rows(std::span<const float* const>(&row, 1), table, code.data());
}

void PQCodebook::encode_rows(std::span<const float* const> rows, std::span<float> tables,
                             std::uint8_t* codes) const {
    const std::size_t m = num_subspaces_, ksub = centroids_per_subspace_;
    compute_adc_tables(rows, tables);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t i = 0; i < m; ++i) {
            codes[r * m + i] = static_cast<std::uint8_t>(
                detail::first_smallest(tables.data() + (r * m + i) * ksub, ksub));
        }
    }
}

std::vector<std::uint8_t> PQCodebook::encode(std::span<const float> x) const {
    std::vector<float> table(num_subspaces_ * centroids_per_subspace_);
    std::vector<std::uint8_t> code(num_subspaces_);
    encode_into(x, table, code);
    return code;
}

float PQCodebook::distance_adc(std::span<const float> table,
                               std::span<const std::uint8_t> code) const {
    float s = 0.0f;
    for (std::size_t i = 0; i < num_subspaces_; ++i) {
        s += table[i * centroids_per_subspace_ + code[i]];
    }
    return s;
}

float PQCodebook::distance_sdc(std::span<const std::uint8_t> a,
                               std::span<const std::uint8_t> b) const {
    sdc_built_.ensure([&] { build_sdc_table(); });
    const std::size_t ksub = centroids_per_subspace_;
    float s = 0.0f;
    for (std::size_t i = 0; i < num_subspaces_; ++i) {
        s += sdc_table_[(i * ksub + a[i]) * ksub + b[i]];
    }
    return s;
}

}  // namespace tavrin
