#include "ivf_index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "distance.h"
#include "fast_scan.h"
#include "kmeans.h"
#include "product_filter.h"
#include "parallel.h"
#include "serialize.h"

namespace tavrin {
namespace {

constexpr std::size_t kMinLists = 100;
constexpr std::size_t kMaxLists = 65535;

void residual(const float* x, const float* centroid, std::size_t dim, float* out) {
    for (std::size_t t = 0; t < dim; ++t) out[t] = x[t] - centroid[t];
}

// Sums table[m * ksub + code[m]] over m in order, for n codes of m_count bytes each.
void adc_scan(const float* table, std::size_t ksub, std::size_t m_count, const std::uint8_t* codes,
              std::size_t n, float* out) {
    std::size_t j = 0;
    // Four codes at a time for independent load chains; each sum keeps subspace order.
    for (; j + 4 <= n; j += 4) {
        const std::uint8_t* c0 = codes + j * m_count;
        const std::uint8_t* c1 = c0 + m_count;
        const std::uint8_t* c2 = c1 + m_count;
        const std::uint8_t* c3 = c2 + m_count;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        const float* row = table;
        for (std::size_t m = 0; m < m_count; ++m, row += ksub) {
            s0 += row[c0[m]];
            s1 += row[c1[m]];
            s2 += row[c2[m]];
            s3 += row[c3[m]];
        }
        out[j] = s0;
        out[j + 1] = s1;
        out[j + 2] = s2;
        out[j + 3] = s3;
    }
    for (; j < n; ++j) {
        const std::uint8_t* c = codes + j * m_count;
        float s = 0.0f;
        for (std::size_t m = 0; m < m_count; ++m) s += table[m * ksub + c[m]];
        out[j] = s;
    }
}

void prefetch_bytes(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b);
}

// The list scans' k best (distance, id) pairs, in the shared heap, behind a gate that
// lags its bound: a scan offers a pair only while its distance is below threshold(),
// the k-th distance as it stood at the last checkpoint (after 2k pushes, then after
// every k more), +inf before the first. That is this kind's tie rule at the k-th place:
// a pair at exactly the checkpoint's distance is refused even with a smaller id, while
// one offered before the checkpoint competes by id.
class GatedTop {
  public:
    explicit GatedTop(std::size_t k) : k_(k), next_checkpoint_(2 * k) { heap_.reset(k, k); }

    float threshold() const { return threshold_; }

    void push(float d, std::uint64_t id) {
        heap_.push(d, id);
        if (++pushed_ == next_checkpoint_) {
            threshold_ = heap_.top().first;
            next_checkpoint_ += k_;
        }
    }

    std::vector<Neighbor> finish() {
        const std::vector<std::pair<float, std::uint64_t>>& best = heap_.sorted();
        std::vector<Neighbor> result(best.size());
        for (std::size_t i = 0; i < best.size(); ++i) {
            result[i] = Neighbor{static_cast<std::int64_t>(best[i].second), best[i].first};
        }
        return result;
    }

  private:
    std::size_t k_;
    detail::BoundedMaxHeap<std::uint64_t, detail::Ties::SmallerId> heap_;
    std::uint64_t pushed_ = 0;
    std::uint64_t next_checkpoint_;
    float threshold_ = std::numeric_limits<float>::infinity();
};

}  // namespace

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
                   Metric metric)
    : IVFIndex(dim, nlist, nprobe, custom_ids, metric, true) {}

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
                   Metric metric, bool reserve)
    : dim_(dim), metric_(metric), nlist_(nlist), ids_(custom_ids) {
    if (nlist < kMinLists || nlist > kMaxLists) {
        throw std::invalid_argument("nlist must be in [100, 65535]");
    }
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    set_nprobe(nprobe);
    if (reserve) {
        std::uint64_t total;
        if (!detail::checked_mul(nlist, dim, &total) || total > centroids_.max_size()) {
            throw std::length_error("vector::reserve");
        }
        centroids_.reserve(total);
    }
    lists_.resize(nlist);
}

void IVFIndex::set_nprobe(std::size_t nprobe) {
    if (nprobe == 0 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    nprobe_ = nprobe;
}

void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    if (ids_.slots() != 0 || trained_) {
        throw std::logic_error("enable_pq must be called before train()/add()");
    }
    pq_ = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
}

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    if (ids_.slots() != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");

    // Cosine clusters directions: k-means and the codebook see normalised rows.
    std::vector<float> unit;
    const float* rows = data.data();
    if (metric_ == Metric::Cosine) {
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
        centroids_.clear();
        centroid_norms_.clear();
        centroid_filter_norms_.clear();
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
    centroids_ = std::move(km.centroids);
    compute_norms();
    if (pq_) {
        // Residuals against the lists rows will really join, chosen by the metric.
        if (metric_ != Metric::L2) {
            detail::parallel_for(n, [&](std::uint64_t i) {
                km.labels[i] = assign(data.data() + i * dim_);
            });
        }
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            residual(rows + i * dim_, centroids_.data() + km.labels[i] * dim_, dim_,
                     residuals.data() + i * dim_);
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);
        pq_->train(residuals, n, max_iters, pq_seed);
    }
}

void IVFIndex::compute_norms() {
    centroid_norms_.clear();
    centroid_filter_norms_.clear();
    const std::size_t count = centroids_.size() / dim_;
    if (metric_ != Metric::Cosine && dim_ <= detail::kFilterMaxDim) {
        centroid_filter_norms_ = detail::filter_norms(centroids_.data(), count, dim_);
    }
    if (metric_ != Metric::Cosine) return;
    centroid_norms_.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        centroid_norms_[c] = norm_avx2(centroids_.data() + c * dim_, dim_);
    }
    if (pq_) return;
    for (auto& list : lists_) {
        const std::size_t n = list.slots.size();
        list.norms.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            list.norms[j] = norm_avx2(list.vectors.data() + j * dim_, dim_);
        }
    }
}

float IVFIndex::coarse_distance(const float* q, float q_norm, std::size_t c) const {
    return metric_distance_avx2(metric_, centroids_.data() + c * dim_,
                                centroid_norms_.empty() ? 0.0f : centroid_norms_[c], q, q_norm,
                                dim_);
}

std::uint16_t IVFIndex::assign(const float* x) const {
    const float x_norm = metric_ == Metric::Cosine ? norm_avx2(x, dim_) : 0.0f;
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::max();
    const auto take = [&](float d, std::size_t c) {
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    };
    std::size_t c = 0;
    float d[4];
    for (; c + 4 <= nlist_; c += 4) {
        inner_product_distance_avx2_x4(centroids_.data() + c * dim_, dim_, x, dim_, d);
        finish_dot(c, x_norm, d);
        for (std::size_t r = 0; r < 4; ++r) take(d[r], c + r);
    }
    for (; c < nlist_; ++c) take(coarse_distance(x, x_norm, c), c);
    return static_cast<std::uint16_t>(best);
}

void IVFIndex::finish_dot(std::size_t c, float q_norm, float d[4]) const {
    if (metric_ != Metric::Cosine) return;
    for (std::size_t r = 0; r < 4; ++r) d[r] = cosine_from_norms(-d[r], centroid_norms_[c + r], q_norm);
}

void IVFIndex::coarse_dot(const float* q0, const float* q1, CoarseHeap& heap0,
                          CoarseHeap* heap1) const {
    const bool cosine = metric_ == Metric::Cosine;
    const float norm0 = cosine ? norm_avx2(q0, dim_) : 0.0f;
    const float norm1 = cosine && q1 != nullptr ? norm_avx2(q1, dim_) : 0.0f;
    std::size_t c = 0;
    float d0[4], d1[4];
    for (; c + 4 <= nlist_; c += 4) {
        const float* group = centroids_.data() + c * dim_;
        if (q1 != nullptr) {
            inner_product_distance_avx2_2x4(group, dim_, q0, q1, dim_, d0, d1);
            finish_dot(c, norm1, d1);
        } else {
            inner_product_distance_avx2_x4(group, dim_, q0, dim_, d0);
        }
        finish_dot(c, norm0, d0);
        for (std::size_t r = 0; r < 4; ++r) {
            const auto cluster = static_cast<std::uint16_t>(c + r);
            heap0.push(d0[r], cluster);
            if (q1 != nullptr) heap1->push(d1[r], cluster);
        }
    }
    for (; c < nlist_; ++c) {
        const auto cluster = static_cast<std::uint16_t>(c);
        heap0.push(coarse_distance(q0, norm0, c), cluster);
        if (q1 != nullptr) heap1->push(coarse_distance(q1, norm1, c), cluster);
    }
}

void IVFIndex::coarse_rows(const float* q, float q_norm, std::span<const std::uint32_t> cs,
                           CoarseHeap& heap) const {
    std::size_t i = 0;
    float d[4];
    for (; i + 4 <= cs.size(); i += 4) {
        const float* rows[4];
        for (std::size_t r = 0; r < 4; ++r) rows[r] = centroids_.data() + cs[i + r] * dim_;
        if (metric_ == Metric::L2) {
            // The bound only falls as the heap takes pairs, so four centroids whose
            // partial sums already reach it could not enter it later either.
            if (!l2_distance_avx2_rows4_bounded(rows, q, dim_, d, heap.bound())) continue;
        } else {
            inner_product_distance_avx2_rows4(rows, q, dim_, d);
            if (metric_ == Metric::Cosine) {
                for (std::size_t r = 0; r < 4; ++r) {
                    d[r] = cosine_from_norms(-d[r], centroid_norms_[cs[i + r]], q_norm);
                }
            }
        }
        for (std::size_t r = 0; r < 4; ++r) heap.push(d[r], static_cast<std::uint16_t>(cs[i + r]));
    }
    for (; i < cs.size(); ++i) {
        heap.push(coarse_distance(q, q_norm, cs[i]), static_cast<std::uint16_t>(cs[i]));
    }
}

const float* IVFIndex::coded_row(const float* x, float* scratch) const {
    if (metric_ != Metric::Cosine) return x;
    normalize(x, dim_, scratch);
    return scratch;
}

void IVFIndex::require_trained() const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
}

bool IVFIndex::packs_codes() const {
    return pq_ && detail::fast_scan_fits(pq_->num_subspaces(), pq_->centroids_per_subspace());
}

void IVFIndex::append(std::uint16_t c, std::uint32_t slot, const float* vec,
                      const std::uint8_t* code) {
    InvertedList& list = lists_[c];
    list.slots.push_back(slot);
    if (pq_) {
        const std::size_t m = pq_->num_subspaces();
        list.codes.insert(list.codes.end(), code, code + m);
        if (packs_codes()) {
            const std::size_t j = list.slots.size() - 1;
            // A new block starts zeroed, within the room store() reserved.
            if (j % detail::kFastBlock == 0) list.packed.resize(detail::fast_packed_size(j + 1, m));
            detail::fast_pack(list.packed.data(), m, j, code);
        }
    } else {
        list.vectors.insert(list.vectors.end(), vec, vec + dim_);
        if (metric_ == Metric::Cosine) list.norms.push_back(norm_avx2(vec, dim_));
    }
}

void IVFIndex::store(const std::uint32_t* labels, const float* data, const std::uint8_t* codes,
                     std::size_t n, const std::int64_t* ids) {
    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    std::vector<std::uint64_t> counts(nlist_, 0);
    for (std::size_t i = 0; i < n; ++i) ++counts[labels[i]];
    // Every allocation happens here: list room, then the ids. Reserved room changes
    // nothing a list holds, so a failure leaves the index as it was.
    for (std::size_t c = 0; c < nlist_; ++c) {
        if (counts[c] == 0) continue;
        InvertedList& list = lists_[c];
        list.slots.reserve(list.slots.size() + counts[c]);
        if (pq_) {
            list.codes.reserve(list.codes.size() + counts[c] * m);
            if (packs_codes()) {
                list.packed.reserve(detail::fast_packed_size(list.slots.size() + counts[c], m));
            }
        } else {
            list.vectors.reserve(list.vectors.size() + counts[c] * dim_);
            if (metric_ == Metric::Cosine) list.norms.reserve(list.norms.size() + counts[c]);
        }
    }
    ids_.add(n, ids);
    const auto first = static_cast<std::uint32_t>(ids_.slots() - n);
    for (std::size_t i = 0; i < n; ++i) {
        append(static_cast<std::uint16_t>(labels[i]), first + static_cast<std::uint32_t>(i),
               data + i * dim_, pq_ ? codes + i * m : nullptr);
    }
}

void IVFIndex::add(std::span<const float> vec) {
    require_trained();
    const std::uint32_t c = metric_ != Metric::L2
                                ? assign(vec.data())
                                : static_cast<std::uint32_t>(detail::nearest_centroid(
                                      vec.data(), centroids_.data(), nlist_, dim_));
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> r(dim_), unit(dim_);
        residual(coded_row(vec.data(), unit.data()), centroids_.data() + std::size_t{c} * dim_,
                 dim_, r.data());
        code = pq_->encode(r);
    }
    store(&c, vec.data(), code.data(), 1, nullptr);
}

void IVFIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    require_trained();
    ids_.check(n, ids);

    std::vector<std::uint32_t> labels(n);
    if (metric_ != Metric::L2) {
        detail::parallel_for(n, [&](std::uint64_t i) { labels[i] = assign(data.data() + i * dim_); });
    } else {
        detail::assign_nearest(data.data(), n, dim_, centroids_.data(), nlist_, dim_,
                               labels.data());
    }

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
                residual(row, centroids_.data() + labels[i] * dim_, dim_, r + j * dim_);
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

std::vector<bool> IVFIndex::slot_mask(std::span<const std::int64_t> ids) const {
    std::vector<bool> mask(ids_.slots(), false);
    for (const std::uint32_t s : ids_.live_slots(ids)) mask[s] = true;
    return mask;
}

std::vector<Neighbor> IVFIndex::query_filtered(std::span<const float> vec, std::size_t k,
                                               std::span<const std::int64_t> allowed) const {
    const std::vector<bool> mask = slot_mask(allowed);
    return search(vec.data(), k, &mask);
}

void IVFIndex::batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                   std::span<const std::span<const std::int64_t>> allowed,
                                   const detail::BatchOut& out) const {
    if (n == 0) return;
    require_trained();
    std::vector<bool> shared;
    if (allowed.size() == 1) shared = slot_mask(allowed[0]);
    detail::parallel_for(n, [&](std::uint64_t i) {
        const float* q = data.data() + i * dim_;
        if (allowed.size() == 1) {
            out.put(i, search(q, k, &shared));
        } else {
            const std::vector<bool> mask = slot_mask(allowed[i]);
            out.put(i, search(q, k, &mask));
        }
    });
}

std::vector<Neighbor> IVFIndex::search(const float* q, std::size_t k,
                                       const std::vector<bool>* allowed) const {
    const std::span<const float> vec(q, dim_);
    require_trained();
    if (std::min<std::uint64_t>(k, ids_.live()) == 0) return {};
    CoarseHeap coarse;
    coarse.reset(nprobe_, nprobe_);
    if (metric_ != Metric::L2) {
        coarse_dot(vec.data(), nullptr, coarse, nullptr);
    } else {
        // Four centroids per kernel call; a group whose partial sums all reach the heap's
        // bound cannot enter it and is dropped halfway.
        const float* q = vec.data();
        std::size_t c = 0;
        float d[4];
        for (; c + 4 <= nlist_; c += 4) {
            const float bound = coarse.bound();
            if (!l2_distance_avx2_x4(centroids_.data() + c * dim_, dim_, q, dim_, d, &bound)) {
                continue;
            }
            for (std::size_t r = 0; r < 4; ++r) {
                coarse.push(d[r], static_cast<std::uint16_t>(c + r));
            }
        }
        for (; c < nlist_; ++c) {
            coarse.push(l2_distance_avx2(centroids_.data() + c * dim_, q, dim_),
                        static_cast<std::uint16_t>(c));
        }
    }
    return scan_lists(vec.data(), k, coarse, allowed);
}

void IVFIndex::batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                          const detail::BatchOut& out) const {
    if (n == 0) return;
    require_trained();
    if (std::min<std::uint64_t>(k, ids_.live()) == 0) return;
    if (dim_ > detail::kFilterMaxDim) {
        // Widths beyond the filter's: L2 row by row, the others in pairs of rows that
        // share the centroid loads of the coarse step.
        if (metric_ == Metric::L2) return Index::batch_rows(data, n, k, out);
        detail::parallel_for((n + 1) / 2, [&](std::uint64_t p) {
            const float* q0 = data.data() + 2 * p * dim_;
            if (2 * p + 1 == n) {
                out.put(2 * p, search(q0, k, nullptr));
                return;
            }
            const float* q1 = q0 + dim_;
            CoarseHeap coarse0, coarse1;
            coarse0.reset(nprobe_, nprobe_);
            coarse1.reset(nprobe_, nprobe_);
            coarse_dot(q0, q1, coarse0, &coarse1);
            out.put(2 * p, scan_lists(q0, k, coarse0));
            out.put(2 * p + 1, scan_lists(q1, k, coarse1));
        });
        return;
    }
    const std::size_t tile = detail::filter_tile(n);
    detail::parallel_for((n + tile - 1) / tile, [&](std::uint64_t t) {
        const std::size_t first = t * tile;
        batch_tile(data.data(), first, std::min(tile, n - first), k, out);
    });
}

namespace {
// Centroids per refresh of the coarse filter's thresholds: small, so that the probe
// heaps fill and start bounding early in a list of a few hundred centroids.
constexpr std::size_t kCoarseBlock = 8 * detail::kFilterGroupRows;
}  // namespace

void IVFIndex::batch_tile(const float* data, std::size_t first, std::size_t count, std::size_t k,
                          const detail::BatchOut& out) const {
    std::vector<std::size_t> rows;  // the rows the filter takes
    std::vector<const float*> queries;
    std::vector<double> b;
    for (std::size_t i = first; i < first + count; ++i) {
        const float* q = data + i * dim_;
        const double norm = detail::filter_query_norm(metric_, q, dim_);
        if (detail::filter_takes(metric_, norm)) {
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
    for (auto& heap : coarse) heap.reset(nprobe_, nprobe_);
    // Centroids reach each heap in increasing order and every one left out could not
    // have entered it, so each heap ends as in query(): the same lists, in the same order.
    // Cosine: b holds norm_avx2 of each query, the float search() scores with.
    detail::ProductFilterTile filter(metric_, dim_, queries.data(), b.data(), m);
    filter.scan(
        centroids_.data(),
        metric_ == Metric::Cosine ? centroid_norms_.data() : centroid_filter_norms_.data(), 0,
        nlist_, kCoarseBlock, [&](std::size_t j) { return coarse[j].bound(); },
        [&](std::size_t j, std::span<const std::uint32_t> cs) {
            coarse_rows(queries[j], static_cast<float>(b[j]), cs, coarse[j]);
        });
    // A tile's list scans can be long (wide nprobe): a stopped call ends between them.
    for (std::size_t j = 0; j < m; ++j) {
        detail::poll_cancel();
        out.put(rows[j], scan_lists(queries[j], k, coarse[j]));
    }
}

// Scans the chosen lists, farthest centroid first, keeping the k best live entries.
std::vector<Neighbor> IVFIndex::scan_lists(const float* q, std::size_t k, CoarseHeap& coarse,
                                           const std::vector<bool>* allowed) const {
    // At most size() live entries can be returned; capping k also keeps 2k from overflowing.
    k = std::min<std::uint64_t>(k, ids_.live());
    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t ksub = pq_ ? pq_->centroids_per_subspace() : 0;
    // Per-thread scratch, so the queries of a batch reuse it rather than allocate.
    thread_local ScanScratch scratch;
    scratch.table.resize(m * ksub);
    scratch.r.resize(pq_ ? dim_ : 0);
    scratch.qcode.resize(m);
    std::vector<float>& table = scratch.table;
    std::vector<float>& r = scratch.r;
    std::vector<std::uint8_t>& qcode = scratch.qcode;
    std::vector<float>& dists = scratch.dists;
    GatedTop top(k);
    // Other metrics score codes as <q, centroid> + <q, residual>: one inner-product table
    // serves every list (Cosine: for q normalised).
    const bool dot_codes = pq_ && metric_ != Metric::L2;
    const float q_norm = metric_ == Metric::Cosine ? norm_avx2(q, dim_) : 0.0f;
    std::vector<float> unit;
    const float* q_coded = q;
    if (dot_codes) {
        if (metric_ == Metric::Cosine) {
            unit.resize(dim_);
            normalize(q, dim_, unit.data());
            q_coded = unit.data();
        }
        pq_->compute_ip_table(std::span<const float>(q_coded, dim_), table);
    }
    // One quantized table for every list: larger inner products are nearer.
    const bool fast_dot = dot_codes && fast_scan_ && packs_codes() &&
                          scratch.fast.build(table.data(), m, true);

    // Without deletions the tombstone bits need not be read: a cold load per entry.
    const bool any_deleted = ids_.deleted_count() != 0;
    auto admit = [&](const InvertedList& list, std::size_t j, float d) {
        if (!(d < top.threshold())) return;  // also refuses NaN
        const std::uint32_t s = list.slots[j];
        if ((any_deleted && ids_.is_deleted(s)) || (allowed != nullptr && !(*allowed)[s])) return;
        top.push(d, static_cast<std::uint64_t>(ids_.external_id(s)));
    };

    if (pq_ && !dot_codes && pq_distance_ == PQDistance::ADC) {
        auto threshold = [&] { return top.threshold(); };
        scan_adc_lists(q, coarse, scratch, threshold, admit);
        return top.finish();
    }
    if (!pq_) {
        // One row at a time: list rows come cold from memory, where a single stream
        // prefetches better than the four of the grouped kernel. Rows are also fetched a
        // few rows ahead, and each list's first rows while the list before it is scanned.
        std::vector<std::uint16_t>& order = scratch.order;
        order.clear();
        while (!coarse.empty()) order.push_back(coarse.pop().second);
        const std::size_t ahead = prefetch_distance(dim_);
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size()) {
                const InvertedList& next = lists_[order[i + 1]];
                prefetch_rows(next.vectors.data(), dim_, std::min(ahead, next.slots.size()));
            }
            const InvertedList& list = lists_[order[i]];
            const std::size_t n = list.slots.size();
            const float* row = list.vectors.data();
            if (metric_ != Metric::L2) {
                for (std::size_t j = 0; j < n; ++j, row += dim_) {
                    if (j + ahead < n) prefetch_rows(row + ahead * dim_, dim_);
                    const float norm = list.norms.empty() ? 0.0f : list.norms[j];
                    admit(list, j, metric_distance_avx2(metric_, row, norm, q, q_norm, dim_));
                }
                continue;
            }
            for (std::size_t j = 0; j < n; ++j, row += dim_) {
                if (j + ahead < n) prefetch_rows(row + ahead * dim_, dim_);
                admit(list, j, l2_distance_avx2(row, q, dim_));
            }
        }
        return top.finish();
    }
    while (!coarse.empty()) {
        const std::uint16_t c = coarse.pop().second;
        const InvertedList& list = lists_[c];
        if (list.slots.empty()) continue;
        const std::size_t n = list.slots.size();

        if (dot_codes) {
            const float to_centroid =
                -inner_product_distance_avx2(q_coded, centroids_.data() + std::size_t{c} * dim_,
                                             dim_);
            if (fast_dot) {
                prefetch_bytes(list.slots.data(), n * 4);
                const bool cosine = metric_ == Metric::Cosine;
                detail::fast_scan_list(
                    scratch.fast, table.data(),
                    cosine ? detail::FastFinish::OneMinusDot : detail::FastFinish::NegDot,
                    to_centroid, list.packed.data(), n, [&] { return top.threshold(); },
                    [&](std::size_t j, float d) { admit(list, j, d); });
                continue;
            }
            dists.resize(n);
            adc_scan(table.data(), ksub, m, list.codes.data(), n, dists.data());
            for (std::size_t j = 0; j < n; ++j) {
                const float dot = to_centroid + dists[j];
                admit(list, j, metric_ == Metric::Cosine ? 1.0f - dot : -dot);
            }
            continue;
        }
        residual(q, centroids_.data() + std::size_t{c} * dim_, dim_, r.data());
        pq_->encode_into(r, table, qcode);
        const std::uint8_t* code = list.codes.data();
        for (std::size_t j = 0; j < n; ++j, code += m) {
            admit(list, j, pq_->distance_sdc(qcode, std::span<const std::uint8_t>(code, m)));
        }
    }
    return top.finish();
}

template <typename Threshold, typename Admit>
void IVFIndex::scan_adc_lists(const float* q, CoarseHeap& coarse, ScanScratch& scratch,
                              Threshold& threshold, Admit& admit) const {
    constexpr std::size_t kGroup = 4;
    const std::size_t m = pq_->num_subspaces(), ksub = pq_->centroids_per_subspace();
    const std::size_t table_size = m * ksub;
    scratch.tables.resize(kGroup * table_size);
    scratch.residuals.resize(kGroup * dim_);
    const bool fast = fast_scan_ && packs_codes();
    // The lists in visiting order, the empty ones left out.
    std::vector<std::uint16_t>& order = scratch.order;
    order.clear();
    while (!coarse.empty()) {
        const std::uint16_t c = coarse.pop().second;
        if (!lists_[c].slots.empty()) order.push_back(c);
    }
    // The lists' headers, centroids and first codes come cold from memory: a group's
    // are fetched while the group before it is scanned.
    const auto fetch = [&](std::size_t from) {
        for (std::size_t i = from; i < std::min(from + kGroup, order.size()); ++i) {
            const InvertedList& list = lists_[order[i]];
            prefetch_rows(centroids_.data() + std::size_t{order[i]} * dim_, dim_);
            // The filter reads a list's slots only for the few codes it lets through, too
            // sparsely for the hardware to fetch them ahead.
            if (fast) {
                prefetch_bytes(list.slots.data(), list.slots.size() * 4);
                prefetch_bytes(list.packed.data(), std::min<std::size_t>(list.packed.size(), 1024));
            }
        }
    };
    for (const std::uint16_t c : order) __builtin_prefetch(&lists_[c]);
    fetch(0);
    // Four lists at a time: their residual tables come from one pass over the codebook,
    // then each list is scanned with its own table, in order.
    for (std::size_t at = 0; at < order.size(); at += kGroup) {
        std::uint16_t group[kGroup];
        const float* residuals[kGroup];
        const std::size_t count = std::min(kGroup, order.size() - at);
        for (std::size_t g = 0; g < count; ++g) {
            const std::uint16_t c = order[at + g];
            float* r = scratch.residuals.data() + g * dim_;
            residual(q, centroids_.data() + std::size_t{c} * dim_, dim_, r);
            residuals[g] = r;
            group[g] = c;
        }
        fetch(at + kGroup);
        pq_->compute_adc_tables(std::span<const float* const>(residuals, count), scratch.tables);
        for (std::size_t g = 0; g < count; ++g) {
            const InvertedList& list = lists_[group[g]];
            const std::size_t n = list.slots.size();
            const float* table = scratch.tables.data() + g * table_size;
            if (fast && scratch.fast.build(table, m, false)) {
                detail::fast_scan_list(scratch.fast, table, detail::FastFinish::Sum, 0.0f,
                                       list.packed.data(), n, threshold,
                                       [&](std::size_t j, float d) { admit(list, j, d); });
                continue;
            }
            scratch.dists.resize(n);
            adc_scan(scratch.tables.data() + g * table_size, ksub, m, list.codes.data(), n,
                     scratch.dists.data());
            for (std::size_t j = 0; j < n; ++j) admit(list, j, scratch.dists[j]);
        }
    }
}

std::uint64_t IVFIndex::remove(std::span<const std::int64_t> ids) { return ids_.remove(ids); }

void IVFIndex::save(std::ostream& out) const {
    detail::write_header(out, detail::IndexKind::IVF, metric_);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, nlist_);
    detail::write_pod<std::uint64_t>(out, nprobe_);
    detail::write_pod<std::uint64_t>(out, ids_.slots());
    detail::write_pod<std::uint8_t>(out, trained_ ? 1 : 0);
    detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(pq_distance_));
    detail::write_vec(out, centroids_);
    detail::write_pod<std::uint8_t>(out, pq_ ? 1 : 0);
    if (pq_) pq_->save(out);
    for (const InvertedList& list : lists_) {
        detail::write_vec(out, list.slots);
        if (pq_) {
            detail::write_vec(out, list.codes);
        } else {
            detail::write_vec(out, list.vectors);
        }
    }
    ids_.save(out);
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream& in, std::uint32_t version,
                                              Metric metric) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto nlist = detail::read_pod<std::uint64_t>(in);
    const auto nprobe = detail::read_pod<std::uint64_t>(in);
    const auto n = detail::read_pod<std::uint64_t>(in);
    const auto trained = detail::read_pod<std::uint8_t>(in);
    const auto pq_distance = detail::read_pod<std::uint8_t>(in);
    const auto bad_shape = [] {
        return std::runtime_error("corrupt file: invalid IVFIndex shape");
    };
    if (dim == 0 || n > detail::IdMap::kMaxSlots || trained > 1) throw bad_shape();
    // No reservation here: the centroid block below proves what the file really holds.
    std::unique_ptr<IVFIndex> index(new IVFIndex(dim, nlist, 1, false, metric, false));
    std::uint64_t total;
    if (!detail::checked_mul(nlist, dim, &total)) throw bad_shape();
    index->set_nprobe(nprobe);
    index->centroids_ = detail::read_vec<float>(in, total);
    if (pq_distance > 1) throw bad_shape();
    if (trained == 0 && n != 0) throw bad_shape();
    if (trained == 1 ? index->centroids_.size() != total : !index->centroids_.empty()) {
        throw bad_shape();
    }
    if (detail::read_pod<std::uint8_t>(in) != 0) {
        index->pq_ = std::make_unique<PQCodebook>(PQCodebook::load(in, dim));
    }

    const std::size_t m = index->pq_ ? index->pq_->num_subspaces() : 0;
    std::uint64_t entries = 0;
    for (std::uint64_t c = 0; c < nlist; ++c) {
        auto slots = detail::read_vec<std::uint32_t>(in, n);
        const std::uint64_t count = slots.size();
        std::vector<std::uint8_t> codes;
        std::vector<float> vectors;
        std::uint64_t expected;
        if (index->pq_) {
            if (!detail::checked_mul(m, count, &expected)) {
                throw std::runtime_error("corrupt file: IVF code length mismatch");
            }
            codes = detail::read_vec<std::uint8_t>(in, expected);
            if (codes.size() != expected) {
                throw std::runtime_error("corrupt file: IVF code length mismatch");
            }
            // Code bytes index the codebook's tables; larger ones would read past them.
            const std::size_t ksub = index->pq_->centroids_per_subspace();
            for (std::uint8_t b : codes) {
                if (b >= ksub) throw std::runtime_error("corrupt file: IVF code out of range");
            }
        } else {
            if (!detail::checked_mul(dim, count, &expected)) {
                throw std::runtime_error("corrupt file: IVF vector length mismatch");
            }
            vectors = detail::read_vec<float>(in, expected);
            if (vectors.size() != expected) {
                throw std::runtime_error("corrupt file: IVF vector length mismatch");
            }
        }
        if (count == 0) continue;
        for (std::uint32_t s : slots) {
            if (s >= n) throw std::runtime_error("corrupt file: IVF id out of range");
        }
        InvertedList& list = index->lists_[c];
        if (index->packs_codes()) list.packed = detail::fast_pack_all(codes.data(), count, m);
        list.slots = std::move(slots);
        list.codes = std::move(codes);
        list.vectors = std::move(vectors);
        entries += count;
    }
    if (entries != n) throw bad_shape();
    // With entries == n, a slot stored twice means another is missing: queries would
    // return one id twice. n bits cost less than the n slots just read.
    std::vector<bool> seen(n);
    for (const InvertedList& list : index->lists_) {
        for (std::uint32_t s : list.slots) {
            if (seen[s]) throw bad_shape();
            seen[s] = true;
        }
    }

    index->trained_ = trained == 1;
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    index->ids_ = detail::IdMap::load_for_version(in, version, n);
    index->compute_norms();
    return index;
}

}  // namespace tavrin
