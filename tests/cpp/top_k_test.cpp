#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "top_k.h"

namespace tavrin {
namespace {

using detail::BoundedMaxHeap;
using detail::Ties;
using Pair = std::pair<float, std::uint32_t>;

template <typename Heap>
std::vector<Pair> ascending(Heap& heap) {
    std::vector<Pair> out;
    while (!heap.empty()) out.push_back(heap.pop());
    std::reverse(out.begin(), out.end());
    return out;
}

template <Ties ties>
std::vector<Pair> keep(std::size_t k, const std::vector<Pair>& pushes) {
    BoundedMaxHeap<std::uint32_t, ties> heap;
    heap.reset(k, k);
    for (const auto& [d, id] : pushes) heap.push(d, id);
    return ascending(heap);
}

// A pair equal in distance to the worst kept one but with a smaller id arrives last:
// only pair order takes it.
TEST(TopK, LateSmallerIdAtTheKthDistanceDependsOnTheRule) {
    const std::vector<Pair> pushes = {{1.0f, 5}, {0.0f, 9}, {1.0f, 3}};
    EXPECT_EQ(keep<Ties::FirstPushed>(2, pushes), (std::vector<Pair>{{0.0f, 9}, {1.0f, 5}}));
    EXPECT_EQ(keep<Ties::SmallerId>(2, pushes), (std::vector<Pair>{{0.0f, 9}, {1.0f, 3}}));
}

// With ids pushed in increasing order both rules keep exactly the k smallest pairs, in
// pair order; NaN is never kept and the bound is NaN until the heap is full.
TEST(TopK, InIdOrderBothRulesKeepTheSmallestPairs) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> level(0, 6);  // few values: many ties
    for (const std::size_t k : {1, 3, 10, 40}) {
        std::vector<Pair> pushes;
        for (std::uint32_t id = 0; id < 60; ++id) {
            const float d = id % 13 == 4 ? std::numeric_limits<float>::quiet_NaN()
                                         : static_cast<float>(level(rng));
            pushes.emplace_back(d, id);
        }
        std::vector<Pair> expected;
        for (const Pair& p : pushes) {
            if (!std::isnan(p.first)) expected.push_back(p);
        }
        std::sort(expected.begin(), expected.end());
        expected.resize(std::min(k, expected.size()));
        EXPECT_EQ(keep<Ties::FirstPushed>(k, pushes), expected) << "k=" << k;
        EXPECT_EQ(keep<Ties::SmallerId>(k, pushes), expected) << "k=" << k;

        std::vector<Pair> shuffled = pushes;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        EXPECT_EQ(keep<Ties::SmallerId>(k, shuffled), expected) << "shuffled, k=" << k;
    }
    BoundedMaxHeap<std::uint32_t, Ties::SmallerId> heap;
    heap.reset(2, 2);
    heap.push(3.0f, 0);
    EXPECT_TRUE(std::isnan(heap.bound()));
    heap.push(std::numeric_limits<float>::quiet_NaN(), 1);
    EXPECT_TRUE(std::isnan(heap.bound()));
    heap.push(2.0f, 2);
    EXPECT_EQ(heap.bound(), 3.0f);
    EXPECT_EQ(heap.sorted(), (std::vector<Pair>{{2.0f, 2}, {3.0f, 0}}));
}

}  // namespace
}  // namespace tavrin
