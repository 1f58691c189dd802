// The inverted file as a whole: parameters and states, training (the coarse step's
// k-means, then the codebook on residuals or on the rows), all-or-nothing adds, the query entry points
// and batches over the coarse quantizer and the list scans. The file body is in
// ivf_format.cpp.
#include "ivf_index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "distance.h"
#include "fast_scan.h"
#include "allow_list.h"
#include "kmeans.h"
#include "metric_policy.h"
#include "product_filter.h"
#include "parallel.h"

namespace tavrin {
namespace {

constexpr std::size_t kMinLists = 100;
constexpr std::size_t kMaxLists = 65535;
// Batches smaller than this probe row by row (measured: the tiled product loses below 3).
constexpr std::size_t kFewRows = 3;

}  // namespace

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
                   Metric metric)
    : IVFIndex(dim, nlist, nprobe, custom_ids, metric, true) {}

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
                   Metric metric, bool reserve)
    : dim_(dim), policy_(metric), nlist_(nlist), coarse_(dim, nlist, metric), ids_(custom_ids) {
    if (nlist < kMinLists || nlist > kMaxLists) {
        throw std::invalid_argument("nlist must be in [100, 65535]");
    }
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    set_nprobe(nprobe);
    if (reserve) coarse_.reserve();
    lists_.resize(nlist);
}

void IVFIndex::check_nprobe(std::size_t nprobe) const {
    if (nprobe == 0 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
}

void IVFIndex::set_nprobe(std::size_t nprobe) {
    check_nprobe(nprobe);
    nprobe_ = nprobe;
}

void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace,
                         bool residual) {
    refuse_if_read_only();
    if (ids_.slots() != 0 || trained_) {
        throw std::logic_error("enable_pq must be called before train()/add()");
    }
    pq_ = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
    direct_ = !residual;
}

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    refuse_if_read_only();
    if (ids_.slots() != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");

    // Cosine clusters directions: k-means and the codebook see normalised rows.
    std::vector<float> unit;
    const float* rows = data.data();
    if (policy_.unit_rows()) {
        unit.resize(n * dim_);
        for (std::size_t i = 0; i < n; ++i) normalize(rows + i * dim_, dim_, &unit[i * dim_]);
        rows = unit.data();
    }
    // Before training the index holds no centroids and an untrained codebook; a failure
    // at any step puts exactly that back, so no half-trained state can be saved.
    std::unique_ptr<PQCodebook> untrained = pq_ ? std::make_unique<PQCodebook>(*pq_) : nullptr;
    try {
        train_steps(data, rows, n, max_iters, seed);
    } catch (...) {
        coarse_.clear();
        pq_ = std::move(untrained);
        throw;
    }
    trained_ = true;
}

void IVFIndex::train_steps(std::span<const float> data, const float* rows, std::size_t n,
                           std::size_t max_iters, std::optional<std::uint32_t> seed) {
    // Progress in k-means row passes, the coarse step's and the codebook's together.
    detail::set_progress_total(n * (max_iters + 1) * (1 + (pq_ ? pq_->num_subspaces() : 0)));
    detail::KMeansResult km = detail::kmeans(rows, n, dim_, dim_, nlist_, max_iters, seed);
    coarse_.set(std::move(km.centroids));
    compute_norms();
    if (pq_) {
        // Residuals against the lists rows will really join, chosen by the metric.
        if (!policy_.squared_l2() && !direct_) {
            detail::parallel_for(n, [&](std::uint64_t i) {
                km.labels[i] = coarse_.assign(data.data() + i * dim_);
            });
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);
        if (direct_) {
            pq_->train(std::span<const float>(rows, n * dim_), n, max_iters, pq_seed);
            return;
        }
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            residual(rows + i * dim_, coarse_.centroid(km.labels[i]), dim_,
                     residuals.data() + i * dim_);
        }
        pq_->train(residuals, n, max_iters, pq_seed);
    }
}

void IVFIndex::residual(const float* x, const float* centroid, std::size_t dim, float* out) {
    for (std::size_t t = 0; t < dim; ++t) out[t] = x[t] - centroid[t];
}

const float* IVFIndex::coded_row(const float* x, float* scratch) const {
    if (!policy_.unit_rows()) return x;
    normalize(x, dim_, scratch);
    return scratch;
}

void IVFIndex::require_trained() const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
}

void IVFIndex::add(std::span<const float> vec) {
    refuse_if_read_only();
    require_trained();
    const std::uint32_t c = coarse_.nearest(vec.data());
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> r(dim_), unit(dim_);
        const float* row = coded_row(vec.data(), unit.data());
        if (direct_) {
            code = pq_->encode(std::span<const float>(row, dim_));
        } else {
            residual(row, coarse_.centroid(c), dim_, r.data());
            code = pq_->encode(r);
        }
    }
    store(&c, vec.data(), code.data(), 1, nullptr);
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    refuse_if_read_only();
    require_trained();
    ids_.check(n, ids);

    std::vector<std::uint32_t> labels(n);
    coarse_.nearest_batch(data.data(), n, labels.data());

    std::vector<std::uint8_t> codes;
    if (pq_) {
        const std::size_t m = pq_->num_subspaces();
        const std::size_t table_size = m * pq_->centroids_per_subspace();
        codes.assign(n * m, 0);
        // Four rows per pass over the codebook, as in the scans.
        constexpr std::size_t kRows = 4;
        detail::parallel_for((n + kRows - 1) / kRows, [&](std::uint64_t g) {
            // Scratch lives per worker thread, so encoding allocates nothing.
            thread_local std::vector<float> scratch;
            scratch.resize(kRows * (2 * dim_ + table_size));
            float* unit = scratch.data();
            float* r = unit + kRows * dim_;
            float* tables = r + kRows * dim_;
            const std::size_t first = g * kRows, count = std::min<std::size_t>(kRows, n - first);
            const float* residuals[kRows];
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t i = first + j;
                const float* row = coded_row(data.data() + i * dim_, unit + j * dim_);
                if (direct_) {
                    residuals[j] = row;
                    continue;
                }
                residual(row, coarse_.centroid(labels[i]), dim_, r + j * dim_);
                residuals[j] = r + j * dim_;
            }
            pq_->encode_rows(std::span<const float* const>(residuals, count),
                             std::span<float>(tables, count * table_size), codes.data() + first * m);
            detail::advance_progress(count);
        });
    }

    store(labels.data(), data.data(), codes.data(), n, ids);
}


std::vector<Neighbor> IVFIndex::query(std::span<const float> vec, std::size_t k) const {
    return search(vec.data(), k, nullptr);
}

namespace {
// The list scans test each entry's slot, so every filtered row gets a mask.
const detail::AllowList::MaskRule masked = [](std::size_t) { return true; };
}  // namespace

std::vector<Neighbor> IVFIndex::query_filtered(std::span<const float> vec, std::size_t k,
                                               const Allowed& allowed) const {
    const detail::AllowedSlots allow = detail::AllowList::one(ids_, allowed, masked);
    return search(vec.data(), k, allow.mask());
}

void IVFIndex::batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                   const BatchAllowed& allowed,
                                   const detail::BatchOut& out) const {
    if (n == 0) return;
    require_trained();
    need_norms();  // before the rows fan out, so that no worker waits for them
    const detail::AllowList allow(ids_, allowed, masked);
    detail::parallel_for(n, [&](std::uint64_t i) {
        const float* q = data.data() + i * dim_;
        allow.with_row(i, [&](const detail::AllowedSlots& row) {
            out.put(i, search(q, k, row.mask()));
        });
    });
}

std::vector<Neighbor> IVFIndex::search(const float* q, std::size_t k,
                                       const detail::SlotMask* allowed) const {
    const std::span<const float> vec(q, dim_);
    require_trained();
    if (std::min<std::uint64_t>(k, ids_.live()) == 0) return {};
    CoarseHeap coarse;
    const std::size_t probed = probes();
    coarse.reset(probed, probed);
    coarse_.probe(vec.data(), coarse);
    return scan_lists(vec.data(), k, coarse, allowed);
}

void IVFIndex::batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                          const detail::BatchOut& out) const {
    if (n == 0) return;
    require_trained();
    if (std::min<std::uint64_t>(k, ids_.live()) == 0) return;
    need_norms();  // before the rows fan out, so that no worker waits for them
    // A tile's coarse step costs a whole group of queries: one or two rows probe faster
    // alone, and a batch that would leave workers without a tile goes row by row on all
    // of them.
    const std::size_t tile = detail::filter_tile(n);
    if (n < kFewRows || (n + tile - 1) / tile < std::min<std::uint64_t>(num_threads(), n)) {
        return Index::batch_rows(data, n, k, out);
    }
    if (dim_ > detail::kFilterMaxDim) {
        // Widths beyond the filter's: L2 row by row, the others in pairs of rows that
        // share the centroid loads of the coarse step.
        if (policy_.squared_l2()) return Index::batch_rows(data, n, k, out);
        detail::parallel_for((n + 1) / 2, [&](std::uint64_t p) {
            const float* q0 = data.data() + 2 * p * dim_;
            if (2 * p + 1 == n) {
                out.put(2 * p, search(q0, k, nullptr));
                return;
            }
            const float* q1 = q0 + dim_;
            CoarseHeap coarse0, coarse1;
            const std::size_t probed = probes();
            coarse0.reset(probed, probed);
            coarse1.reset(probed, probed);
            coarse_.probe_pair(q0, q1, coarse0, &coarse1);
            out.put(2 * p, scan_lists(q0, k, coarse0));
            out.put(2 * p + 1, scan_lists(q1, k, coarse1));
        });
        return;
    }
    detail::parallel_for((n + tile - 1) / tile, [&](std::uint64_t t) {
        const std::size_t first = t * tile;
        batch_tile(data.data(), first, std::min(tile, n - first), k, out);
    });
}

void IVFIndex::batch_tile(const float* data, std::size_t first, std::size_t count, std::size_t k,
                          const detail::BatchOut& out) const {
    std::vector<std::size_t> rows;  // the rows the filter takes
    std::vector<const float*> queries;
    std::vector<double> b;
    for (std::size_t i = first; i < first + count; ++i) {
        const float* q = data + i * dim_;
        const double norm = policy_.filter_query_norm(q, dim_);
        if (policy_.filter_takes(norm)) {
            rows.push_back(i);
            queries.push_back(q);
            b.push_back(norm);
        } else {
            out.put(i, search(q, k, nullptr));
        }
    }
    const std::size_t m = rows.size();
    if (m == 0) return;
    std::vector<CoarseHeap> coarse(m);
    const std::size_t probed = probes();
    for (auto& heap : coarse) heap.reset(probed, probed);
    coarse_.probe_tile(queries.data(), b.data(), m, coarse);
    // A tile's list scans can be long (wide nprobe): a stopped call ends between them.
    for (std::size_t j = 0; j < m; ++j) {
        detail::poll_cancel();
        out.put(rows[j], scan_lists(queries[j], k, coarse[j]));
    }
}

std::uint64_t IVFIndex::remove(std::span<const std::int64_t> ids) {
    refuse_if_read_only();
    return ids_.remove(ids);
}

}  // namespace tavrin
