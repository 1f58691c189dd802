// Re-ranking: the base's candidates scored again exactly, adds and removals kept in step
// with the base. The file body is in refine_format.cpp.
#include "refine_index.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "allow_list.h"
#include "checks.h"
#include "distance.h"
#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "metric_policy.h"
#include "parallel.h"

namespace tavrin {

RefineIndex::RefineIndex(Index& base, std::size_t k_factor, bool custom_ids)
    : base_(&base), k_factor_(k_factor), ids_(custom_ids) {
    if (base.slots() != 0) throw std::invalid_argument("base index must be empty");
    base.refuse_if_read_only();
    check_k_factor(k_factor);
    if (base.custom_ids()) throw std::invalid_argument("base index must not use custom ids");
    // A graph base already returns exact distances, and its file could not nest here.
    if (dynamic_cast<const HNSWIndex*>(&base) != nullptr) {
        throw std::invalid_argument("base index must be Flat or IVF");
    }
    // exchange() both tests and claims the base, so two wrappers cannot both win.
    if (base.wrapped_.exchange(true)) {
        throw std::invalid_argument("base index is already wrapped by another RefineIndex");
    }
    // Only these bases can be saved and loaded back; checked last so that every base
    // refused for another reason keeps that reason.
    if (dynamic_cast<FlatIndex*>(&base) == nullptr && dynamic_cast<IVFIndex*>(&base) == nullptr) {
        base.wrapped_.store(false);
        throw std::invalid_argument("base must be a FlatIndex or an IVFIndex");
    }
    // A coded Flat image has a version of its own, which the wrapper's file cannot hold.
    if (const auto* flat = dynamic_cast<FlatIndex*>(&base); flat && flat->codec() != Codec::F32) {
        base.wrapped_.store(false);
        throw std::invalid_argument("a FlatIndex base must store float rows");
    }
}

RefineIndex::RefineIndex(std::unique_ptr<Index> owned_base, std::size_t k_factor,
                         detail::FillVector<float> vectors)
    : owned_base_(std::move(owned_base)),
      base_(owned_base_.get()),
      k_factor_(k_factor),
      vectors_(std::move(vectors)) {
    norms_built_.reset();
    base_->wrapped_.store(true);
}

std::vector<float> RefineIndex::norms_of(const float* rows, std::size_t n) const {
    std::vector<float> norms;
    const MetricPolicy policy(metric());
    if (!policy.keeps_row_norms()) return norms;
    const std::size_t d = dim();
    norms.resize(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = policy.norm(rows + i * d, d);
    return norms;
}

RefineIndex::~RefineIndex() { base_->wrapped_.store(false); }

void RefineIndex::make_read_only(std::shared_ptr<const detail::FileMapping> mapping,
                                 std::uint64_t in_place) {
    base_->make_read_only(mapping);
    Index::make_read_only(std::move(mapping), in_place);
}

// The wrapper's ids and rows go in first, each all or nothing, and are taken back if the
// base refuses or fails; the base's own add is all or nothing, and the norms go into
// reserved room. So wrapper and base change together or not at all. The norms and the
// base take the wrapper's copy of the rows, not the caller's memory, which may change
// during the call: both hold the same rows.
template <typename AddToBase>
void RefineIndex::store(const float* data, std::size_t n, const std::int64_t* ids,
                        AddToBase&& add_to_base) {
    const std::uint64_t old_slots = ids_.slots();
    const std::size_t old_rows = vectors_.size();
    need_norms();
    ids_.add(n, ids);
    std::vector<float> norms;
    try {
        detail::append_polled(vectors_, data, n * dim());
        const float* rows = vectors_.data() + old_rows;
        norms = norms_of(rows, n);
        norms_.reserve(norms_.size() + norms.size());
        add_to_base(std::span<const float>(rows, n * dim()));
    } catch (...) {
        vectors_.resize(old_rows);
        ids_.truncate(old_slots);
        throw;
    }
    norms_.insert(norms_.end(), norms.begin(), norms.end());
}

void RefineIndex::add(std::span<const float> vec) {
    refuse_if_read_only();
    store(vec.data(), 1, nullptr, [&](std::span<const float> row) { base_->add(row); });
}

void RefineIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    refuse_if_read_only();
    store(data.data(), n, ids,
          [&](std::span<const float> rows) { base_->add_batch(rows, n, nullptr); });
}

std::uint64_t RefineIndex::fetch_count(std::size_t k) const {
    // Saturating k * k_factor: a product past size() asks for everything anyway.
    std::uint64_t fetch;
    const std::uint64_t factor = detail::call_setting(&SearchSettings::k_factor, k_factor_);
    if (!detail::checked_mul(k, factor, &fetch) || fetch > size()) fetch = size();
    return fetch;
}

std::vector<Neighbor> RefineIndex::query(std::span<const float> vec, std::size_t k) const {
    if (size() == 0 || k == 0) return {};
    return rerank(vec.data(), base_->query(vec, fetch_count(k)), k);
}

void RefineIndex::batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                             const detail::BatchOut& out) const {
    if (n == 0 || size() == 0 || k == 0) return;
    const std::vector<std::vector<Neighbor>> candidates =
        base_->query_batch(data, n, fetch_count(k));
    need_norms();  // before the rows fan out, so that no worker waits for them
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::uint64_t i) {
        out.put(i, rerank(data.data() + i * d, candidates[i], k));
    });
}

// The base's ids are this index's slots: each list goes to the base as the slots it names
// here, prepared, so a prepared list's slots are turned once for both.
std::vector<Neighbor> RefineIndex::query_filtered(std::span<const float> vec, std::size_t k,
                                                  const Allowed& allowed) const {
    if (size() == 0 || k == 0) return {};
    const detail::AllowedSlots allow = detail::AllowList::one(ids_, allowed);
    return rerank(vec.data(), base_->query_filtered(vec, fetch_count(k), allow.as_ids()), k);
}

void RefineIndex::batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                      const BatchAllowed& allowed,
                                      const detail::BatchOut& out) const {
    if (n == 0 || size() == 0 || k == 0) return;
    std::vector<detail::AllowedSlots> rows;
    std::vector<Allowed> base_rows;
    rows.reserve(allowed.size());
    base_rows.reserve(allowed.size());
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        rows.push_back(detail::AllowList::one(ids_, allowed[i]));
        base_rows.emplace_back(rows.back().as_ids());
    }
    const std::vector<std::vector<Neighbor>> candidates =
        base_->query_batch_filtered(data, n, fetch_count(k), BatchAllowed(std::move(base_rows)));
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::uint64_t i) {
        out.put(i, rerank(data.data() + i * d, candidates[i], k));
    });
}

std::vector<Neighbor> RefineIndex::rerank(const float* q, const std::vector<Neighbor>& candidates,
                                          std::size_t k) const {
    // Candidates come in the base's order, not by slot: ties go by pair order.
    detail::BoundedMaxHeap<std::uint64_t, detail::Ties::SmallerId> heap;  // (exact, slot)
    heap.reset(k, std::min(k, candidates.size()));
    const std::size_t d = dim();
    // Candidate rows are scattered over the whole copy: ask for a few rows ahead so
    // their cache misses overlap instead of coming one after another.
    constexpr std::size_t kAhead = 8;
    const auto prefetch = [&](std::size_t i) {
        const char* row = reinterpret_cast<const char*>(
            vectors_.data() + static_cast<std::uint64_t>(candidates[i].id) * d);
        for (std::size_t b = 0; b < d * sizeof(float); b += 64) {
            _mm_prefetch(row + b, _MM_HINT_T0);
        }
    };
    const MetricPolicy policy(metric());
    const float q_norm = policy.norm(q, d);
    need_norms();
    for (std::size_t i = 0; i < std::min(kAhead, candidates.size()); ++i) prefetch(i);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i + kAhead < candidates.size()) prefetch(i + kAhead);
        const auto slot = static_cast<std::uint64_t>(candidates[i].id);
        const float* row = vectors_.data() + slot * d;
        const float dist = policy.distance(row, norms_.empty() ? 0.0f : norms_[slot], q, q_norm, d);
        // An approximate base may score a row finitely whose exact distance is NaN;
        // such a row is not comparable and the heap keeps it out, as in the exact kinds.
        heap.push(dist, slot);
    }
    const std::vector<std::pair<float, std::uint64_t>>& best = heap.sorted();
    std::vector<Neighbor> result(best.size());
    for (std::size_t i = 0; i < best.size(); ++i) {
        result[i] = Neighbor{ids_.external_id(best[i].second), best[i].first};
    }
    return result;
}

// Both lists get their room first: once the wrapper has deleted a slot nothing may fail
// before the base deletes it too, or the two would disagree from then on.
std::uint64_t RefineIndex::remove(std::span<const std::int64_t> ids) {
    refuse_if_read_only();
    const std::uint64_t most = std::min<std::uint64_t>(ids.size(), ids_.live());
    std::vector<std::uint32_t> removed;
    removed.reserve(most);
    std::vector<std::int64_t> base_ids;
    base_ids.reserve(most);
    const std::uint64_t count = ids_.remove(ids, &removed);
    base_ids.assign(removed.begin(), removed.end());
    base_->remove(base_ids);
    return count;
}

void RefineIndex::check_k_factor(std::size_t k_factor) {
    if (k_factor == 0) throw std::invalid_argument("k_factor must be >= 1");
}

void RefineIndex::set_k_factor(std::size_t k_factor) {
    check_k_factor(k_factor);
    k_factor_ = k_factor;
}

}  // namespace tavrin
