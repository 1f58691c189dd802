#include "flat_index.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "call_control.h"
#include "concurrent_calls.h"
#include "test_util.h"

namespace tavrin {
namespace {

using test::brute_knn;
using test::row;
using test::same_neighbors;
using test::throws;

std::vector<std::int64_t> ids_of(const std::vector<Neighbor>& hits) {
    std::vector<std::int64_t> out;
    for (const Neighbor& h : hits) out.push_back(h.id);
    return out;
}

TEST(FlatIndex, ConstructorChecksDimensionThenReservation) {
    EXPECT_TRUE(throws<std::invalid_argument>([] { FlatIndex(0, 16, false); }, "dim must be >= 1"));
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_TRUE(
        throws<std::invalid_argument>([&] { FlatIndex(0, huge, false); }, "dim must be >= 1"));
    EXPECT_TRUE(throws<std::length_error>([&] { FlatIndex(4, huge, false); }, "vector::reserve"));
    FlatIndex index(4, 0, true);
    EXPECT_EQ(index.dim(), 4u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.slots(), 0u);
    EXPECT_TRUE(index.custom_ids());
}

// Random (tie-free) data with a third of it deleted, in both id modes: every query must
// give exactly the brute-force answer, ids and distances bit for bit.
TEST(FlatIndex, QueryIsExactBruteForceOverLiveVectors) {
    const std::size_t n = 300, dim = 13;
    const auto data = test::random_floats(n * dim, 1);
    const auto queries = test::random_floats(20 * dim, 2);
    for (bool custom : {false, true}) {
        FlatIndex index(dim, 16, custom);
        std::vector<std::int64_t> ids;
        for (std::size_t r = 0; r < n; ++r) ids.push_back(custom ? 5000 - 7 * r : r);
        index.add_batch(data, n, custom ? ids.data() : nullptr);
        std::vector<bool> deleted(n, false);
        std::vector<std::int64_t> gone;
        for (std::size_t r = 0; r < n; r += 3) {
            deleted[r] = true;
            gone.push_back(ids[r]);
        }
        ASSERT_EQ(index.remove(gone), gone.size());
        EXPECT_EQ(index.size(), n - gone.size());
        EXPECT_EQ(index.slots(), n);

        for (std::size_t q = 0; q < 20; ++q) {
            for (std::size_t k : {1u, 7u, 200u, 500u}) {
                const auto got = index.query(row(queries, dim, q), k);
                EXPECT_TRUE(same_neighbors(
                    got, brute_knn(data, dim, row(queries, dim, q), k, deleted, ids)))
                    << "custom=" << custom << " q=" << q << " k=" << k;
                EXPECT_EQ(got.size(), std::min(k, n - gone.size()));
            }
        }
    }
}

TEST(FlatIndex, EqualDistancesRankTheEarlierVectorFirst) {
    // Distances to the origin by slot: 25, 1, 1, 0, 1, 1.
    const std::vector<float> data = {5, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, -1};
    FlatIndex index(2, 0, false);
    index.add_batch(data, 6, nullptr);
    const std::vector<float> origin = {0, 0};
    const std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> cases = {
        {1, {3}}, {2, {3, 1}}, {3, {3, 1, 2}}, {5, {3, 1, 2, 4, 5}}, {9, {3, 1, 2, 4, 5, 0}}};
    for (const auto& [k, want] : cases) {
        EXPECT_EQ(ids_of(index.query(origin, k)), want) << "k=" << k;
    }
    const std::int64_t one = 1;
    index.remove({&one, 1});
    EXPECT_EQ(ids_of(index.query(origin, 2)), (std::vector<std::int64_t>{3, 2}));

    // Only ties: k = 1 keeps the first one added, whatever its custom id.
    FlatIndex ties(2, 0, true);
    const std::vector<std::int64_t> ids = {90, 10, 50};
    const std::vector<float> ring = {1, 0, 0, 1, -1, 0};
    ties.add_batch(ring, 3, ids.data());
    EXPECT_EQ(ids_of(ties.query(origin, 1)), (std::vector<std::int64_t>{90}));
    EXPECT_EQ(ids_of(ties.query(origin, 3)), (std::vector<std::int64_t>{90, 10, 50}));
}

TEST(FlatIndex, EmptyResultsForEmptyIndexZeroKAndAllDeleted) {
    const std::vector<float> q = {0.5f, -0.5f, 1.0f};
    FlatIndex index(3, 4, false);
    for (std::size_t k : {0u, 1u, 10u}) EXPECT_TRUE(index.query(q, k).empty());
    index.add_batch(test::random_floats(12, 3), 4, nullptr);
    EXPECT_TRUE(index.query(q, 0).empty());
    EXPECT_EQ(index.query(q, 100).size(), 4u);
    const std::vector<std::int64_t> all = {0, 1, 2, 3};
    EXPECT_EQ(index.remove(all), 4u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.slots(), 4u);
    for (std::size_t k : {1u, 10u}) EXPECT_TRUE(index.query(q, k).empty());
}

TEST(FlatIndex, SequentialIdsAreSlotNumbersAndSurviveDeletion) {
    const std::size_t dim = 4;
    const auto data = test::random_floats(6 * dim, 4);
    FlatIndex index(dim, 0, false);
    for (std::size_t r = 0; r < 5; ++r) index.add(row(data, dim, r));
    const std::int64_t two = 2;
    EXPECT_EQ(index.remove({&two, 1}), 1u);
    for (std::size_t r = 0; r < 5; ++r) {
        for (const Neighbor& h : index.query(row(data, dim, r), 5)) EXPECT_NE(h.id, 2);
    }
    EXPECT_EQ(index.query(row(data, dim, 2), 5).size(), 4u);

    index.add(row(data, dim, 5));
    EXPECT_EQ(index.slots(), 6u);
    EXPECT_EQ(index.size(), 5u);
    const auto hit = index.query(row(data, dim, 5), 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, 5);
    EXPECT_EQ(hit[0].distance, 0.0f);
}

TEST(FlatIndex, CustomIdsNeedBatchesAndCanBeReused) {
    const std::size_t dim = 3;
    const auto data = test::random_floats(4 * dim, 5);
    FlatIndex index(dim, 0, true);
    EXPECT_TRUE(
        throws<std::invalid_argument>([&] { index.add(row(data, dim, 0)); },
                                      "ids are required: this index was created with custom ids"));
    EXPECT_EQ(index.slots(), 0u);

    const std::vector<std::int64_t> ids = {42, 7, 1000};
    index.add_batch(data, 3, ids.data());
    for (std::size_t r = 0; r < 3; ++r) {
        const auto hit = index.query(row(data, dim, r), 1);
        ASSERT_EQ(hit.size(), 1u);
        EXPECT_EQ(hit[0].id, ids[r]);
        EXPECT_EQ(hit[0].distance, 0.0f);
    }

    // 7 is removed and then stored again with another vector under a new slot.
    const std::int64_t seven = 7;
    EXPECT_EQ(index.remove({&seven, 1}), 1u);
    EXPECT_EQ(index.remove({&seven, 1}), 0u);
    index.add_batch(row(data, dim, 3), 1, &seven);
    EXPECT_EQ(index.slots(), 4u);
    EXPECT_EQ(index.size(), 3u);
    // Id 7 now names the new vector, not the deleted one it named before.
    const auto all = index.query(row(data, dim, 1), 3);
    ASSERT_EQ(all.size(), 3u);
    std::size_t found = 0;
    for (const Neighbor& h : all) {
        if (h.id != 7) continue;
        ++found;
        EXPECT_EQ(h.distance, l2_distance_avx2(&data[3 * dim], &data[dim], dim));
    }
    EXPECT_EQ(found, 1u);
    const auto hit = index.query(row(data, dim, 3), 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, 7);
    EXPECT_EQ(hit[0].distance, 0.0f);
}

// A refused batch must leave no trace: the saved image is byte for byte what it was.
TEST(FlatIndex, RefusedBatchChangesNothing) {
    const std::size_t dim = 2;
    const auto rows = test::random_floats(3 * dim, 6);
    FlatIndex custom(dim, 0, true);
    const std::vector<std::int64_t> first = {1, 2};
    custom.add_batch(rows, 2, first.data());
    FlatIndex seq(dim, 0, false);
    seq.add_batch(rows, 2, nullptr);

    const std::vector<std::vector<std::int64_t>> bad_ids = {{3, 3}, {4, -1}, {5, 2}, {1}};
    for (const auto& ids : bad_ids) {
        const std::string before = test::save_image(custom);
        EXPECT_THROW(custom.add_batch(rows, ids.size(), ids.data()), std::invalid_argument);
        EXPECT_EQ(test::save_image(custom), before);
    }
    const std::string custom_before = test::save_image(custom);
    EXPECT_THROW(custom.add_batch(rows, 1, nullptr), std::invalid_argument);
    EXPECT_EQ(test::save_image(custom), custom_before);

    const std::string seq_before = test::save_image(seq);
    EXPECT_THROW(seq.add_batch(rows, 1, first.data()), std::invalid_argument);
    // 2^32 rows can never fit; the rows are not even read.
    EXPECT_TRUE(
        throws<std::invalid_argument>([&] { seq.add_batch(rows, std::uint64_t{1} << 32, nullptr); },
                                      "an index holds at most 2^32 - 1 vectors"));
    EXPECT_EQ(test::save_image(seq), seq_before);
    EXPECT_EQ(seq.slots(), 2u);
    EXPECT_EQ(seq.size(), 2u);
}

// Batches may be answered in tiles of queries over cached blocks of rows; whatever the
// split, each row's answer must be exactly its single query's, ties and deletions included.
TEST(FlatIndex, BatchQueryMatchesSingleQueriesAcrossBlocksAndThreads) {
    struct Shape {
        std::size_t n, dim, rows;
    };
    // Blocks of 2048, 256 and 16 rows for these widths; row and query counts with remainders.
    for (const Shape& sh : {Shape{500, 8, 64}, Shape{701, 64, 61}, Shape{53, 1500, 11}}) {
        auto data = test::random_floats(sh.n * sh.dim, 7);
        // Three identical rows in different blocks tie for any query.
        for (std::size_t r : {sh.n / 2, sh.n - 1}) {
            std::copy(&data[5 * sh.dim], &data[6 * sh.dim], &data[r * sh.dim]);
        }
        auto queries = test::random_floats(sh.rows * sh.dim, 8);
        std::copy(&data[5 * sh.dim], &data[6 * sh.dim], &queries[0]);
        FlatIndex index(sh.dim, sh.n, false);
        index.add_batch(data, sh.n, nullptr);
        const std::int64_t gone[] = {3, 4, 17, 18, 19, 20, 99};
        index.remove(gone);
        for (std::uint64_t threads : {1u, 4u}) {
            test::ThreadCount tc(threads);
            for (std::size_t k : {1u, 2u, 5u, 1000u}) {
                const auto batch = test::batch_both_ways(index, queries, sh.rows, k);
                ASSERT_EQ(batch.size(), sh.rows);
                for (std::size_t r = 0; r < sh.rows; ++r) {
                    EXPECT_TRUE(same_neighbors(batch[r], index.query(row(queries, sh.dim, r), k)))
                        << "dim " << sh.dim << " row " << r << " k " << k;
                }
                EXPECT_EQ(batch[0][0].id, 5);
                if (k >= 2) {
                    EXPECT_EQ(batch[0][1].id, static_cast<std::int64_t>(sh.n / 2));
                }
            }
            EXPECT_TRUE(index.query_batch(queries, 0, 5).empty());
            const auto none = index.query_batch(queries, sh.rows, 0);
            ASSERT_EQ(none.size(), sh.rows);
            for (const auto& hits : none) EXPECT_TRUE(hits.empty());
        }
    }
    FlatIndex empty(4, 0, false);
    const auto batch = empty.query_batch(std::vector<float>(12, 0.0f), 3, 2);
    ASSERT_EQ(batch.size(), 3u);
    for (const auto& hits : batch) EXPECT_TRUE(hits.empty());
}

// Batches filter rows with inner products and a proven error bound; these sets are built
// to break a bound that is too tight or a row that slips past the exact kernel: a large
// common offset (the products cancel catastrophically), norms near and beyond the
// filter's limit, exact ties and zero rows, non-finite rows and queries, and values whose
// squares underflow; for every metric. Every batch row must equal query() bit for bit.
enum class Rows { Random, OffsetNearDuplicates, LargeNorms, TiesAndZeros, NonFinite, Tiny };

struct AdversarialCase {
    Rows rows;
    std::size_t dim;
};

class FlatBatchFilter : public ::testing::TestWithParam<std::tuple<AdversarialCase, Metric>> {};

void shape_rows(Rows kind, std::size_t dim, std::vector<float>& v, std::uint32_t seed) {
    const std::size_t n = v.size() / dim;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    switch (kind) {
        case Rows::Random:
            break;
        case Rows::OffsetNearDuplicates:
            for (float& x : v) x = 300.0f + 1e-3f * x;
            break;
        case Rows::LargeNorms:
            // Mostly below the filter's norm limit, some above it, some ordinary.
            for (std::size_t r = 0; r < n; ++r) {
                const float scale = r % 5 == 0 ? 1e16f : (r % 5 == 1 ? 1.0f : 1e13f);
                for (std::size_t t = 0; t < dim; ++t) v[r * dim + t] *= scale;
            }
            break;
        case Rows::TiesAndZeros:
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t proto = (r * 7 + seed) % 6;
                for (std::size_t t = 0; t < dim; ++t) {
                    v[r * dim + t] = proto == 0 ? 0.0f : v[proto * dim + t];
                }
            }
            break;
        case Rows::NonFinite:
            for (std::size_t r = 0; r < n; r += 9) v[r * dim + r % dim] = nan;
            for (std::size_t r = 4; r < n; r += 13) v[r * dim + (r + 1) % dim] = r % 2 ? inf : -inf;
            for (std::size_t r = 6; r < n; r += 17) v[r * dim] = 1e30f;
            break;
        case Rows::Tiny:
            for (float& x : v) x *= 1e-21f;
            break;
    }
}

TEST_P(FlatBatchFilter, BatchEqualsQueryBitForBit) {
    const auto [shape, metric] = GetParam();
    const auto [kind, dim] = shape;
    const std::size_t n = 611;   // two threshold blocks and a tail shorter than a row group
    const std::size_t nq = 133;  // more queries than a tile
    auto data = test::random_floats(n * dim, 21);
    shape_rows(kind, dim, data, 0);
    auto queries = test::random_floats(nq * dim, 22);
    shape_rows(kind, dim, queries, 3);
    // A few queries sit exactly on stored rows.
    for (std::size_t q : {0u, 5u, 70u}) {
        const std::size_t r = (q * 11) % n;
        std::copy(&data[r * dim], &data[(r + 1) * dim], &queries[q * dim]);
    }
    for (bool custom : {false, true}) {
        FlatIndex index(dim, 0, custom, metric);
        std::vector<std::int64_t> ids(n);
        for (std::size_t r = 0; r < n; ++r) ids[r] = 1000000 - 3 * static_cast<std::int64_t>(r);
        index.add_batch(data, n, custom ? ids.data() : nullptr);
        std::vector<std::int64_t> gone;
        for (std::size_t r = 2; r < n; r += 7) gone.push_back(custom ? ids[r] : r);
        ASSERT_EQ(index.remove(gone), gone.size());
        for (std::uint64_t threads : {1u, 2u, 3u}) {
            test::ThreadCount tc(threads);
            for (std::size_t batch :
                 {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, nq}) {
                for (std::size_t k : {1u, 10u, 1000u}) {
                    const auto got = test::batch_both_ways(index, queries, batch, k);
                    ASSERT_EQ(got.size(), batch);
                    for (std::size_t r = 0; r < batch; ++r) {
                        ASSERT_TRUE(same_neighbors(got[r], index.query(row(queries, dim, r), k)))
                            << "custom " << custom << " threads " << threads << " batch " << batch
                            << " k " << k << " row " << r;
                    }
                }
            }
            // A shared allow-list of a third of the ids (removed ones among them) goes
            // through the same filter, skipping the rows it leaves out.
            std::vector<std::int64_t> allowed;
            for (std::size_t r = 0; r < n; r += 3) allowed.push_back(custom ? ids[r] : r);
            const std::span<const std::int64_t> shared[] = {allowed};
            for (std::size_t k : {1u, 10u, 1000u}) {
                const auto got = test::batch_both_ways(index, queries, nq, k, shared);
                for (std::size_t r = 0; r < nq; ++r) {
                    ASSERT_TRUE(same_neighbors(
                        got[r], index.query_filtered(row(queries, dim, r), k, allowed)))
                        << "filtered, custom " << custom << " threads " << threads << " k " << k
                        << " row " << r;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adversarial, FlatBatchFilter,
    ::testing::Combine(
        ::testing::Values(AdversarialCase{Rows::Random, 128}, AdversarialCase{Rows::Random, 19},
                          AdversarialCase{Rows::OffsetNearDuplicates, 128},
                          AdversarialCase{Rows::OffsetNearDuplicates, 5},
                          AdversarialCase{Rows::LargeNorms, 128}, AdversarialCase{Rows::LargeNorms, 19},
                          AdversarialCase{Rows::TiesAndZeros, 128},
                          AdversarialCase{Rows::TiesAndZeros, 19},
                          AdversarialCase{Rows::NonFinite, 128}, AdversarialCase{Rows::NonFinite, 19},
                          AdversarialCase{Rows::Tiny, 128}, AdversarialCase{Rows::Tiny, 19}),
        ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine)));

// Norms are derived data: a loaded index and one grown by single adds must filter with
// norms matching their rows, or batches drift from query().
TEST(FlatIndex, BatchAfterLoadAndSingleAddsEqualsQuery) {
    const std::size_t dim = 32, n = 400;
    auto data = test::random_floats(n * dim, 31);
    for (float& x : data) x = 50.0f + 1e-2f * x;
    FlatIndex grown(dim, 0, false);
    for (std::size_t r = 0; r < n; ++r) grown.add(row(data, dim, r));
    const auto loaded = test::load_image(test::save_image(grown));
    const auto queries = test::random_floats(40 * dim, 32, 49.99f, 50.01f);
    for (const Index* index :
         {static_cast<const Index*>(&grown), static_cast<const Index*>(loaded.get())}) {
        const auto got = index->query_batch(queries, 40, 10);
        for (std::size_t r = 0; r < 40; ++r) {
            EXPECT_TRUE(same_neighbors(got[r], index->query(row(queries, dim, r), 10)));
        }
    }
}

// A loaded index makes its row norms (codes: Cosine's code norms) at the first call that
// reads them. Several first calls at once, one of them stopped before it starts, and an
// add before any query must all end with the answers of the index that was saved.
class FlatLoadedNorms : public ::testing::TestWithParam<std::tuple<Metric, Codec>> {};

TEST_P(FlatLoadedNorms, FirstCallsAfterLoadAnswerAsTheSavedIndex) {
    const auto [metric, codec] = GetParam();
    const std::size_t dim = 24, n = 700, nq = 37, k = 10;
    auto data = test::random_floats(n * dim, 41);
    for (float& x : data) x = 20.0f + 1e-2f * x;  // close rows: the filter's bounds matter
    const auto queries = test::random_floats(nq * dim, 42, 19.99f, 20.01f);
    FlatIndex saved(dim, 0, false, metric, codec);
    saved.train(data, n);
    saved.add_batch(data, n, nullptr);
    std::vector<std::int64_t> gone;
    for (std::int64_t r = 3; r < static_cast<std::int64_t>(n); r += 11) gone.push_back(r);
    saved.remove(gone);
    const auto want = saved.query_batch(queries, nq, k);
    const std::string image = test::save_image(saved);

    const auto loaded = test::load_image(image);
    {
        CallControl control;
        control.cancel();
        const CallScope scope(&control);
        EXPECT_THROW(loaded->query_batch(queries, nq, k), Cancelled);
    }
    test::expect_concurrent_calls_answer(*loaded, queries, nq, k, want);

    // Rows added before any query follow the loaded rows' norms.
    test::expect_add_after_load_answers(saved, image,
                                        test::random_floats(50 * dim, 43, 19.99f, 20.01f),
                                        queries, nq, k);
}

INSTANTIATE_TEST_SUITE_P(
    MetricsAndCodecs, FlatLoadedNorms,
    ::testing::Combine(::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine),
                       ::testing::Values(Codec::F32, Codec::F16, Codec::SQ8)));

}  // namespace
}  // namespace tavrin
