// Allowed ids into slots: unknown, deleted, negative and repeated ids, a list shared by
// every row or one per row, and the mask a kind asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "allow_list.h"
#include "id_map.h"

namespace tavrin {
namespace {

using detail::AllowedSlots;
using detail::AllowList;
using detail::IdMap;

// Five rows (ids 0..4, or 10, 20, .., 50 with custom ids); slot 1 deleted.
IdMap five_rows(bool custom) {
    IdMap map(custom);
    const std::vector<std::int64_t> ids = {10, 20, 30, 40, 50};
    map.add(5, custom ? ids.data() : nullptr);
    const std::int64_t gone = custom ? 20 : 1;
    map.remove(std::span<const std::int64_t>(&gone, 1));
    return map;
}

struct SlotCase {
    std::string name;
    bool custom;
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> slots;
};

const SlotCase kSlotCases[] = {
    {"Sequential", false, {4, 0, 2}, {0, 2, 4}},
    {"SequentialDeletedUnknownNegative", false, {1, 5, -1, 3, 1u << 31}, {3}},
    {"SequentialRepeats", false, {2, 2, 0, 2}, {0, 2}},
    {"CustomIds", true, {50, 10}, {0, 4}},
    {"CustomDeletedAndSlotNumbers", true, {20, 1, 2, 30}, {2}},
    {"CustomRepeats", true, {40, 40, 30, 40}, {2, 3}},
    {"Empty", false, {}, {}},
};

class AllowListSlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(AllowListSlots, LiveSlotsAscendingOnceEachSharedOrPerRow) {
    const SlotCase& c = GetParam();
    const IdMap map = five_rows(c.custom);
    EXPECT_EQ(AllowList::one(map, c.ids).slots(), c.slots);

    // The same list shared by every row, and as the second of three per-row lists.
    const std::vector<std::int64_t> other = {c.custom ? 40 : 3};  // slot 3 either way
    const std::span<const std::int64_t> shared[] = {c.ids};
    const std::span<const std::int64_t> per_row[] = {other, c.ids, other};
    const AllowList one_list(map, shared);
    const AllowList three_lists(map, per_row);
    ASSERT_TRUE(one_list.shared());
    ASSERT_FALSE(three_lists.shared());
    for (std::size_t row = 0; row < 3; ++row) {
        one_list.with_row(row, [&](const AllowedSlots& a) { EXPECT_EQ(a.slots(), c.slots); });
    }
    three_lists.with_row(1, [&](const AllowedSlots& a) { EXPECT_EQ(a.slots(), c.slots); });
    three_lists.with_row(2, [&](const AllowedSlots& a) {
        EXPECT_EQ(a.slots(), std::vector<std::uint32_t>{3});
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, AllowListSlots, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return info.param.name; });

TEST(AllowList, MaskMarksExactlyTheAllowedSlotsWhenTheRuleAsks) {
    IdMap map;
    map.add(130, nullptr);  // more than two words of bits
    const std::vector<std::int64_t> ids = {0, 63, 64, 129, 200};
    const std::vector<std::int64_t> few = {5};
    const std::span<const std::int64_t> lists[] = {ids, few};
    std::vector<std::size_t> asked;
    const AllowList allow(map, lists, [&](std::size_t count) {
        asked.push_back(count);
        return count > 1;
    });
    allow.with_row(0, [&](const AllowedSlots& a) {
        ASSERT_NE(a.mask(), nullptr);
        for (std::uint64_t s = 0; s < 130; ++s) {
            EXPECT_EQ(a.mask()->test(s), s == 0 || s == 63 || s == 64 || s == 129) << s;
        }
    });
    allow.with_row(1, [&](const AllowedSlots& a) { EXPECT_TRUE(a.mask() == nullptr); });
    EXPECT_EQ(asked, (std::vector<std::size_t>{4, 1}));
    EXPECT_TRUE(AllowList::one(map, ids).mask() == nullptr);  // no rule, no mask
}

}  // namespace
}  // namespace tavrin
