// The allow-list rule of filtered queries: the caller's ids become the live slots they
// name (unknown and deleted ids dropped, each slot once, ascending), once per call. One
// list shared by every query row is turned into slots before the rows start; a list per
// row is turned by that row's worker. Where a kind's scan tests slots rather than walking
// them, it asks for a mask as well, by a rule of its own on the number of slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "id_map.h"

namespace tavrin::detail {

// One bit per slot.
class SlotMask {
public:
    SlotMask() = default;
    // Marks slots (each < slots) in a mask of `slots` bits.
    SlotMask(std::uint64_t slots, const std::vector<std::uint32_t>& marked);
    bool empty() const { return words_.empty(); }
    bool test(std::uint64_t s) const { return (words_[s >> 6] >> (s & 63)) & 1; }

private:
    std::vector<std::uint64_t> words_;
};

// The slots one query row may return, and their mask when the kind asked for it.
struct AllowedSlots {
    std::vector<std::uint32_t> slots;  // live, ascending, no repeats
    SlotMask mask;                     // empty unless asked for
};

class AllowList {
public:
    // Whether a row allowed `count` slots also gets a mask.
    using MaskRule = std::function<bool(std::size_t count)>;

    // lists holds one list for every row or one per row. Builds the shared row now.
    AllowList(const IdMap& ids, std::span<const std::span<const std::int64_t>> lists,
              MaskRule wants_mask = nullptr);
    // The allowed slots of a single query.
    static AllowedSlots one(const IdMap& ids, std::span<const std::int64_t> list,
                            const MaskRule& wants_mask = nullptr);

    bool shared() const { return lists_.size() == 1; }
    // The shared row's slots; shared() only.
    const AllowedSlots& shared_slots() const { return shared_; }
    // fn(row i's AllowedSlots): the shared ones, or row i's list turned now, on the
    // calling thread.
    template <typename Fn>
    decltype(auto) with_row(std::size_t i, Fn&& fn) const {
        if (shared()) return fn(shared_);
        const AllowedSlots own = one(ids_, lists_[i], wants_mask_);
        return fn(own);
    }

private:
    const IdMap& ids_;
    std::span<const std::span<const std::int64_t>> lists_;
    MaskRule wants_mask_;
    AllowedSlots shared_;
};

}  // namespace tavrin::detail
