/*
 * Keeps the mapping between external ids and slots for one index, in one of two modes: the id is
 * the slot itself, or callers supply ids held in a slot-to-id array and a hash map back. Adding
 * validates the whole batch before touching state, then grows the arrays and publishes the new
 * slot count last, rolling back through truncation on failure. Removal only marks a slot, so later
 * slots keep their positions. Each change takes a fresh stamp.
 */
#include "id_map.h"

#include <algorithm>
#include <atomic>

#include <stdexcept>
#include <string>
#include <unordered_set>


namespace tavrin::detail {

// Relaxed order is enough: the atomic increment alone makes values distinct across threads, and no
// other data is published through it. The first stamp is 1.
std::uint64_t IdMap::next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void IdMap::check(std::uint64_t n, const std::int64_t* ids) const {
    // Subtracting from the limit avoids the wrap that slots_ + n could suffer: with 4294967290
    // slots used, 5 remain, so n = 6 is refused.
    if (kMaxSlots - slots_ < n) {
        throw std::invalid_argument("an index holds at most 2^32 - 1 vectors");
    }
    if (!custom_ids_) {
        if (ids != nullptr) {
            throw std::invalid_argument(
                "ids are not accepted: this index was created without custom ids");
        }
        return;
    }
    if (ids == nullptr) {
        throw std::invalid_argument("ids are required: this index was created with custom ids");
    }
    std::unordered_set<std::int64_t> seen;
    seen.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int64_t v = ids[i];
        if (v < 0) throw std::invalid_argument("ids must be >= 0, got " + std::to_string(v));
        if (!seen.insert(v).second) {
            throw std::invalid_argument("duplicate id " + std::to_string(v) + " in this batch");
        }
        if (id_to_slot_.count(v) != 0) {
            throw std::invalid_argument("id " + std::to_string(v) + " is already in the index");
        }
    }
}

void IdMap::add(std::uint64_t n, const std::int64_t* ids) {
    check(n, ids);
    stamp_ = next_stamp();
    const std::uint64_t old = slots_;
    try {
        deleted_.resize(old + n, false);
        if (custom_ids_) {
            slot_ids_.insert(slot_ids_.end(), ids, ids + n);
            for (std::uint64_t i = 0; i < n; ++i) {
                id_to_slot_.emplace(ids[i], static_cast<std::uint32_t>(old + i));
            }
        }
        slots_ = old + n;
    } catch (...) {
        // If an emplace throws midway, the batch's ids are already all in slot_ids_; truncate
        // erases each from the map, which does nothing for those not yet inserted.
        truncate(old);
        throw;
    }
}

std::vector<std::int64_t> IdMap::live_ids() const {
    std::vector<std::int64_t> out;
    out.reserve(live());
    for (std::uint64_t s = 0; s < slots_; ++s) {
        if (!deleted_[s]) out.push_back(external_id(s));
    }
    return out;
}

std::vector<std::uint32_t> IdMap::live_slots(std::span<const std::int64_t> ids) const {
    std::vector<std::uint32_t> out;
    out.reserve(std::min<std::uint64_t>(ids.size(), live()));
    for (const std::int64_t v : ids) {
        if (custom_ids_) {
            auto it = id_to_slot_.find(v);  // live ids only
            if (it != id_to_slot_.end()) out.push_back(it->second);
        } else if (v >= 0 && static_cast<std::uint64_t>(v) < slots_ && !deleted_[v]) {
            out.push_back(static_cast<std::uint32_t>(v));
        }
    }
    // Sequential ids given in order, the common case, come out sorted already.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    // unique drops only adjacent repeats, so it relies on the sort above.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void IdMap::truncate(std::uint64_t slots) noexcept {
    // Only slots added after `slots` are dropped, and those are all live, so their ids
    // are exactly the ones to forget and the deleted count stays.
    stamp_ = next_stamp();
    // Must run before slot_ids_ shrinks, since it reads the ids being dropped. Without custom ids
    // the array is empty and the loop does nothing.
    for (std::uint64_t s = slots; s < slot_ids_.size(); ++s) id_to_slot_.erase(slot_ids_[s]);
    if (slot_ids_.size() > slots) slot_ids_.resize(slots);
    if (deleted_.size() > slots) deleted_.resize(slots);
    slots_ = slots;
}

std::uint64_t IdMap::remove(std::span<const std::int64_t> ids,
                            std::vector<std::uint32_t>* removed_slots) {
    stamp_ = next_stamp();
    std::uint64_t count = 0;
    for (const std::int64_t v : ids) {
        std::uint32_t s;
        if (custom_ids_) {
            auto it = id_to_slot_.find(v);
            if (it == id_to_slot_.end()) continue;
            s = it->second;
            // Forgetting the id makes a repeat in the same call a miss, and lets a later add reuse
            // it under a new slot.
            id_to_slot_.erase(it);
        } else {
            // The sign and range tests must precede the deleted_ lookup, which is unchecked. For
            // ids {3, 3} the second finds the tombstone, so the count rises once.
            if (v < 0 || static_cast<std::uint64_t>(v) >= slots_ || deleted_[v]) continue;
            s = static_cast<std::uint32_t>(v);
        }
        deleted_[s] = true;
        ++deleted_count_;
        ++count;
        if (removed_slots != nullptr) removed_slots->push_back(s);
    }
    return count;
}

}  // namespace tavrin::detail
