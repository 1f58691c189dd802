// Ids into allowed slots, and the slot masks of filtered scans.
#include "allow_list.h"

namespace tavrin::detail {

SlotMask::SlotMask(std::uint64_t slots, const std::vector<std::uint32_t>& marked)
    : words_((slots + 63) / 64, 0) {
    for (const std::uint32_t s : marked) words_[s >> 6] |= std::uint64_t{1} << (s & 63);
}

AllowList::AllowList(const IdMap& ids, std::span<const std::span<const std::int64_t>> lists,
                     MaskRule wants_mask)
    : ids_(ids), lists_(lists), wants_mask_(std::move(wants_mask)) {
    if (shared()) shared_ = one(ids_, lists_[0], wants_mask_);
}

AllowedSlots AllowList::one(const IdMap& ids, std::span<const std::int64_t> list,
                            const MaskRule& wants_mask) {
    AllowedSlots out;
    out.slots = ids.live_slots(list);
    if (wants_mask && wants_mask(out.slots.size())) out.mask = SlotMask(ids.slots(), out.slots);
    return out;
}

}  // namespace tavrin::detail
