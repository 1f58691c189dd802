// Clustering: Lloyd's iterations over the engine's own products, nearest-centroid
// assignment over BLAS and its tie rule, and cluster(), which files rows by the metric.
// Empty-cluster repair is in kmeans_repair.cpp.
#include "kmeans.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

#include "blas.h"
#include "call_control.h"
#include "distance.h"
#include "metric_policy.h"
#include "parallel.h"

namespace tavrin::detail {
namespace {

constexpr std::size_t kBlockRows = 1024;
// OpenBLAS runs an sgemm of m * n * k multiply-adds on the calling thread below twice
// 65536 * 4 (its threshold per thread, measured on the wheel's build); half of that
// leaves room for builds that split at the threshold itself.
constexpr std::size_t kSerialProduct = 65536 * 4;

// Strict per-lane minimum of scores with the index that first reached it; lanes that
// never saw a score below +infinity keep index -1.
struct LaneMin {
    __m256 value = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256i index = _mm256_set1_epi32(-1);

    void update(__m256 score, __m256i at) {
        const __m256 less = _mm256_cmp_ps(score, value, _CMP_LT_OQ);
        value = _mm256_blendv_ps(value, score, less);
        index = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(index), _mm256_castsi256_ps(at), less));
    }

    // Lane by lane, the smaller (value, index) pair of the two; unfilled lanes lose.
    void merge(const LaneMin& other) {
        const __m256 less = _mm256_cmp_ps(other.value, value, _CMP_LT_OQ);
        const __m256 equal = _mm256_cmp_ps(other.value, value, _CMP_EQ_OQ);
        const __m256i filled = _mm256_cmpgt_epi32(other.index, _mm256_set1_epi32(-1));
        const __m256i lower = _mm256_or_si256(_mm256_cmpgt_epi32(index, other.index),
                                              _mm256_cmpeq_epi32(index, _mm256_set1_epi32(-1)));
        const __m256 take = _mm256_or_ps(
            less, _mm256_and_ps(equal, _mm256_castsi256_ps(_mm256_and_si256(filled, lower))));
        value = _mm256_blendv_ps(value, other.value, take);
        index = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(index),
                                                     _mm256_castsi256_ps(other.index), take));
    }
};

// Index of the smallest |c|^2 - 2 x.c (one fused multiply-add each), scanning upwards
// and replacing only on a strictly smaller score: ties go to the lowest index, and a
// NaN score is never taken unless it is the first. Each lane keeps its own strict
// minimum over its share of the centroids (two interleaved sets, so the compare-blend
// chains overlap); merging all by (score, index) gives the same answer as the scan.
std::uint32_t lowest_score(const float* dots, const float* norms, std::size_t k) {
    const float first = std::fma(-2.0f, dots[0], norms[0]);
    if (std::isnan(first)) return 0;
    float best = std::numeric_limits<float>::infinity();
    std::uint32_t best_index = 0;
    bool found = false;
    std::size_t c = 0;
    if (k >= 8) {
        const __m256 minus_two = _mm256_set1_ps(-2.0f);
        const auto score_at = [&](std::size_t at) {
            return _mm256_fmadd_ps(minus_two, _mm256_loadu_ps(dots + at),
                                   _mm256_loadu_ps(norms + at));
        };
        LaneMin even, odd;
        __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i eight = _mm256_set1_epi32(8);
        const __m256i sixteen = _mm256_set1_epi32(16);
        for (; c + 16 <= k; c += 16) {
            even.update(score_at(c), index);
            odd.update(score_at(c + 8), _mm256_add_epi32(index, eight));
            index = _mm256_add_epi32(index, sixteen);
        }
        if (c + 8 <= k) {
            even.update(score_at(c), index);
            c += 8;
        }
        even.merge(odd);
        alignas(32) float values[8];
        alignas(32) std::int32_t indices[8];
        _mm256_store_ps(values, even.value);
        _mm256_store_si256(reinterpret_cast<__m256i*>(indices), even.index);
        for (int l = 0; l < 8; ++l) {
            if (indices[l] < 0) continue;
            const auto li = static_cast<std::uint32_t>(indices[l]);
            if (!found || values[l] < best || (values[l] == best && li < best_index)) {
                best = values[l];
                best_index = li;
                found = true;
            }
        }
    }
    for (; c < k; ++c) {
        const float score = std::fma(-2.0f, dots[c], norms[c]);
        if (score < best) {
            best = score;
            best_index = static_cast<std::uint32_t>(c);
            found = true;
        }
    }
    return found ? best_index : 0;
}

void assign_blocks(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                   std::size_t k, std::size_t dim, std::uint32_t* labels, bool counted,
                   std::size_t block_rows = kBlockRows);
void assign_shared(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                   std::size_t k, std::size_t dim, std::uint32_t* labels);

}  // namespace

void require_finite_training(const float* data, std::size_t n, std::size_t stride,
                             std::size_t dim) {
    for (std::size_t r = 0; r < n; ++r) {
        const float* row = data + r * stride;
        // An all-ones exponent is NaN or infinity; an integer OR over the row needs no
        // branch per value and no reordering of float arithmetic.
        std::uint32_t bad = 0;
        for (std::size_t i = 0; i < dim; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, row + i, sizeof(bits));
            bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
        }
        if (bad != 0) throw std::invalid_argument("training vectors must be finite");
    }
}

KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim,
                    std::size_t k, std::size_t max_iters, std::optional<std::uint32_t> seed,
                    bool serial_products) {
    if (n < k) throw std::invalid_argument("kmeans: need at least k points");
    const std::size_t block_rows =
        serial_products ? std::clamp<std::size_t>(kSerialProduct / (k * dim), 1, kBlockRows)
                        : kBlockRows;
    require_finite_training(data, n, stride, dim);

    std::mt19937 rng;
    if (seed) {
        rng.seed(*seed);
    } else {
        std::random_device device;
        rng.seed(device());
    }

    // Partial Fisher-Yates: the first k entries of perm become a sample of distinct rows.
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    KMeansResult result;
    result.centroids.resize(k * dim);
    for (std::size_t j = 0; j < k; ++j) {
        std::uniform_int_distribution<std::size_t> pick(j, n - 1);
        std::swap(perm[j], perm[pick(rng)]);
        const float* row = data + perm[j] * stride;
        std::copy(row, row + dim, result.centroids.begin() + j * dim);
    }
    perm = {};

    result.labels.assign(n, 0);
    std::vector<float> next(k * dim);
    std::vector<std::size_t> counts(k);
    // Progress counts rows assigned: one pass per iteration and the final one.
    set_progress_total(n * (max_iters + 1));
    // With several workers (and whole products), the workers share the products rather
    // than OpenBLAS's own threads: see assign_shared.
    const bool shared = !serial_products && num_threads() > 1;
    const auto assign = [&] {
        if (shared) {
            assign_shared(data, n, stride, result.centroids.data(), k, dim, result.labels.data());
        } else {
            assign_blocks(data, n, stride, result.centroids.data(), k, dim, result.labels.data(),
                          true, block_rows);
        }
    };
    for (std::size_t iter = 0; iter < max_iters; ++iter) {
        // The iterations' labels come from the engine's own products, each summed in
        // component order whatever the split of rows, so the centroids do not depend on
        // the thread count or the BLAS build. The final labels below are those of the
        // BLAS assignment that adding rows uses.
        assign_by_panels(data, n, stride, result.centroids.data(), k, dim, result.labels.data(),
                         !serial_products);
        std::fill(next.begin(), next.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = result.labels[i];
            const float* row = data + i * stride;
            float* sum = next.data() + c * dim;
            for (std::size_t t = 0; t < dim; ++t) sum[t] += row[t];
            ++counts[c];
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;
            const float count = static_cast<float>(counts[c]);
            float* mean = next.data() + c * dim;
            for (std::size_t t = 0; t < dim; ++t) mean[t] /= count;
        }
        reseed_empty_clusters(data, n, stride, dim, next.data(), k, result.labels, counts);
        std::swap(result.centroids, next);
    }
    assign();
    return result;
}

namespace {

std::vector<float> squared_norms(const float* centroids, std::size_t k, std::size_t dim) {
    std::vector<float> norms(k);
    for (std::size_t c = 0; c < k; ++c) {
        const float* row = centroids + c * dim;
        float s = 0.0f;
        for (std::size_t t = 0; t < dim; ++t) s += row[t] * row[t];
        norms[c] = s;
    }
    return norms;
}

// Centroids in panels of 16 for panel_dots: component t of centroid 16p + l at
// [(p * dim + t) * 16 + l], zeros past the last centroid.
std::vector<float> centroid_panels(const float* centroids, std::size_t k, std::size_t dim) {
    const std::size_t panels = (k + 15) / 16;
    std::vector<float> out(panels * dim * 16, 0.0f);
    for (std::size_t c = 0; c < k; ++c) {
        float* lane = out.data() + (c / 16) * dim * 16 + c % 16;
        const float* row = centroids + c * dim;
        for (std::size_t t = 0; t < dim; ++t) lane[t * 16] = row[t];
    }
    return out;
}

// out[r * ld + l] = x_r . centroid 16p + l for R rows against one panel, each a chain of
// fused multiply-adds in component order from 0: the same bits for a row whichever
// rows share the call.
template <std::size_t R>
void panel_dots(const float* const* rows, const float* panel, std::size_t dim, float* out,
                std::size_t ld) {
    __m256 lo[R], hi[R];
    for (std::size_t r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
    for (std::size_t t = 0; t < dim; ++t, panel += 16) {
        const __m256 b0 = _mm256_loadu_ps(panel);
        const __m256 b1 = _mm256_loadu_ps(panel + 8);
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 a = _mm256_broadcast_ss(rows[r] + t);
            lo[r] = _mm256_fmadd_ps(a, b0, lo[r]);
            hi[r] = _mm256_fmadd_ps(a, b1, hi[r]);
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        _mm256_storeu_ps(out + r * ld, lo[r]);
        _mm256_storeu_ps(out + r * ld + 8, hi[r]);
    }
}

// assign_blocks over the engine's workers, each product cut to at most kSerialProduct
// multiply-adds so that OpenBLAS computes it on the worker's own thread. OpenBLAS's
// threads split every product evenly and wait on each other at every panel: when
// another process holds a core, the one sharing it stalls the rest, and most of the CPU
// went to that waiting. Workers take rows as they come free instead. The cut products
// round differently from whole ones, so the final labels depend on whether the workers
// share them (more than one thread); the centroids never do (assign_by_panels).
void assign_shared(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                   std::size_t k, std::size_t dim, std::uint32_t* labels) {
    constexpr std::size_t kItemRows = 64, kTileRows = 32, kMaxDepth = 128;
    const std::vector<float> norms = squared_norms(centroids, k, dim);
    const std::size_t depth = std::min(dim, kMaxDepth);
    const std::size_t width = std::min(k, kSerialProduct / (kTileRows * depth));
    parallel_for((n + kItemRows - 1) / kItemRows, [&](std::uint64_t item) {
        const std::size_t first = item * kItemRows;
        const std::size_t rows = std::min(kItemRows, n - first);
        thread_local std::vector<float> dots;
        dots.assign(rows * k, 0.0f);
        for (std::size_t c = 0; c < k; c += width) {
            const std::size_t cols = std::min(width, k - c);
            for (std::size_t r = 0; r < rows; r += kTileRows) {
                const std::size_t m = std::min(kTileRows, rows - r);
                for (std::size_t t = 0; t < dim; t += depth) {
                    const std::size_t kc = std::min(depth, dim - t);
                    blas::sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
                                static_cast<int>(cols), static_cast<int>(kc), 1.0f,
                                data + (first + r) * stride + t, static_cast<int>(stride),
                                centroids + c * dim + t, static_cast<int>(dim), 1.0f,
                                dots.data() + r * k + c, static_cast<int>(k));
                }
            }
        }
        for (std::size_t r = 0; r < rows; ++r) {
            labels[first + r] = lowest_score(dots.data() + r * k, norms.data(), k);
        }
        advance_progress(rows);
    });
}

// assign_nearest, polling for a stop request before each block; counted blocks report
// their rows as progress.
void assign_blocks(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                   std::size_t k, std::size_t dim, std::uint32_t* labels, bool counted,
                   std::size_t block_rows) {
    const std::vector<float> norms = squared_norms(centroids, k, dim);
    std::vector<float> dots(std::min(block_rows, n) * k);
    for (std::size_t i = 0; i < n; i += block_rows) {
        poll_cancel();
        const std::size_t m = std::min(block_rows, n - i);
        // beta = 1 over a zeroed scratch gives the same products as beta = 0 (x + 0 == x),
        // but skips OpenBLAS's separate scalar pass over C, which cost a third of PQ
        // training where the inner dimension is only a few components.
        std::fill(dots.begin(), dots.begin() + m * k, 0.0f);
        blas::sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
                    static_cast<int>(k), static_cast<int>(dim), 1.0f, data + i * stride,
                    static_cast<int>(stride), centroids, static_cast<int>(dim), 1.0f, dots.data(),
                    static_cast<int>(k));
        for (std::size_t r = 0; r < m; ++r) {
            labels[i + r] = lowest_score(dots.data() + r * k, norms.data(), k);
        }
        if (counted) advance_progress(m);
    }
}

}  // namespace

void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids,
                    std::size_t k, std::size_t dim, std::uint32_t* labels) {
    assign_blocks(data, n, stride, centroids, k, dim, labels, false);
}

void assign_by_panels(const float* data, std::size_t n, std::size_t stride,
                      const float* centroids, std::size_t k, std::size_t dim,
                      std::uint32_t* labels, bool parallel) {
    // 64 rows per item: six at a time against one panel, which stays in L1 while the
    // item's rows stream through L2.
    constexpr std::size_t kItemRows = 64, kGroupRows = 6;
    const std::vector<float> norms = squared_norms(centroids, k, dim);
    const std::vector<float> panels = centroid_panels(centroids, k, dim);
    const std::size_t ld = (k + 15) / 16 * 16;
    const auto item = [&](std::uint64_t i) {
        poll_cancel();
        const std::size_t first = i * kItemRows;
        const std::size_t rows = std::min(kItemRows, n - first);
        thread_local std::vector<float> dots;
        dots.resize(rows * ld);
        for (std::size_t p = 0; p < ld / 16; ++p) {
            const float* panel = panels.data() + p * dim * 16;
            for (std::size_t r = 0; r < rows; r += kGroupRows) {
                const float* group[kGroupRows];
                const std::size_t count = std::min(kGroupRows, rows - r);
                for (std::size_t g = 0; g < count; ++g) group[g] = data + (first + r + g) * stride;
                float* out = dots.data() + r * ld + p * 16;
                switch (count) {
                    case 6: panel_dots<6>(group, panel, dim, out, ld); break;
                    case 5: panel_dots<5>(group, panel, dim, out, ld); break;
                    case 4: panel_dots<4>(group, panel, dim, out, ld); break;
                    case 3: panel_dots<3>(group, panel, dim, out, ld); break;
                    case 2: panel_dots<2>(group, panel, dim, out, ld); break;
                    default: panel_dots<1>(group, panel, dim, out, ld); break;
                }
            }
        }
        for (std::size_t r = 0; r < rows; ++r) {
            labels[first + r] = lowest_score(dots.data() + r * ld, norms.data(), k);
        }
        advance_progress(rows);
    };
    const std::uint64_t items = (n + kItemRows - 1) / kItemRows;
    if (parallel) {
        parallel_for(items, item);
    } else {
        for (std::uint64_t i = 0; i < items; ++i) item(i);
    }
}

std::size_t nearest_centroid(const float* x, const float* centroids, std::size_t k,
                             std::size_t dim) {
    float best = std::numeric_limits<float>::max();
    std::size_t best_index = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const float d = l2_distance_avx2(x, centroids + c * dim, dim);
        if (d < best) {
            best = d;
            best_index = c;
        }
    }
    return best_index;
}

}  // namespace tavrin::detail

namespace tavrin {

detail::KMeansResult cluster(const float* data, std::size_t n, std::size_t dim, std::size_t k,
                             std::size_t max_iters, std::optional<std::uint32_t> seed,
                             Metric metric) {
    constexpr std::size_t kIntLimit = std::size_t{1} << 31;
    if (k == 0) throw std::invalid_argument("k must be >= 1");
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    if (k > n) throw std::invalid_argument("k must not exceed the number of rows");
    if (k >= kIntLimit || dim >= kIntLimit) {
        throw std::invalid_argument("k and dim must be below 2^31");
    }
    for (std::size_t i = 0, total = n * dim; i < total; ++i) {
        if (!std::isfinite(data[i])) {
            throw std::invalid_argument("training vectors must be finite");
        }
    }
    std::vector<float> unit;
    const float* rows = data;
    const MetricPolicy policy(metric);
    if (policy.unit_rows()) {
        unit.resize(n * dim);
        for (std::size_t i = 0; i < n; ++i) normalize(data + i * dim, dim, &unit[i * dim]);
        rows = unit.data();
    }
    detail::KMeansResult result = detail::kmeans(rows, n, dim, dim, k, max_iters, seed);
    if (policy.squared_l2()) return result;
    // Inner product and cosine: the centroid with the smallest distance under the metric,
    // as the index files a row.
    std::vector<float> norms(k);
    for (std::size_t c = 0; c < k; ++c) norms[c] = norm_avx2(&result.centroids[c * dim], dim);
    detail::parallel_for(n, [&](std::uint64_t i) {
        const float* x = data + i * dim;
        const float x_norm = policy.norm(x, dim);
        float best = std::numeric_limits<float>::max();
        std::uint32_t best_c = 0;
        for (std::size_t c = 0; c < k; ++c) {
            const float d = policy.distance(&result.centroids[c * dim], norms[c], x, x_norm, dim);
            if (d < best) {
                best = d;
                best_c = static_cast<std::uint32_t>(c);
            }
        }
        result.labels[i] = best_c;
    });
    return result;
}

}  // namespace tavrin
