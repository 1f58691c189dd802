#include "hnsw_index.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin {
namespace {

constexpr std::size_t kDim = 12;

std::unique_ptr<HNSWIndex> make(std::uint64_t seed = 7, bool custom = false, std::size_t m = 8) {
    return std::make_unique<HNSWIndex>(kDim, m, 40, 32, custom, seed, 16);
}

double recall(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want) {
    std::set<std::int64_t> truth;
    for (const auto& n : want) truth.insert(n.id);
    std::size_t hit = 0;
    for (const auto& n : got) hit += truth.count(n.id);
    return want.empty() ? 1.0 : static_cast<double>(hit) / want.size();
}

struct CtorCase {
    std::size_t dim, m, efc, efs;
    const char* message;
};

TEST(HNSWIndex, ConstructorRefusesBadParameters) {
    const CtorCase cases[] = {
        {0, 16, 200, 64, "dim must be >= 1"},
        {4, 1, 200, 64, "m must be >= 2"},
        {4, 0, 200, 64, "m must be >= 2"},
        {4, 65536, 200, 64, "m must be <= 65535"},
        {4, 16, 0, 64, "ef_construction must be >= 1"},
        {4, 16, 200, 0, "ef_search must be >= 1"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::throws<std::invalid_argument>(
            [&] { HNSWIndex(c.dim, c.m, c.efc, c.efs, false, 1u, 0); }, c.message));
    }
    auto index = make();
    EXPECT_TRUE(test::throws<std::invalid_argument>([&] { index->set_ef_search(0); },
                                                    "ef_search must be >= 1"));
    EXPECT_EQ(index->ef_search(), 32u);
}

// One non-finite value anywhere in a batch refuses the whole batch.
TEST(HNSWIndex, NonFiniteVectorsChangeNothing) {
    auto index = make();
    index->add_batch(test::random_floats(50 * kDim, 1), 50, nullptr);
    const std::string before = test::save_image(*index);
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity()}) {
        auto rows = test::random_floats(5 * kDim, 2);
        rows[4 * kDim + 3] = bad;
        EXPECT_TRUE(test::throws<std::invalid_argument>([&] { index->add_batch(rows, 5, nullptr); },
                                                        "vectors must be finite"));
        EXPECT_EQ(test::save_image(*index), before);
    }
    // Bad ids are refused before anything changes as well.
    const std::int64_t ids[] = {1, 2};
    EXPECT_THROW(index->add_batch(test::random_floats(2 * kDim, 3), 2, ids), std::invalid_argument);
    EXPECT_EQ(test::save_image(*index), before);
}

// On one thread the graph depends only on the rows and the seed: one batch, many
// batches, and a save/load in between all give the same file.
TEST(HNSWIndex, OneThreadBuildIsReproducible) {
    test::ThreadCount one(1);
    const auto data = test::random_floats(600 * kDim, 3);
    auto whole = make(11);
    whole->add_batch(data, 600, nullptr);
    const std::string image = test::save_image(*whole);

    auto pieces = make(11);
    pieces->add_batch({data.data(), 250 * kDim}, 250, nullptr);
    auto reloaded = test::load_image(test::save_image(*pieces));
    for (std::size_t r = 250; r < 600; ++r) reloaded->add(test::row(data, kDim, r));
    EXPECT_EQ(test::save_image(*reloaded), image);

    auto other_seed = make(12);
    other_seed->add_batch(data, 600, nullptr);
    EXPECT_NE(test::save_image(*other_seed), image);
}

// A search leaves no visit marks behind: after hundreds of searches over the whole
// graph (past any wrap of the marks), every query gets what it gets as the first
// search of a freshly loaded copy, with ef wider than the graph too.
TEST(HNSWIndex, AnswersDoNotDependOnEarlierSearches) {
    test::ThreadCount one(1);
    const std::size_t n = 1000, nq = 300, k = 10;
    auto index = make(13);
    index->add_batch(test::random_floats(n * kDim, 8), n, nullptr);
    const auto queries = test::random_floats(nq * kDim, 9);
    for (const std::size_t ef : {16, 2000}) {
        index->set_ef_search(ef);
        for (std::size_t i = 0; i < nq; ++i) index->query(test::row(queries, kDim, i), k);
        for (const std::size_t i : {std::size_t{0}, nq / 2, nq - 1}) {
            auto fresh = test::load_image(test::save_image(*index));
            const auto q = test::row(queries, kDim, i);
            EXPECT_TRUE(test::same_neighbors(fresh->query(q, k), index->query(q, k)))
                << "query " << i << ", ef " << ef;
        }
    }
}

class HNSWThreads : public ::testing::TestWithParam<std::uint64_t> {};

// Built on 1..4 threads: high recall against exact search, every distance is the exact
// kernel's value for the pair, and the graph passes the loader's checks.
TEST_P(HNSWThreads, RecallAgainstExactSearch) {
    test::ThreadCount threads(GetParam());
    const std::size_t n = 3000, nq = 60, k = 10;
    const auto data = test::random_floats(n * kDim, 4);
    const auto queries = test::random_floats(nq * kDim, 5);
    auto index = make(3);
    index->add_batch(data, n, nullptr);
    ASSERT_NO_THROW(test::load_image(test::save_image(*index)));

    double total = 0;
    for (std::size_t i = 0; i < nq; ++i) {
        const auto q = test::row(queries, kDim, i);
        const auto got = index->query(q, k);
        ASSERT_EQ(got.size(), k);
        for (std::size_t j = 0; j < got.size(); ++j) {
            const float exact = l2_distance_avx2(data.data() + got[j].id * kDim, q.data(), kDim);
            EXPECT_TRUE(test::same_bits(got[j].distance, exact));
            if (j > 0) {
                EXPECT_LE(got[j - 1].distance, got[j].distance);
            }
        }
        total += recall(got, test::brute_knn(data, kDim, q, k));
    }
    EXPECT_GE(total / nq, 0.95);
}

// Linking ends its walks early; no row may be left where the walk cannot reach it:
// asked for its own row, the graph returns that row first (rows are distinct). One
// thread, so the graph is fixed.
TEST(HNSWIndex, EveryRowFindsItself) {
    test::ThreadCount one(1);
    const std::size_t n = 4000;
    const auto data = test::random_floats(n * kDim, 14);
    auto index = make(9);
    index->set_ef_search(16);
    index->add_batch(data, n, nullptr);
    for (std::size_t r = 0; r < n; ++r) {
        const auto got = index->query(test::row(data, kDim, r), 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, static_cast<std::int64_t>(r));
    }
}

// Every batch row equals query() bit for bit, deleted nodes included in the graph.
TEST_P(HNSWThreads, BatchRowsEqualSingleQueries) {
    test::ThreadCount threads(GetParam());
    const std::size_t n = 800, nq = 37;
    auto index = make(5);
    index->add_batch(test::random_floats(n * kDim, 6), n, nullptr);
    std::vector<std::int64_t> gone;
    for (std::int64_t s = 0; s < 800; s += 3) gone.push_back(s);
    index->remove(gone);
    const auto queries = test::random_floats(nq * kDim, 7);
    for (const std::size_t k : {1, 10, 100}) {
        const auto batch = test::batch_both_ways(*index, queries, nq, k);
        for (std::size_t i = 0; i < nq; ++i) {
            EXPECT_TRUE(
                test::same_neighbors(batch[i], index->query(test::row(queries, kDim, i), k)))
                << "row " << i << " k " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, HNSWThreads, ::testing::Values(1, 2, 4));

// Deleted nodes keep routing but never come back, down to an empty result when
// everything is gone; recall over the survivors stays high after removing 30 %.
TEST(HNSWIndex, DeletedNodesAreNeverReturned) {
    const std::size_t n = 2000, nq = 40, k = 10;
    const auto data = test::random_floats(n * kDim, 8);
    const auto queries = test::random_floats(nq * kDim, 9);
    auto index = make(9);
    index->add_batch(data, n, nullptr);
    std::vector<bool> deleted(n, false);
    std::vector<std::int64_t> gone;
    std::mt19937 rng(3);
    for (std::size_t s = 0; s < n; ++s) {
        if (rng() % 10 < 3) {
            gone.push_back(static_cast<std::int64_t>(s));
            deleted[s] = true;
        }
    }
    EXPECT_EQ(index->remove(gone), gone.size());
    EXPECT_EQ(index->size(), n - gone.size());
    double total = 0;
    for (std::size_t i = 0; i < nq; ++i) {
        const auto q = test::row(queries, kDim, i);
        const auto got = index->query(q, k);
        for (const auto& hit : got) EXPECT_FALSE(deleted[hit.id]) << hit.id;
        total += recall(got, test::brute_knn(data, kDim, q, k, deleted));
    }
    EXPECT_GE(total / nq, 0.9);

    std::vector<std::int64_t> rest;
    for (std::size_t s = 0; s < n; ++s) {
        if (!deleted[s]) rest.push_back(static_cast<std::int64_t>(s));
    }
    index->remove(rest);
    EXPECT_TRUE(index->query(test::row(queries, kDim, 0), k).empty());
    index->add(test::row(queries, kDim, 1));
    const auto last = index->query(test::row(queries, kDim, 1), k);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].id, static_cast<std::int64_t>(n));
    EXPECT_EQ(last[0].distance, 0.0f);
}

TEST(HNSWIndex, CustomIdsAndSmallGraphs) {
    auto index = make(4, true);
    EXPECT_TRUE(index->query(test::random_floats(kDim, 1), 3).empty());
    const auto data = test::random_floats(5 * kDim, 10);
    const std::vector<std::int64_t> ids = {50, 40, 30, 20, 10};
    index->add_batch(data, 5, ids.data());
    const std::int64_t gone = 30;
    index->remove({&gone, 1});
    // With fewer live nodes than k, every live node comes back in exact order.
    const auto got = index->query(test::row(data, kDim, 2), 10);
    const std::vector<bool> deleted = {false, false, true, false, false};
    EXPECT_TRUE(test::same_neighbors(
        got, test::brute_knn(data, kDim, test::row(data, kDim, 2), 10, deleted, ids)));
}

TEST(HNSWIndex, NonFiniteQueryFindsNothing) {
    auto index = make();
    index->add_batch(test::random_floats(20 * kDim, 11), 20, nullptr);
    auto q = test::random_floats(kDim, 12);
    q[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(index->query(q, 5).empty());
}

TEST(HNSWIndex, SaveLoadAnswersIdentically) {
    auto index = make(6, true);
    const auto data = test::random_floats(700 * kDim, 13);
    std::vector<std::int64_t> ids(700);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i * 3 + 1);
    index->add_batch(data, 700, ids.data());
    const std::int64_t gone[] = {4, 301, 1000};
    index->remove(gone);
    index->set_ef_search(20);
    const std::string image = test::save_image(*index);
    auto loaded = test::load_image(image);
    EXPECT_EQ(test::save_image(*loaded), image);
    auto* hnsw = dynamic_cast<HNSWIndex*>(loaded.get());
    ASSERT_NE(hnsw, nullptr);
    EXPECT_EQ(hnsw->ef_search(), 20u);
    EXPECT_EQ(hnsw->m(), 8u);
    EXPECT_EQ(hnsw->ef_construction(), 40u);
    const auto queries = test::random_floats(30 * kDim, 14);
    EXPECT_EQ(loaded->size(), index->size());
    for (std::size_t i = 0; i < 30; ++i) {
        const auto q = test::row(queries, kDim, i);
        EXPECT_TRUE(test::same_neighbors(loaded->query(q, 10), index->query(q, 10)));
    }
}

TEST(HNSWIndex, FactoryBuildsGraphIndex) {
    IndexOptions opts;
    opts.m = 6;
    opts.ef_construction = 30;
    opts.ef_search = 12;
    opts.seed = 5;
    opts.custom_ids = true;
    auto index = make_index(IndexType::HNSW, 4, opts);
    auto* hnsw = dynamic_cast<HNSWIndex*>(index.get());
    ASSERT_NE(hnsw, nullptr);
    EXPECT_EQ(hnsw->m(), 6u);
    EXPECT_EQ(hnsw->ef_construction(), 30u);
    EXPECT_EQ(hnsw->ef_search(), 12u);
    EXPECT_TRUE(hnsw->custom_ids());
    opts.m = 1;
    EXPECT_TRUE(test::throws<std::invalid_argument>([&] { make_index(IndexType::HNSW, 4, opts); },
                                                    "m must be >= 2"));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A short allow-list is answered exactly; a long one restricts the walk. Either way only
// allowed live ids come back, and batch rows equal single filtered queries.
TEST(HNSWIndex, FilteredSearchReturnsOnlyAllowedIds) {
    const std::size_t n = 3000, nq = 20, k = 10;
    const auto data = test::random_floats(n * kDim, 15);
    const auto queries = test::random_floats(nq * kDim, 16);
    auto index = make(8);
    index->add_batch(data, n, nullptr);
    const std::int64_t gone[] = {0, 2, 4};
    index->remove(gone);

    std::vector<std::int64_t> few, many;
    for (std::int64_t s = 0; s < 60; ++s) few.push_back(s * 37);  // includes deleted 0
    for (std::int64_t s = 0; s < static_cast<std::int64_t>(n); s += 2) many.push_back(s);
    const auto deleted_except = [&](const std::vector<std::int64_t>& allowed) {
        std::vector<bool> out(n, true);
        for (const auto id : allowed) out[id] = false;
        for (const auto id : gone) out[id] = true;
        return out;
    };
    double many_recall = 0;
    for (std::size_t i = 0; i < nq; ++i) {
        const auto q = test::row(queries, kDim, i);
        EXPECT_TRUE(test::same_neighbors(index->query_filtered(q, k, few),
                                         test::brute_knn(data, kDim, q, k, deleted_except(few))));
        const auto got = index->query_filtered(q, k, many);
        for (const auto& hit : got) EXPECT_TRUE(hit.id % 2 == 0 && hit.id > 4) << hit.id;
        many_recall += recall(got, test::brute_knn(data, kDim, q, k, deleted_except(many)));
    }
    EXPECT_GE(many_recall / nq, 0.9);

    for (const auto* list : {&few, &many}) {
        const std::span<const std::int64_t> one[] = {*list};
        const auto batch = test::batch_both_ways(*index, queries, nq, k, one);
        std::vector<std::span<const std::int64_t>> per_row(nq, *list);
        per_row[3] = few;
        const auto rows = test::batch_both_ways(*index, queries, nq, k, per_row);
        for (std::size_t i = 0; i < nq; ++i) {
            const auto q = test::row(queries, kDim, i);
            EXPECT_TRUE(test::same_neighbors(batch[i], index->query_filtered(q, k, *list)));
            EXPECT_TRUE(test::same_neighbors(rows[i], index->query_filtered(q, k, per_row[i])));
        }
    }
}

// The bound that picks the exact path for a short list must not wrap around: with k or
// ef_search so large that max(ef_search, k) * 2m passes 2^64, a short list is still
// answered exactly. Tight clusters far apart and m = 2 make a graph whose walk cannot
// reach every cluster, so the restricted walk would miss allowed rows.
TEST(HNSWIndex, ShortListIsExactForAnyKAndEfSearch) {
    const std::size_t clusters = 40, per = 50, n = clusters * per;
    auto data = test::random_floats(n * kDim, 17);
    for (std::size_t r = 0; r < n; ++r) data[r * kDim + (r / per) % kDim] += 100.0f * (r / per);
    const auto queries = test::random_floats(8 * kDim, 18);
    test::ThreadCount one(1);  // one reproducible graph
    auto index = std::make_unique<HNSWIndex>(kDim, 2, 40, 32, false, 9, 16);
    index->add_batch(data, n, nullptr);
    std::vector<std::int64_t> few;
    for (std::int64_t c = 0; c < 17; ++c) few.push_back(c * 2 * per + c);
    std::vector<bool> refused(n, true);
    for (const auto id : few) refused[id] = false;
    const std::size_t wraps = std::size_t{1} << 62;  // times 2m = 4 is 2^64
    const std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const struct {
        std::size_t k, ef;
    } cases[] = {{wraps, 32}, {wraps + 1, 32}, {5, wraps}, {kMax, 32}, {3, kMax}};
    for (const auto& c : cases) {
        index->set_ef_search(c.ef);
        for (std::size_t i = 0; i < 8; ++i) {
            const auto q = test::row(queries, kDim, i);
            EXPECT_TRUE(test::same_neighbors(index->query_filtered(q, c.k, few),
                                             test::brute_knn(data, kDim, q, c.k, refused)))
                << "k " << c.k << ", ef_search " << c.ef << ", query " << i;
        }
    }
}

}  // namespace
}  // namespace tavrin
