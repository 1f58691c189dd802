#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <unordered_map>
#include <vector>

namespace tavrin::detail {

class Reader;
class Writer;

// Slots (32-bit positions in insertion order, never reused), external ids
// (the slot itself, or caller-chosen int64 >= 0) and tombstones of one index.
class IdMap {
public:
    static constexpr std::uint64_t kMaxSlots = 4294967295ULL;

    explicit IdMap(bool custom_ids = false) : custom_ids_(custom_ids), stamp_(next_stamp()) {}

    // Validates a batch of n new vectors (ids: n ids, or null) without changing
    // anything; throws std::invalid_argument with the first problem found.
    void check(std::uint64_t n, const std::int64_t* ids) const;
    // check(), then assigns slots slots() .. slots() + n - 1 in order; all or nothing,
    // allocation failures included.
    void add(std::uint64_t n, const std::int64_t* ids);
    // Takes back the slots from `slots` on, which must all come from add() calls since
    // slots() was `slots` with no removal in between: the undo of those adds.
    void truncate(std::uint64_t slots) noexcept;
    // Deletes the live vectors with these ids, skipping the rest; appends each deleted
    // slot to *removed_slots when given. Returns the number deleted.
    std::uint64_t remove(std::span<const std::int64_t> ids,
                         std::vector<std::uint32_t>* removed_slots = nullptr);

    // The live slots of these external ids, ascending and without repeats; unknown and
    // deleted ids are skipped.
    std::vector<std::uint32_t> live_slots(std::span<const std::int64_t> ids) const;
    // The external ids of all live vectors, in slot order.
    std::vector<std::int64_t> live_ids() const;

    bool custom_ids() const { return custom_ids_; }
    // Names this map's content: unique in the process to each state a map has been in
    // (a copy has its original's), so what was derived from one state can be reused.
    std::uint64_t stamp() const { return stamp_; }
    std::uint64_t slots() const { return slots_; }
    std::uint64_t deleted_count() const { return deleted_count_; }
    std::uint64_t live() const { return slots_ - deleted_count_; }
    bool is_deleted(std::uint64_t slot) const { return deleted_[slot]; }
    std::int64_t external_id(std::uint64_t slot) const {
        return custom_ids_ ? slot_ids_[slot] : static_cast<std::int64_t>(slot);
    }

    // The id-map block of an index file (id_map_format.cpp). load() checks the stored slot count
    // against expected_slots and throws std::runtime_error on damage.
    void save(Writer& out) const;
    static IdMap load(Reader& in, std::uint64_t expected_slots);
    // The id map of a body of the reader's format version: version 1 files carry none and
    // mean `slots` sequential, live slots.
    static IdMap load_for_version(Reader& in, std::uint64_t slots);

private:
    static std::uint64_t next_stamp();

    bool custom_ids_;
    std::uint64_t stamp_;
    std::uint64_t slots_ = 0;
    std::uint64_t deleted_count_ = 0;
    std::vector<std::int64_t> slot_ids_;
    std::unordered_map<std::int64_t, std::uint32_t> id_to_slot_;
    std::vector<bool> deleted_;
};

}  // namespace tavrin::detail
