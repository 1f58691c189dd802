// Ids into allowed slots, prepared lists, and the slot masks of filtered scans.
#include "allow_list.h"

#include <algorithm>
#include <stdexcept>

namespace tavrin {

namespace detail {

// Rounds up to whole 64-bit words: 130 slots take (130 + 63) / 64 = 3 words. Slot 70 sets bit 6 of
// word 1, the same split that test() reads.
SlotMask::SlotMask(std::uint64_t slots, const std::vector<std::uint32_t>& marked)
    : words_((slots + 63) / 64, 0) {
    for (const std::uint32_t s : marked) words_[s >> 6] |= std::uint64_t{1} << (s & 63);
}

namespace {

std::shared_ptr<const ResolvedSlots> resolve(const IdMap& ids, std::span<const std::int64_t> list) {
    auto out = std::make_shared<ResolvedSlots>();
    out->slots = ids.live_slots(list);
    out->slot_count = ids.slots();
    return out;
}

}  // namespace

// Built on the first call and kept. call_once makes concurrent rows sharing this object wait for
// one build, so the returned reference stays valid as long as the object does.
const SlotMask& ResolvedSlots::mask() const {
    std::call_once(mask_once_, [&] { mask_ = SlotMask(slot_count, slots); });
    return mask_;
}

const AllowedIds& ResolvedSlots::as_ids() const {
    std::call_once(ids_once_, [&] {
        // The slots are already ascending without repeats, so the AllowedIds constructor skips its
        // sort and drops nothing.
        as_ids_ = std::make_unique<AllowedIds>(
            std::vector<std::int64_t>(slots.begin(), slots.end()));
    });
    return *as_ids_;
}

// Member order matters: resolved_ is declared first, so mask_ reads the member after the move. The
// raw mask pointer stays valid because resolved_ keeps its owner alive.
AllowedSlots::AllowedSlots(std::shared_ptr<const ResolvedSlots> resolved, bool masked)
    : resolved_(std::move(resolved)), mask_(masked ? &resolved_->mask() : nullptr) {}

AllowList::AllowList(const IdMap& ids, const BatchAllowed& lists, MaskRule wants_mask)
    : ids_(ids), lists_(lists), wants_mask_(std::move(wants_mask)) {
    if (shared()) shared_ = std::make_unique<AllowedSlots>(one(ids_, lists_[0], wants_mask_));
}

AllowedSlots AllowList::one(const IdMap& ids, const Allowed& list, const MaskRule& wants_mask) {
    std::shared_ptr<const ResolvedSlots> resolved =
        list.prepared() != nullptr ? list.prepared()->slots_in(ids) : resolve(ids, list.ids());
    // The rule sees the count of live slots, not the length of the caller's list; an empty rule
    // means no mask. This is decided before resolved is moved from below.
    const bool masked = wants_mask && wants_mask(resolved->slots.size());
    return AllowedSlots(std::move(resolved), masked);
}

}  // namespace detail

AllowedIds::AllowedIds(std::vector<std::int64_t> ids, bool from_mask)
    : ids_(std::move(ids)), from_mask_(from_mask) {
    // Input that is already sorted costs one linear pass. Order has to come before unique, which
    // only removes neighbouring repeats.
    if (!std::is_sorted(ids_.begin(), ids_.end())) std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

std::shared_ptr<const detail::ResolvedSlots> AllowedIds::slots_in(
    const detail::IdMap& ids) const {
    if (from_mask_ && ids.custom_ids()) {
        throw std::invalid_argument(
            "an AllowList made from a mask names sequential ids; this index has custom ids: "
            "make the AllowList from the ids instead");
    }
    const std::uint64_t stamp = ids.stamp();
    // Held while resolving too, so threads asking for the same state at once resolve it a single
    // time.
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = remembered_.begin(); it != remembered_.end(); ++it) {
        if (it->first == stamp) {
            std::rotate(it, it + 1, remembered_.end());  // now the newest
            return remembered_.back().second;
        }
    }
    std::shared_ptr<const detail::ResolvedSlots> resolved = detail::resolve(ids, ids_);
    // Hits move to the back, so the front entry is the least recently used. Callers still holding
    // its shared_ptr keep the slots alive.
    if (remembered_.size() == kRemembered) remembered_.erase(remembered_.begin());
    remembered_.emplace_back(stamp, resolved);
    return resolved;
}

}  // namespace tavrin
