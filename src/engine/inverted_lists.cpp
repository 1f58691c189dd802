// The inverted lists' storage: each list's slots and rows or codes (and the 4-bit block
// layout of 16-centroid codes), room reserved for a whole add before anything changes,
// and the row norms Cosine keeps beside raw rows.
#include "inverted_lists.h"

#include <algorithm>
#include <vector>

#include "call_control.h"
#include "distance.h"
#include "fast_scan.h"
#include "ivf_index.h"
#include "metric_policy.h"

namespace tavrin {

void IVFIndex::compute_norms() const {
    if (!policy_.keeps_row_norms() || pq_) return;
    for (const auto& list : lists_) {
        const std::size_t n = list.slots.size();
        list.norms.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            list.norms[j] = norm_avx2(list.vectors.data() + j * dim_, dim_);
        }
    }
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
        if (policy_.keeps_row_norms()) list.norms.push_back(policy_.norm(vec, dim_));
    }
}

void IVFIndex::store(const std::uint32_t* labels, const float* data, const std::uint8_t* codes,
                     std::size_t n, const std::int64_t* ids) {
    need_norms();  // a loaded index's norms first, so the new ones follow them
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
            if (policy_.keeps_row_norms()) list.norms.reserve(list.norms.size() + counts[c]);
        }
    }
    // A big add's copy runs long: a stopped call ends between pieces and every list
    // goes back to its size before the add.
    std::vector<std::uint64_t> before(nlist_);
    for (std::size_t c = 0; c < nlist_; ++c) before[c] = lists_[c].slots.size();
    ids_.add(n, ids);
    const auto first = static_cast<std::uint32_t>(ids_.slots() - n);
    constexpr std::size_t kPieceRows = 65536;
    try {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % kPieceRows == 0) {
                detail::poll_cancel();
                // Raw rows count as they are copied; coded ones counted as they were encoded.
                if (!pq_ && i != 0) detail::advance_progress(kPieceRows);
            }
            append(static_cast<std::uint16_t>(labels[i]), first + static_cast<std::uint32_t>(i),
                   data + i * dim_, pq_ ? codes + i * m : nullptr);
        }
        if (!pq_ && n != 0) detail::advance_progress(n - (n - 1) / kPieceRows * kPieceRows);
    } catch (...) {
        for (std::size_t c = 0; c < nlist_; ++c) truncate_list(c, before[c]);
        ids_.truncate(first);
        throw;
    }
}

void IVFIndex::truncate_list(std::size_t c, std::size_t size) noexcept {
    InvertedList& list = lists_[c];
    if (list.slots.size() <= size) return;
    list.slots.resize(size);
    if (!pq_) {
        list.vectors.resize(size * dim_);
        if (policy_.keeps_row_norms()) list.norms.resize(size);
        return;
    }
    const std::size_t m = pq_->num_subspaces();
    list.codes.resize(size * m);
    if (!packs_codes()) return;
    // Whole blocks past size go; the last kept block is packed again from the codes,
    // which clears the entries that were added to it.
    list.packed.resize(detail::fast_packed_size(size, m));
    const std::size_t start = size - size % detail::kFastBlock;
    if (start == size) return;
    const std::size_t block = detail::fast_packed_size(1, m);
    std::fill_n(list.packed.data() + start / detail::kFastBlock * block, block, std::uint8_t{0});
    for (std::size_t j = start; j < size; ++j) {
        detail::fast_pack(list.packed.data(), m, j, list.codes.data() + j * m);
    }
}

}  // namespace tavrin
