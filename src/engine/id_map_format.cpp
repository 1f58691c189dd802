// The id-map block that ends every body from version 2 on.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "format_io.h"
#include "id_map.h"

namespace tavrin::detail {

void IdMap::save(Writer& out) const {
    out.pod<std::uint8_t>(custom_ids_ ? 1 : 0);
    out.pod<std::uint64_t>(slots_);
    out.vec(slot_ids_);
    std::vector<std::uint8_t> flags(deleted_.begin(), deleted_.end());
    out.vec(flags);
}

IdMap IdMap::load(Reader& in, std::uint64_t expected_slots) {
    const auto custom = in.pod<std::uint8_t>();
    const auto slots = in.pod<std::uint64_t>();
    auto ids = in.vec<std::int64_t>(slots);
    if (slots != expected_slots || expected_slots > kMaxSlots) {
        throw std::runtime_error("corrupt file: id map slot count mismatch");
    }
    if (custom > 1 || ids.size() != (custom ? slots : 0)) {
        throw std::runtime_error("corrupt file: invalid id map shape");
    }
    auto flags = in.vec<std::uint8_t>(slots);
    if (flags.size() != slots) {
        throw std::runtime_error("corrupt file: invalid deleted flags length");
    }
    // One pass the compiler vectorises: the largest flag and the number deleted.
    std::uint8_t largest = 0;
    std::uint64_t deleted = 0;
    for (const std::uint8_t f : flags) {
        largest = std::max(largest, f);
        deleted += f;
    }
    if (largest > 1) throw std::runtime_error("corrupt file: invalid deleted flag value");

    IdMap map(custom == 1);
    map.slots_ = slots;
    map.slot_ids_ = std::move(ids);
    // Cleared as whole words, then the deleted slots set one by one: copying the flags
    // bit by bit would cost more than reading them did.
    map.deleted_.assign(slots, false);
    if (deleted != 0) {
        for (std::uint64_t s = 0; s < slots; ++s) {
            if (flags[s] != 0) map.deleted_[s] = true;
        }
    }
    map.deleted_count_ = deleted;
    if (map.custom_ids_) {
        map.id_to_slot_.reserve(slots);
        for (std::uint64_t s = 0; s < slots; ++s) {
            if (flags[s] == 0 &&
                !map.id_to_slot_.emplace(map.slot_ids_[s], static_cast<std::uint32_t>(s)).second) {
                throw std::runtime_error("corrupt file: duplicate live id");
            }
        }
    }
    // add() never takes a negative id and -1 pads batch results, so no slot, live or
    // deleted, may hold one. A deleted slot may repeat a live id: the id was re-added.
    for (const std::int64_t id : map.slot_ids_) {
        if (id < 0) throw std::runtime_error("corrupt file: negative id");
    }
    return map;
}

IdMap IdMap::load_for_version(Reader& in, std::uint64_t slots) {
    if (in.version() != 1) return load(in, slots);
    IdMap map;
    map.add(slots, nullptr);
    return map;
}

}  // namespace tavrin::detail
