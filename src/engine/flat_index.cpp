// Exact scans: single queries in four-row groups, batches in tiles through the product
// filter, allowed slots one by one or masked in the batch scan. The file body is in
// flat_format.cpp.
#include "flat_index.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "allow_list.h"
#include "checks.h"
#include "metric_policy.h"
#include "parallel.h"
#include "product_filter.h"

namespace tavrin {
namespace {

std::size_t checked_reserve_size(std::size_t capacity, std::size_t dim) {
    std::uint64_t total;
    if (!detail::checked_mul(capacity, dim, &total) || total > std::vector<float>().max_size()) {
        throw std::length_error("vector::reserve");
    }
    return total;
}

}  // namespace

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids, Metric metric,
                     Codec codec)
    : dim_(dim), policy_(metric), coded_(codec, dim, metric), ids_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    if (coded()) {
        coded_.make_room(capacity);
    } else {
        data_.reserve(checked_reserve_size(capacity, dim));
    }
}

void FlatIndex::train(std::span<const float> data, std::size_t n) {
    refuse_if_read_only();
    coded_.train(data, n);
}

void FlatIndex::add(std::span<const float> vec) { add_batch(vec, 1, nullptr); }

void FlatIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    refuse_if_read_only();
    if (coded()) return add_codes(data, n, ids);
    ids_.check(n, ids);  // refusals before any row is copied
    need_norms(true);    // a loaded index's norms first, so the new ones follow them
    // Rows first, then their norms from the copy (the caller's memory may change during
    // the call), then ids. The rows are taken back if anything fails or the call is
    // stopped, and the norms go into reserved room, so a failure leaves the index as it was.
    const std::size_t old = data_.size();
    std::vector<float> norms(n);
    try {
        detail::append_polled(data_, data.data(), n * dim_);
        // Norms in blocks, between which a cancelled call stops.
        constexpr std::size_t kNormRows = 16384;
        for (std::size_t i = 0; i < n; i += kNormRows) {
            detail::poll_cancel();
            policy_.stored_norms(data_.data() + old + i * dim_, std::min(kNormRows, n - i), dim_,
                                 norms.data() + i);
            detail::advance_progress(std::min(kNormRows, n - i));
        }
        norms_.reserve(norms_.size() + n);
        ids_.add(n, ids);
    } catch (...) {
        data_.resize(old);
        throw;
    }
    norms_.insert(norms_.end(), norms.begin(), norms.end());
}

void FlatIndex::add_codes(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    if (!trained()) throw std::logic_error("train() has not be run yet");
    // Each row is copied before it is checked and encoded from the copy: the caller's
    // memory may change during the call, and only rows that passed may become codes.
    // The codes follow the old ones and are taken back if anything fails or the call is
    // stopped, so a failure leaves the index as it was.
    const float* src = data.data();
    const std::uint64_t old = coded_.rows();
    std::vector<float> row(dim_), decoded;
    constexpr std::size_t kPollRows = 16384;
    try {
        coded_.make_room(old + n);
        coded_.resize(old + n);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % kPollRows == 0) {
                detail::poll_cancel();
                detail::advance_progress(i == 0 ? 0 : kPollRows);
            }
            std::copy_n(src + i * dim_, dim_, row.data());
            if (!detail::all_finite(row.data(), dim_)) {
                throw std::invalid_argument("vectors must be finite");
            }
            coded_.set(old + i, row.data(), decoded);
        }
        detail::advance_progress(n == 0 ? 0 : n - (n - 1) / kPollRows * kPollRows);
        ids_.check(n, ids);
        ids_.add(n, ids);
    } catch (...) {
        coded_.resize(old);
        throw;
    }
}

namespace {

using SlotHeap = detail::BoundedMaxHeap<std::uint64_t>;

// Empties the heap into ascending (distance, slot) order.
std::vector<Neighbor> drain(SlotHeap& heap, const detail::IdMap& ids) {
    std::vector<Neighbor> result(heap.size());
    for (std::size_t i = result.size(); i > 0; --i) {
        const auto [d, slot] = heap.pop();
        result[i - 1] = Neighbor{ids.external_id(slot), d};
    }
    return result;
}

}  // namespace

namespace {
constexpr std::size_t kQueryTile = 16;
// Batches smaller than this are answered query by query: the group filter costs as much
// for one query as for sixteen (measured at 1 thread on 20,000 rows: query by query wins
// at 1 and 2 rows of 128 and 384 floats, the filter from 3 rows of 384).
constexpr std::size_t kFewRows = 3;
// Rows fetched ahead of a scan four rows at a time: at least two groups, since 4 KiB
// ahead falls inside the next group of wide rows (four rows of 384 floats are 6 KiB).
std::size_t group_prefetch_distance(std::size_t dim) {
    return std::max<std::size_t>(8, prefetch_distance(dim));
}
// A shared allow-list naming at least 1 / kDenseAllowShare of the slots is answered by
// the bounded batch scan rather than row by row.
constexpr std::size_t kDenseAllowShare = 10;
// L2 batches refresh the filter's thresholds every this many rows.
constexpr std::size_t kBlockRows = 64 * detail::kFilterGroupRows;
constexpr std::size_t kBlockBytes = 64 * 1024;
}  // namespace

// Pushes rows [start, end) against one or two queries into their heaps in slot order,
// four rows per kernel call, fetching rows a few groups ahead; deleted slots are scored
// with their group but never pushed. q_norms holds the two queries' norms, read for
// Cosine only.
void FlatIndex::scan(const float* q0, const float* q1, std::uint64_t start, std::uint64_t end,
                     SlotHeap* heap0, SlotHeap* heap1, const float q_norms[2]) const {
    std::uint64_t s = start;
    const float* row = data_.data() + start * dim_;
    const std::size_t ahead = group_prefetch_distance(dim_);
    float d0[4], d1[4];
    for (; s + 4 <= end; s += 4, row += 4 * dim_) {
        if (s + 4 + ahead <= end) prefetch_rows(row + ahead * dim_, dim_, 4);
        // Same bits as distance(); a group that cannot enter the heaps may be dropped
        // halfway through its sums.
        const float* norms = norms_.empty() ? nullptr : norms_.data() + s;
        if (q1 != nullptr) {
            const float bounds[2] = {heap0->bound(), heap1->bound()};
            if (!policy_.distance2x4(row, dim_, q0, q1, dim_, norms, q_norms, d0, d1, bounds)) {
                continue;
            }
        } else {
            const float bound = heap0->bound();
            if (!policy_.distance4(row, dim_, q0, dim_, norms, q_norms[0], d0, &bound)) continue;
        }
        for (std::uint64_t r = 0; r < 4; ++r) {
            if (ids_.is_deleted(s + r)) continue;
            heap0->push(d0[r], s + r);
            if (q1 != nullptr) heap1->push(d1[r], s + r);
        }
    }
    for (; s < end; ++s, row += dim_) {
        if (ids_.is_deleted(s)) continue;
        heap0->push(distance(s, q0, q_norms[0]), s);
        if (q1 != nullptr) heap1->push(distance(s, q1, q_norms[1]), s);
    }
}

std::vector<Neighbor> FlatIndex::scan_codes(const float* q, std::size_t k,
                                            const std::vector<std::uint32_t>* slots) const {
    const std::uint64_t n = slots != nullptr ? slots->size() : ids_.slots();
    if (n == 0 || k == 0) return {};
    const VectorCodec& codec = coded_.codec();
    CodedQuery cq;
    codec.prepare(q, cq);
    SlotHeap heap;
    heap.reset(k, std::min<std::uint64_t>(k, n));
    const auto slot_at = [&](std::uint64_t i) -> std::uint64_t {
        return slots != nullptr ? (*slots)[i] : i;
    };
    // Listed slots are live; otherwise deleted ones are scored with their group, never kept.
    const auto keep = [&](std::uint64_t s) { return slots != nullptr || !ids_.is_deleted(s); };
    std::uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint8_t* codes[4];
        float norms[4], d[4];
        for (std::size_t r = 0; r < 4; ++r) {
            codes[r] = coded_.code(slot_at(i + r));
            norms[r] = coded_.norm(slot_at(i + r));
        }
        codec.distance4(codes, norms, cq, d);
        for (std::size_t r = 0; r < 4; ++r) {
            if (keep(slot_at(i + r))) heap.push(d[r], slot_at(i + r));
        }
    }
    for (; i < n; ++i) {
        const std::uint64_t s = slot_at(i);
        if (keep(s)) heap.push(codec.distance(coded_.code(s), coded_.norm(s), cq), s);
    }
    return drain(heap, ids_);
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> vec, std::size_t k) const {
    if (coded()) return scan_codes(vec.data(), k, nullptr);
    need_norms(false);
    const std::uint64_t n = ids_.slots();
    if (n == 0 || k == 0) return {};
    SlotHeap heap;
    heap.reset(k, std::min<std::uint64_t>(k, n));
    const float q_norms[2] = {policy_.norm(vec.data(), dim_), 0.0f};
    scan(vec.data(), nullptr, 0, n, &heap, nullptr, q_norms);
    return drain(heap, ids_);
}

void FlatIndex::batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                           const detail::BatchOut& out) const {
    if (coded()) {
        detail::parallel_for(n, [&](std::uint64_t i) {
            out.put(i, scan_codes(data.data() + i * dim_, k, nullptr));
        });
        return;
    }
    const std::uint64_t slots = ids_.slots();
    if (slots == 0 || k == 0) return;
    // The filter scores a whole group of queries whatever the batch holds: a few rows are
    // cheaper one by one, with the same answers.
    if (n < kFewRows) return Index::batch_rows(data, n, k, out);
    need_norms(dim_ <= detail::kFilterMaxDim);
    if (dim_ <= detail::kFilterMaxDim) return batch_rows_bounded(data, n, k, out);
    const auto external_id = [&](std::uint64_t slot) { return ids_.external_id(slot); };
    const std::size_t tiles = (n + kQueryTile - 1) / kQueryTile;
    const std::size_t block =
        std::max<std::size_t>(16, kBlockBytes / (dim_ * sizeof(float))) / 4 * 4;
    detail::parallel_for(tiles, [&](std::uint64_t t) {
        const std::size_t first = t * kQueryTile;
        const std::size_t count = std::min(kQueryTile, n - first);
        SlotHeap heaps[kQueryTile];
        float norms[kQueryTile + 1] = {};  // Cosine: the queries' norms
        for (std::size_t q = 0; q < count; ++q) {
            heaps[q].reset(k, std::min<std::uint64_t>(k, slots));
            norms[q] = policy_.norm(data.data() + (first + q) * dim_, dim_);
        }
        // Each query still sees the slots in increasing order, so every heap ends exactly
        // as in query(); the row block stays in cache while the tile's queries pass over it.
        for (std::uint64_t start = 0; start < slots; start += block) {
            const std::uint64_t end = std::min<std::uint64_t>(slots, start + block);
            for (std::size_t q = 0; q < count; q += 2) {
                const float* q0 = data.data() + (first + q) * dim_;
                const bool pair = q + 1 < count;
                scan(q0, pair ? q0 + dim_ : nullptr, start, end, &heaps[q],
                     pair ? &heaps[q + 1] : nullptr, &norms[q]);
            }
        }
        for (std::size_t q = 0; q < count; ++q) out.drain(first + q, heaps[q], external_id);
    });
}

std::vector<Neighbor> FlatIndex::scan_slots(const float* q, std::size_t k,
                                            const std::vector<std::uint32_t>& slots) const {
    if (slots.empty() || k == 0) return {};
    SlotHeap heap;
    heap.reset(k, std::min<std::uint64_t>(k, slots.size()));
    const float q_norm = policy_.norm(q, dim_);
    for (const std::uint32_t s : slots) heap.push(distance(s, q, q_norm), s);
    return drain(heap, ids_);
}

std::vector<Neighbor> FlatIndex::query_filtered(std::span<const float> vec, std::size_t k,
                                                const Allowed& allowed) const {
    const detail::AllowedSlots allow = detail::AllowList::one(ids_, allowed);
    if (coded()) return scan_codes(vec.data(), k, &allow.slots());
    need_norms(false);
    return scan_slots(vec.data(), k, allow.slots());
}

void FlatIndex::batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                    const BatchAllowed& allowed,
                                    const detail::BatchOut& out) const {
    // A shared list that covers a good share of the rows is cheaper to answer with the
    // bounded batch scan, skipping the rows it leaves out: the same distances reach the
    // same heap in the same slot order as scoring the list alone. Codes have no such scan.
    const bool shared = allowed.size() == 1;
    // Before the rows fan out to the workers, so that none of them waits for the norms.
    need_norms(!coded() && shared && dim_ <= detail::kFilterMaxDim);
    const detail::AllowList allow(ids_, allowed, [&](std::size_t count) {
        return !coded() && shared && count != 0 && k > 0 && dim_ <= detail::kFilterMaxDim &&
               count * kDenseAllowShare >= ids_.slots();
    });
    if (shared && allow.shared_slots().mask() != nullptr) {
        return batch_rows_bounded(data, n, k, out, &allow.shared_slots());
    }
    detail::parallel_for(n, [&](std::uint64_t i) {
        const float* q = data.data() + i * dim_;
        allow.with_row(i, [&](const detail::AllowedSlots& row) {
            out.put(i, coded() ? scan_codes(q, k, &row.slots()) : scan_slots(q, k, row.slots()));
        });
    });
}

// Batches: inner products of a tile of queries with a block of rows bound each distance
// (see the filter); only rows that may enter a heap are scored exactly.
void FlatIndex::batch_rows_bounded(std::span<const float> data, std::size_t n, std::size_t k,
                                   const detail::BatchOut& out,
                                   const detail::AllowedSlots* allowed) const {
    need_norms(true);
    const std::uint64_t slots = ids_.slots();
    const std::size_t tile = detail::filter_tile(n);
    const auto external_id = [&](std::uint64_t slot) { return ids_.external_id(slot); };
    detail::parallel_for((n + tile - 1) / tile, [&](std::uint64_t t) {
        const std::size_t first = t * tile;
        const std::size_t count = std::min(tile, n - first);
        std::vector<std::size_t> rows;  // the tile's queries the filter takes
        std::vector<const float*> queries;
        std::vector<double> b;
        for (std::size_t q = 0; q < count; ++q) {
            const std::span<const float> vec(data.data() + (first + q) * dim_, dim_);
            const double norm = policy_.filter_query_norm(vec.data(), dim_);
            if (policy_.filter_takes(norm)) {
                rows.push_back(first + q);
                queries.push_back(vec.data());
                b.push_back(norm);
            } else {
                out.put(first + q, allowed == nullptr
                                       ? query(vec, k)
                                       : scan_slots(vec.data(), k, allowed->slots()));
            }
        }
        const std::size_t m = rows.size();
        if (m == 0) return;
        const std::uint64_t reach = allowed == nullptr ? slots : allowed->slots().size();
        const detail::SlotMask* mask = allowed == nullptr ? nullptr : allowed->mask();
        std::vector<SlotHeap> heaps(m);
        for (auto& heap : heaps) heap.reset(k, std::min<std::uint64_t>(k, reach));
        detail::ProductFilterTile filter(policy_, dim_, queries.data(), b.data(), m);
        // Each query still meets its rows in slot order, and every row left out could
        // not have entered its heap, so the heap ends exactly as in query().
        // Cosine: b holds norm_avx2 of each query, exactly the float query() uses.
        filter.scan(
            data_.data(), norms_.data(), 0, slots, kBlockRows,
            [&](std::size_t j) { return heaps[j].bound(); },
            [&](std::size_t j, std::uint32_t slot) {
                if (mask != nullptr ? !mask->test(slot) : ids_.is_deleted(slot)) return;
                heaps[j].push(distance(slot, queries[j], static_cast<float>(b[j])), slot);
            });
        for (std::size_t j = 0; j < m; ++j) out.drain(rows[j], heaps[j], external_id);
    });
}

std::uint64_t FlatIndex::remove(std::span<const std::int64_t> ids) {
    refuse_if_read_only();
    return ids_.remove(ids);
}

void FlatIndex::compute_norms() const {
    // Each row's norm on its own, so blocks of rows share the worker threads. Into a
    // vector of its own: a cancelled or failed pass leaves the index as it was.
    constexpr std::uint64_t kNormRows = 16384;
    const std::uint64_t n = ids_.slots();
    std::vector<float> norms(n);
    detail::parallel_for((n + kNormRows - 1) / kNormRows, [&](std::uint64_t b) {
        const std::uint64_t start = b * kNormRows, end = std::min(n, start + kNormRows);
        policy_.stored_norms(data_.data() + start * dim_, end - start, dim_, norms.data() + start);
    });
    norms_ = std::move(norms);
}

}  // namespace tavrin
