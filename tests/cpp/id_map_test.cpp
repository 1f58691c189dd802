/*
 * Tests the map that ties each vector's external id to its slot, in both modes: sequential, where
 * the id is the slot number, and custom, where the caller supplies ids. A table of add cases runs
 * first, each building a map, removing some ids and then offering one batch that must be taken or
 * refused as a whole. Separate tests cover the bound on slot numbers and removal in each mode.
 * Throughout, slots only grow: a removal marks a slot deleted, and later adds take new slots at
 * the end.
 */
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "id_map.h"
#include "test_util.h"

namespace tavrin {
namespace {

using detail::IdMap;
using test::throws;

constexpr std::uint64_t kLimit = 4294967295ULL;
const std::string kLimitMsg = "an index holds at most 2^32 - 1 vectors";
// The case table stores c_str() pointers into this string and the next, so both must stay defined
// above it: namespace-scope objects in one file are initialised in order of definition.
const std::string kNotAccepted = "ids are not accepted: this index was created without custom ids";
const std::string kRequired = "ids are required: this index was created with custom ids";

struct AddCase {
    const char* name;
    bool custom;
    std::vector<std::int64_t> prior;    // added first (sequential maps: only the count matters)
    std::vector<std::int64_t> removed;  // then removed
    bool pass_ids;                      // the batch comes with an ids pointer
    std::vector<std::int64_t> ids;      // the batch's ids when pass_ids
    std::uint64_t n;                    // batch size when there are no ids
    const char* error;                  // null: the batch is accepted
};

const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

const AddCase kAddCases[] = {
    {"SequentialBatch", false, {0, 0}, {}, false, {}, 3, nullptr},
    {"SequentialEmptyBatch", false, {}, {}, false, {}, 0, nullptr},
    {"SequentialRefusesIds", false, {0}, {}, true, {1, 2}, 0, kNotAccepted.c_str()},
    {"SequentialRefusesIdsEvenForNoVectors", false, {}, {}, true, {}, 0, kNotAccepted.c_str()},
    {"CustomRefusesNullIds", true, {1}, {}, false, {}, 1, kRequired.c_str()},
    {"CustomRefusesNullIdsEvenForNoVectors", true, {}, {}, false, {}, 0, kRequired.c_str()},
    {"CustomEmptyBatch", true, {1}, {}, true, {}, 0, nullptr},
    {"CustomAnyOrder", true, {7}, {}, true, {10, 3, 0, kMax}, 0, nullptr},
    {"DuplicateInBatch", true, {}, {}, true, {5, 5}, 0, "duplicate id 5 in this batch"},
    {"NegativeAfterValid", true, {}, {}, true, {4, -3}, 0, "ids must be >= 0, got -3"},
    {"MostNegative", true, {}, {}, true, {kMin}, 0,
     "ids must be >= 0, got -9223372036854775808"},
    {"NegativeBeforeDuplicate", true, {}, {}, true, {-1, -1}, 0, "ids must be >= 0, got -1"},
    {"DuplicateBeforeNegative", true, {}, {}, true, {3, 3, -1}, 0, "duplicate id 3 in this batch"},
    {"LiveId", true, {10, 20}, {}, true, {20}, 0, "id 20 is already in the index"},
    // A repeat of a live id is reported where it first occurs, as already present.
    {"LiveIdRepeatedInBatch", true, {10, 20}, {}, true, {30, 20, 20}, 0,
     "id 20 is already in the index"},
    {"RemovedIdComesBack", true, {10, 20}, {20}, true, {20}, 0, nullptr},
    {"RemovedIdTwiceInBatch", true, {10, 20}, {20}, true, {20, 20}, 0,
     "duplicate id 20 in this batch"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class IdMapAdd : public ::testing::TestWithParam<AddCase> {};

// Brings a map to the case's starting state, records it, then offers the batch to check and add. A
// refusal must leave the recorded state intact; an accepted batch must take consecutive slots at
// the end.
TEST_P(IdMapAdd, ValidatesTheWholeBatchBeforeAssigningSlots) {
    const AddCase& c = GetParam();
    // Stands in for data() of an empty vector, which may be null. Without it, an empty id list
    // could look like a missing ids pointer, which the map treats differently.
    static const std::int64_t kSomeId = 99;
    IdMap map(c.custom);
    if (c.custom) {
        map.add(c.prior.size(), c.prior.empty() ? &kSomeId : c.prior.data());
    } else {
        map.add(c.prior.size(), nullptr);
    }
    map.remove(c.removed);

    const std::uint64_t slots = map.slots();
    const std::uint64_t deleted = map.deleted_count();
    std::vector<std::int64_t> external;
    // Deleted slots are recorded too, since they keep their external ids.
    for (std::uint64_t s = 0; s < slots; ++s) external.push_back(map.external_id(s));

    const std::int64_t* ids = nullptr;
    std::uint64_t n = c.n;
    if (c.pass_ids) {
        ids = c.ids.empty() ? &kSomeId : c.ids.data();
        n = c.ids.size();
    }

    if (c.error != nullptr) {
        EXPECT_TRUE(throws<std::invalid_argument>([&] { map.check(n, ids); }, c.error));
        EXPECT_TRUE(throws<std::invalid_argument>([&] { map.add(n, ids); }, c.error));
        EXPECT_EQ(map.slots(), slots);
        EXPECT_EQ(map.deleted_count(), deleted);
        for (std::uint64_t s = 0; s < slots; ++s) EXPECT_EQ(map.external_id(s), external[s]);
        // No id of the refused batch was registered on the way.
        if (c.custom && c.pass_ids) {
            const std::set<std::int64_t> prior(c.prior.begin(), c.prior.end());
            const std::set<std::int64_t> removed(c.removed.begin(), c.removed.end());
            for (std::int64_t v : c.ids) {
                // Negative ids and ids still live are refused on their own account, so they prove
                // nothing here. In NegativeAfterValid, with ids 4 and -3, only 4 is tried: it must
                // still be free although it came before the bad id.
                if (v < 0 || (prior.count(v) != 0 && removed.count(v) == 0)) continue;
                EXPECT_NO_THROW(map.check(1, &v)) << v;
            }
        }
        return;
    }

    // check must register nothing, or the add of the same ids right after it would fail as a
    // duplicate.
    EXPECT_NO_THROW(map.check(n, ids));
    map.add(n, ids);
    // Fatal on mismatch, because the loop below reads slots that exist only if this holds.
    ASSERT_EQ(map.slots(), slots + n);
    EXPECT_EQ(map.deleted_count(), deleted);
    // In RemovedIdComesBack, two slots with one deleted take one more id: 2 + 1 - 1 = 2 live.
    EXPECT_EQ(map.live(), slots + n - deleted);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t s = slots + i;
        EXPECT_FALSE(map.is_deleted(s));
        EXPECT_EQ(map.external_id(s), c.custom ? c.ids[i] : static_cast<std::int64_t>(s));
    }
}

// The case name becomes part of the test name, so names in the table must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, IdMapAdd, ::testing::ValuesIn(kAddCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Slot numbers must fit in 32 bits. Growing a map to the limit would cost half a GiB of
// flags, so the bound is checked against small maps and batch sizes near 2^32.
TEST(IdMap, SlotLimitCountsEverySlotEverAssigned) {
    IdMap seq(false);
    EXPECT_NO_THROW(seq.check(kLimit, nullptr));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { seq.check(kLimit + 1, nullptr); }, kLimitMsg));
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { seq.check(std::numeric_limits<std::uint64_t>::max(), nullptr); }, kLimitMsg));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { seq.add(kLimit + 1, nullptr); }, kLimitMsg));
    EXPECT_EQ(seq.slots(), 0u);

    seq.add(3, nullptr);
    // Three slots plus kLimit - 3 is exactly the limit and passes; one more vector makes 2^32 and
    // is refused.
    EXPECT_NO_THROW(seq.check(kLimit - 3, nullptr));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { seq.check(kLimit - 2, nullptr); }, kLimitMsg));
    // Deleting does not give slots back.
    const std::int64_t one = 1;
    ASSERT_EQ(seq.remove({&one, 1}), 1u);
    EXPECT_TRUE(throws<std::invalid_argument>([&] { seq.check(kLimit - 2, nullptr); }, kLimitMsg));
    EXPECT_NO_THROW(seq.check(kLimit - 3, nullptr));

    // The bound is tested before the ids: neither a missing nor an unwanted pointer, nor
    // an id list that is too short to read, is looked at.
    IdMap custom(true);
    const std::int64_t some[2] = {-5, -5};
    EXPECT_TRUE(throws<std::invalid_argument>([&] { custom.check(kLimit + 1, nullptr); }, kLimitMsg));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { custom.add(kLimit + 1, some); }, kLimitMsg));
    // kLimit alone would fit an empty map, but three slots are already assigned here. The limit
    // message, rather than the one about unaccepted ids, shows which test comes first.
    EXPECT_TRUE(throws<std::invalid_argument>([&] { seq.check(kLimit, some); }, kLimitMsg));
    EXPECT_EQ(custom.slots(), 0u);
}

TEST(IdMap, SequentialRemoveSkipsUnknownNegativeAndDeletedIds) {
    IdMap map(false);
    map.add(3, nullptr);
    std::vector<std::uint32_t> slots;
    const std::vector<std::int64_t> twice = {1, 1};
    // The second 1 finds its slot already deleted, so it is neither counted nor collected again.
    EXPECT_EQ(map.remove(twice, &slots), 1u);
    EXPECT_EQ(slots, (std::vector<std::uint32_t>{1}));
    // Id 3 is the first past the end, as slots run from 0 to 2. kMin cut to 32 bits would be 0, a
    // live slot, so ids must be range-checked before any narrowing.
    for (const std::vector<std::int64_t>& ids :
         {std::vector<std::int64_t>{7}, {-1}, {1}, {3}, {kMin}, {}}) {
        EXPECT_EQ(map.remove(ids), 0u);
    }
    EXPECT_EQ(map.slots(), 3u);
    EXPECT_EQ(map.live(), 2u);
    EXPECT_TRUE(map.is_deleted(1));

    // The new vector gets slot 3, not the deleted slot 1, so id 3, unknown a moment ago, is now
    // valid.
    map.add(1, nullptr);
    EXPECT_EQ(map.external_id(3), 3);
    EXPECT_FALSE(map.is_deleted(3));

    // Collected slots come in the order their ids were listed.
    slots.clear();
    // 3 and 0 are removed; 9 is unknown, the second 3 is a repeat and 1 was deleted earlier. That
    // leaves one live slot of four.
    const std::vector<std::int64_t> mixed = {3, 9, 0, 3, 1};
    EXPECT_EQ(map.remove(mixed, &slots), 2u);
    EXPECT_EQ(slots, (std::vector<std::uint32_t>{3, 0}));
    EXPECT_EQ(map.deleted_count(), 3u);
    EXPECT_EQ(map.live(), 1u);
}

TEST(IdMap, CustomRemoveFreesTheIdButKeepsTheSlotDeleted) {
    IdMap map(true);
    const std::vector<std::int64_t> ids = {10, 20, 30, 40};
    map.add(ids.size(), ids.data());

    std::vector<std::uint32_t> slots;
    // 40 sits in slot 3 and 10 in slot 0. Id 2 is unknown although slot 2 exists: a custom map
    // must look up ids, not slot numbers.
    const std::vector<std::int64_t> gone = {40, 5, 10, 40, 2};
    EXPECT_EQ(map.remove(gone, &slots), 2u);
    EXPECT_EQ(slots, (std::vector<std::uint32_t>{3, 0}));
    EXPECT_EQ(map.slots(), 4u);
    EXPECT_EQ(map.live(), 2u);

    const std::int64_t again = 40;
    map.add(1, &again);
    EXPECT_EQ(map.slots(), 5u);
    EXPECT_TRUE(map.is_deleted(3));
    EXPECT_EQ(map.external_id(3), 40);  // a deleted slot keeps its id
    EXPECT_FALSE(map.is_deleted(4));
    EXPECT_EQ(map.external_id(4), 40);

    slots.clear();
    // Slots 3 and 4 both report external id 40, but only slot 4 is live, so the removal must
    // resolve to it. Once it is gone, the id must not fall back to slot 3.
    EXPECT_EQ(map.remove({&again, 1}, &slots), 1u);
    EXPECT_EQ(slots, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(map.remove({&again, 1}), 0u);
}

}  // namespace
}  // namespace tavrin
