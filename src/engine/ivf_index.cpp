// The inverted file as a whole: parameters and states, training (the coarse step's
// k-means, then the codebook on residuals), all-or-nothing adds, the query entry points
// and batches over the coarse quantizer and the list scans, and the IVF body of the file.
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
#include "checks.h"
#include "format_io.h"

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

void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    refuse_if_read_only();
    if (ids_.slots() != 0 || trained_) {
        throw std::logic_error("enable_pq must be called before train()/add()");
    }
    pq_ = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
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
        if (!policy_.squared_l2()) {
            detail::parallel_for(n, [&](std::uint64_t i) {
                km.labels[i] = coarse_.assign(data.data() + i * dim_);
            });
        }
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            residual(rows + i * dim_, coarse_.centroid(km.labels[i]), dim_,
                     residuals.data() + i * dim_);
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);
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
        residual(coded_row(vec.data(), unit.data()), coarse_.centroid(c), dim_, r.data());
        code = pq_->encode(r);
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

void IVFIndex::write(detail::Writer& out) const {
    out.header(detail::IndexKind::IVF, detail::Content::Plain, policy_.metric());
    out.pod<std::uint64_t>(dim_);
    out.pod<std::uint64_t>(nlist_);
    out.pod<std::uint64_t>(nprobe_);
    out.pod<std::uint64_t>(ids_.slots());
    out.pod<std::uint8_t>(trained_ ? 1 : 0);
    out.pod<std::uint8_t>(static_cast<std::uint8_t>(pq_distance_));
    out.vec(coarse_.centroids());
    out.pod<std::uint8_t>(pq_ ? 1 : 0);
    if (pq_) pq_->write(out);
    for (const InvertedList& list : lists_) {
        out.pad();
        out.vec(list.slots);
        out.pad();
        if (pq_) {
            out.vec(list.codes);
        } else {
            out.vec(list.vectors);
        }
    }
    ids_.save(out);
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(detail::Reader& in, Metric metric) {
    const auto dim = in.pod<std::uint64_t>();
    const auto nlist = in.pod<std::uint64_t>();
    const auto nprobe = in.pod<std::uint64_t>();
    const auto n = in.pod<std::uint64_t>();
    const auto trained = in.pod<std::uint8_t>();
    const auto pq_distance = in.pod<std::uint8_t>();
    const auto bad_shape = [] {
        return std::runtime_error("corrupt file: invalid IVFIndex shape");
    };
    if (dim == 0 || n > detail::IdMap::kMaxSlots || trained > 1) throw bad_shape();
    // No reservation here: the centroid block below proves what the file really holds.
    std::unique_ptr<IVFIndex> index(new IVFIndex(dim, nlist, 1, false, metric, false));
    std::uint64_t total;
    if (!detail::checked_mul(nlist, dim, &total)) throw bad_shape();
    index->set_nprobe(nprobe);
    std::vector<float> centroids = in.vec<float>(total);
    if (pq_distance > 1) throw bad_shape();
    if (trained == 0 && n != 0) throw bad_shape();
    if (trained == 1 ? centroids.size() != total : !centroids.empty()) throw bad_shape();
    index->coarse_.set(std::move(centroids));
    if (in.pod<std::uint8_t>() != 0) {
        index->pq_ = std::make_unique<PQCodebook>(PQCodebook::read(in, dim));
    }

    const std::size_t m = index->pq_ ? index->pq_->num_subspaces() : 0;
    std::uint64_t entries = 0;
    for (std::uint64_t c = 0; c < nlist; ++c) {
        in.pad();
        auto slots = in.vec<std::uint32_t>(n);
        const std::uint64_t count = slots.size();
        in.pad();
        detail::FillVector<std::uint8_t> codes;
        detail::FillVector<float> vectors;
        std::uint64_t expected;
        if (index->pq_) {
            if (!detail::checked_mul(m, count, &expected)) {
                throw std::runtime_error("corrupt file: IVF code length mismatch");
            }
            codes = in.vec<std::uint8_t, detail::FillAllocator<std::uint8_t>>(expected);
            if (codes.size() != expected) {
                throw std::runtime_error("corrupt file: IVF code length mismatch");
            }
            // Code bytes index the codebook's tables; larger ones would read past them.
            // With 256 centroids every byte is in range; else the largest byte decides
            // (a max the compiler vectorises, where a test per byte would branch).
            const std::size_t ksub = index->pq_->centroids_per_subspace();
            if (ksub <= 0xFF) {
                std::uint8_t largest = 0;
                for (const std::uint8_t b : codes) largest = std::max(largest, b);
                if (largest >= ksub) throw std::runtime_error("corrupt file: IVF code out of range");
            }
        } else {
            if (!detail::checked_mul(dim, count, &expected)) {
                throw std::runtime_error("corrupt file: IVF vector length mismatch");
            }
            vectors = in.vec<float, detail::FillAllocator<float>>(expected);
            if (vectors.size() != expected) {
                throw std::runtime_error("corrupt file: IVF vector length mismatch");
            }
        }
        if (count == 0) continue;
        // The largest slot decides, a max the compiler vectorises.
        std::uint32_t largest = 0;
        for (const std::uint32_t s : slots) largest = std::max(largest, s);
        if (largest >= n) throw std::runtime_error("corrupt file: IVF id out of range");
        InvertedList& list = index->lists_[c];
        if (index->packs_codes()) list.packed = detail::fast_pack_all(codes.data(), count, m);
        list.slots = std::move(slots);
        list.codes = std::move(codes);
        list.vectors = std::move(vectors);
        entries += count;
    }
    if (entries != n) throw bad_shape();
    // With entries == n, a slot stored twice means another is missing: queries would
    // return one id twice. Every slot marks its byte and the marks are counted, without
    // a test per slot.
    std::vector<std::uint8_t> seen(n);
    for (const InvertedList& list : index->lists_) {
        for (const std::uint32_t s : list.slots) seen[s] = 1;
    }
    std::uint64_t distinct = 0;
    for (const std::uint8_t mark : seen) distinct += mark;
    if (distinct != n) throw bad_shape();

    index->trained_ = trained == 1;
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    index->ids_ = detail::IdMap::load_for_version(in, n);
    // Cosine's row norms wait for the first call that reads them, so that a load
    // (a mapped one above all) does not read every row once more.
    index->norms_built_.reset();
    return index;
}

}  // namespace tavrin
