// The allow-list rule of filtered queries: the caller's ids become the live slots they
// name (unknown and deleted ids dropped, each slot once, ascending). Ids given as they
// are turn into slots once per call; a prepared list (AllowedIds) keeps its ids sorted
// and remembers its slots for each state of an index's id map, so a caller that filters
// every query the same way pays for that once. One list shared by every query row is
// turned into slots before the rows start; a list per row is turned by that row's worker.
// Where a kind's scan tests slots rather than walking them, it asks for a mask as well,
// by a rule of its own on the number of slots.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "id_map.h"

namespace tavrin {

namespace detail {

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

struct ResolvedSlots;

}  // namespace detail

// A caller's ids prepared once: sorted without repeats. Safe to share between threads
// and indexes; what it remembers per index is guarded by its own lock.
class AllowedIds {
public:
    // from_mask: the ids are the positions of a boolean mask over sequential ids, which
    // an index with custom ids refuses (its ids are not positions).
    explicit AllowedIds(std::vector<std::int64_t> ids, bool from_mask = false);

    std::span<const std::int64_t> ids() const { return ids_; }
    bool from_mask() const { return from_mask_; }

    // The slots these ids name in an index with this id map, remembered for the map's
    // current state. Throws std::invalid_argument for a mask list and custom ids.
    std::shared_ptr<const detail::ResolvedSlots> slots_in(const detail::IdMap& ids) const;

private:
    static constexpr std::size_t kRemembered = 8;  // id-map states, newest last

    std::vector<std::int64_t> ids_;
    bool from_mask_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::uint64_t, std::shared_ptr<const detail::ResolvedSlots>>>
        remembered_;
};

// What a filtered query may return: ids as the caller gave them (read during the call),
// or a prepared list.
class Allowed {
public:
    Allowed(std::span<const std::int64_t> ids) : ids_(ids) {}
    template <typename R>
        requires std::convertible_to<const R&, std::span<const std::int64_t>>
    Allowed(const R& ids) : ids_(std::span<const std::int64_t>(ids)) {}
    Allowed(const AllowedIds& prepared) : ids_(prepared.ids()), prepared_(&prepared) {}

    // The ids; a prepared list's are sorted without repeats.
    std::span<const std::int64_t> ids() const { return ids_; }
    const AllowedIds* prepared() const { return prepared_; }

private:
    std::span<const std::int64_t> ids_;
    const AllowedIds* prepared_ = nullptr;
};

// The allow-lists of a batch: one for every row, or one per row.
class BatchAllowed {
public:
    BatchAllowed(std::vector<Allowed> rows) : rows_(std::move(rows)) {}
    BatchAllowed(std::span<const std::span<const std::int64_t>> lists)
        : rows_(lists.begin(), lists.end()) {}
    template <typename R>
        requires std::convertible_to<const R&, std::span<const std::span<const std::int64_t>>>
    BatchAllowed(const R& lists)
        : BatchAllowed(std::span<const std::span<const std::int64_t>>(lists)) {}
    BatchAllowed(const AllowedIds& shared) : rows_{Allowed(shared)} {}

    std::size_t size() const { return rows_.size(); }
    const Allowed& operator[](std::size_t i) const { return rows_[i]; }

private:
    std::vector<Allowed> rows_;
};

namespace detail {

// The live slots a list names in one state of an id map, and what kinds derive from
// them on demand, each made once.
struct ResolvedSlots {
    std::vector<std::uint32_t> slots;  // live, ascending, no repeats
    std::uint64_t slot_count = 0;      // the map's slots(): the mask's size

    // The mask of the slots.
    const SlotMask& mask() const;
    // The slots as a prepared list of ids (a wrapper's slots are its base's ids).
    const AllowedIds& as_ids() const;

private:
    mutable std::once_flag mask_once_, ids_once_;
    mutable SlotMask mask_;
    mutable std::unique_ptr<AllowedIds> as_ids_;
};

// The slots one query row may return, and their mask when the kind asked for it.
class AllowedSlots {
public:
    AllowedSlots(std::shared_ptr<const ResolvedSlots> resolved, bool masked);

    const std::vector<std::uint32_t>& slots() const { return resolved_->slots; }
    // Null unless asked for.
    const SlotMask* mask() const { return mask_; }
    // The slots as a prepared list of ids.
    const AllowedIds& as_ids() const { return resolved_->as_ids(); }

private:
    std::shared_ptr<const ResolvedSlots> resolved_;
    const SlotMask* mask_;
};

class AllowList {
public:
    // Whether a row allowed `count` slots also gets a mask.
    using MaskRule = std::function<bool(std::size_t count)>;

    // Builds the shared row now when lists holds one list.
    AllowList(const IdMap& ids, const BatchAllowed& lists, MaskRule wants_mask = nullptr);
    // The allowed slots of a single query.
    static AllowedSlots one(const IdMap& ids, const Allowed& list,
                            const MaskRule& wants_mask = nullptr);

    bool shared() const { return lists_.size() == 1; }
    // The shared row's slots; shared() only.
    const AllowedSlots& shared_slots() const { return *shared_; }
    // fn(row i's AllowedSlots): the shared ones, or row i's list turned now, on the
    // calling thread.
    template <typename Fn>
    decltype(auto) with_row(std::size_t i, Fn&& fn) const {
        if (shared()) return fn(*shared_);
        const AllowedSlots own = one(ids_, lists_[i], wants_mask_);
        return fn(own);
    }

private:
    const IdMap& ids_;
    BatchAllowed lists_;
    MaskRule wants_mask_;
    std::unique_ptr<AllowedSlots> shared_;
};

}  // namespace detail
}  // namespace tavrin
