#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "concurrent_calls.h"
#include "flat_index.h"
#include "ivf_index.h"
#include "kmeans.h"
#include "refine_index.h"
#include "test_util.h"

namespace tavrin {
namespace {

using test::brute_knn;
using test::row;
using test::same_neighbors;
using test::throws;

const char* kUntrained = "train() has not be run yet";

std::vector<std::int64_t> ids_of(const std::vector<Neighbor>& hits) {
    std::vector<std::int64_t> out;
    for (const Neighbor& h : hits) out.push_back(h.id);
    return out;
}

::testing::AssertionResult sorted_by_distance_then_id(const std::vector<Neighbor>& hits) {
    for (std::size_t i = 1; i < hits.size(); ++i) {
        const Neighbor& a = hits[i - 1];
        const Neighbor& b = hits[i];
        if (a.distance > b.distance || (a.distance == b.distance && a.id >= b.id)) {
            return ::testing::AssertionFailure() << "entries " << i - 1 << " and " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

// The cluster that holds each slot, read back from the index image.
std::vector<std::uint64_t> cluster_of_slots(const IVFIndex& index) {
    const std::string image = test::save_image(index);
    const auto layout = test::layout_of(image);
    std::vector<std::uint64_t> out(index.slots(), ~std::uint64_t{0});
    for (std::uint64_t c : layout.filled_lists) {
        const std::string name = "list" + std::to_string(c) + ".slots";
        const auto m = test::get<std::uint64_t>(image, layout[name + ".count"]);
        for (std::uint64_t j = 0; j < m; ++j) {
            out.at(test::get<std::uint32_t>(image, layout[name] + 4 * j)) = c;
        }
    }
    return out;
}

struct Ctor {
    std::size_t dim, nlist, nprobe;
    const char* error;
};

TEST(IVFIndex, ConstructorRangesInOrder) {
    const char* kNlist = "nlist must be in [100, 65535]";
    const char* kDim = "dim must be >= 1";
    const char* kNprobe = "nprobe must be in [1, nlist]";
    const Ctor cases[] = {
        {4, 99, 1, kNlist},       {4, 65536, 1, kNlist},   {0, 50, 0, kNlist},
        {4, 0, 0, kNlist},        {0, 100, 0, kDim},       {4, 100, 0, kNprobe},
        {4, 100, 101, kNprobe},   {4, 100, 1, nullptr},    {4, 100, 100, nullptr},
        {1, 65535, 65535, nullptr},
    };
    for (const Ctor& c : cases) {
        if (c.error != nullptr) {
            EXPECT_TRUE(throws<std::invalid_argument>(
                [&] { IVFIndex(c.dim, c.nlist, c.nprobe, false); }, c.error))
                << c.dim << "/" << c.nlist << "/" << c.nprobe;
            continue;
        }
        IVFIndex index(c.dim, c.nlist, c.nprobe, true);
        EXPECT_EQ(index.dim(), c.dim);
        EXPECT_EQ(index.nlist(), c.nlist);
        EXPECT_EQ(index.nprobe(), c.nprobe);
        EXPECT_FALSE(index.trained());
        EXPECT_EQ(index.pq(), nullptr);
        EXPECT_EQ(index.pq_distance_, PQDistance::ADC);
        EXPECT_TRUE(index.custom_ids());
        EXPECT_EQ(index.size(), 0u);
    }
}

TEST(IVFIndex, NprobeChangesInAnyStateAndRefusalsKeepTheOldValue) {
    const std::size_t dim = 2;
    IVFIndex index(dim, 100, 10, false);
    const char* kNprobe = "nprobe must be in [1, nlist]";
    for (int phase = 0; phase < 3; ++phase) {
        if (phase == 1) index.train(test::random_floats(100 * dim, 40), 100, 2, 1u);
        if (phase == 2) index.add(std::vector<float>{0.1f, 0.2f});
        const std::size_t before = index.nprobe();
        EXPECT_TRUE(throws<std::invalid_argument>([&] { index.set_nprobe(0); }, kNprobe));
        EXPECT_TRUE(throws<std::invalid_argument>([&] { index.set_nprobe(101); }, kNprobe));
        EXPECT_EQ(index.nprobe(), before);
        index.set_nprobe(phase == 1 ? 100 : 1 + phase);
        EXPECT_EQ(index.nprobe(), phase == 1 ? 100u : 1u + phase);
    }
}

TEST(IVFIndex, OperationsFollowTheTrainingStateMachine) {
    const std::size_t dim = 4;
    const auto data = test::random_floats(100 * dim, 41);
    const std::vector<float> v = {0.1f, 0.2f, 0.3f, 0.4f};
    IVFIndex index(dim, 100, 5, false);

    // Untrained and empty.
    EXPECT_TRUE(throws<std::logic_error>([&] { index.add(v); }, kUntrained));
    EXPECT_TRUE(throws<std::logic_error>([&] { index.add_batch(v, 1, nullptr); }, kUntrained));
    EXPECT_TRUE(throws<std::logic_error>([&] { index.add_batch(v, 0, nullptr); }, kUntrained));
    EXPECT_TRUE(throws<std::logic_error>([&] { index.query(v, 3); }, kUntrained));
    EXPECT_TRUE(throws<std::logic_error>([&] { index.query_batch(v, 1, 3); }, kUntrained));
    const std::int64_t zero = 0;
    EXPECT_EQ(index.remove({&zero, 1}), 0u);

    index.enable_pq(2, 4);
    index.enable_pq(4, 8);  // replaces the first codebook
    ASSERT_NE(index.pq(), nullptr);
    EXPECT_EQ(index.pq()->num_subspaces(), 4u);
    EXPECT_TRUE(throws<std::invalid_argument>([&] { index.enable_pq(3, 8); },
                                              "dim must be divisible by num_subspaces"));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { index.enable_pq(2, 0); },
                                              "centroids_per_subspace must be in [1, 256]"));
    EXPECT_EQ(index.pq()->num_subspaces(), 4u);  // a refused codebook keeps the old one
    EXPECT_EQ(index.pq()->centroids_per_subspace(), 8u);

    EXPECT_TRUE(throws<std::invalid_argument>([&] { index.train(data, 99, 3, 1u); },
                                              "training set must have at least nlist vectors"));
    EXPECT_FALSE(index.trained());
    index.train(data, 100, 3, 1u);
    EXPECT_TRUE(index.trained());

    // Trained and empty.
    const char* kEnable = "enable_pq must be called before train()/add()";
    EXPECT_TRUE(throws<std::logic_error>([&] { index.enable_pq(2, 4); }, kEnable));
    EXPECT_TRUE(throws<std::logic_error>([&] { index.train(data, 100, 3, 1u); },
                                         "train() has already been called"));
    EXPECT_TRUE(index.query(v, 3).empty());
    index.add_batch(v, 0, nullptr);
    EXPECT_EQ(index.slots(), 0u);
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { index.add_batch(v, 0, &zero); },
        "ids are not accepted: this index was created without custom ids"));

    // Trained and holding vectors, even after every vector is gone.
    index.add(v);
    const char* kAfterAdd = "train() cannot be called after add()";
    EXPECT_TRUE(throws<std::logic_error>([&] { index.train(data, 100, 3, 1u); }, kAfterAdd));
    EXPECT_EQ(index.remove({&zero, 1}), 1u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.slots(), 1u);
    EXPECT_TRUE(index.query(v, 3).empty());
    EXPECT_TRUE(throws<std::logic_error>([&] { index.train(data, 100, 3, 1u); }, kAfterAdd));
    EXPECT_TRUE(throws<std::logic_error>([&] { index.enable_pq(2, 4); }, kEnable));
}

// A codebook that cannot be trained leaves the whole index untrained; training can
// then be retried.
TEST(IVFIndex, CodebookTrainingFailureLeavesTheIndexUntrained) {
    const std::size_t dim = 4;
    const auto data = test::random_floats(300 * dim, 42);
    IVFIndex index(dim, 100, 5, false);
    index.enable_pq(2, 256);
    const std::string before = test::save_image(index);
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { index.train(data, 150, 2, 1u); },
        "training set must have at least centroids_per_subspace_ vectors"));
    EXPECT_FALSE(index.trained());
    // Not even the coarse centroids stay: the file is the one before, and it loads.
    EXPECT_EQ(test::save_image(index), before);
    EXPECT_NO_THROW(test::load_image(before));
    EXPECT_TRUE(throws<std::logic_error>([&] { index.add(row(data, dim, 0)); }, kUntrained));
    index.train(data, 300, 2, 1u);
    EXPECT_TRUE(index.trained());
    index.add(row(data, dim, 0));
    EXPECT_EQ(index.size(), 1u);
}

// Coarse centroids are k-means with the caller's seed; the codebook is trained on the
// residuals against them with the seed plus one, wrapping at 2^32.
TEST(IVFIndex, SeededTrainingIsReproducibleAndSeedsTheCodebookWithSeedPlusOne) {
    const std::size_t n = 300, dim = 4, nlist = 100, iters = 4, m = 2, ksub = 16;
    const auto data = test::random_floats(n * dim, 43);
    for (std::uint32_t seed : {7u, 4294967295u}) {
        IVFIndex a(dim, nlist, 10, false), b(dim, nlist, 10, false);
        a.enable_pq(m, ksub);
        b.enable_pq(m, ksub);
        a.train(data, n, iters, seed);
        b.train(data, n, iters, seed);
        EXPECT_EQ(test::save_image(a), test::save_image(b));

        const auto km = detail::kmeans(data.data(), n, dim, dim, nlist, iters, seed);
        EXPECT_EQ(test::ivf_centroids(a), km.centroids);
        std::vector<float> residuals(n * dim);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t t = 0; t < dim; ++t) {
                residuals[i * dim + t] = data[i * dim + t] - km.centroids[km.labels[i] * dim + t];
            }
        }
        PQCodebook pq(dim, m, ksub);
        pq.train(residuals, n, iters, static_cast<std::uint32_t>(seed + 1u));
        EXPECT_EQ(test::codebook_bytes(*a.pq()), test::codebook_bytes(pq)) << "seed " << seed;
    }
}

class RawIndex : public ::testing::TestWithParam<bool> {};

// Scanning every list of raw vectors is an exact search: the same answer as brute force,
// distances bit for bit, ids included on tie-free data.
TEST_P(RawIndex, FullProbeIsExactOverLiveVectors) {
    const bool custom = GetParam();
    const std::size_t n = 600, dim = 8, nlist = 100;
    const auto data = test::random_floats(n * dim, 44);
    const auto queries = test::random_floats(15 * dim, 45);
    IVFIndex index(dim, nlist, nlist, custom);
    index.train(data, n, 5, 3u);
    std::vector<std::int64_t> ids;
    for (std::size_t r = 0; r < n; ++r) ids.push_back(custom ? 3 * (n - r) + 1000 : r);
    index.add_batch(data, n, custom ? ids.data() : nullptr);
    std::vector<bool> deleted(n, false);
    std::vector<std::int64_t> gone;
    for (std::size_t r = 1; r < n; r += 4) {
        deleted[r] = true;
        gone.push_back(ids[r]);
    }
    gone.push_back(ids[1]);  // listed twice, counted once
    EXPECT_EQ(index.remove(gone), gone.size() - 1);
    EXPECT_EQ(index.size(), n - (gone.size() - 1));
    EXPECT_EQ(index.slots(), n);

    for (std::size_t q = 0; q < 15; ++q) {
        for (std::size_t k : {1u, 10u, 1000u}) {
            const auto got = index.query(row(queries, dim, q), k);
            EXPECT_TRUE(same_neighbors(got, brute_knn(data, dim, row(queries, dim, q), k, deleted,
                                                      ids)))
                << "q=" << q << " k=" << k;
        }
    }
    // The scoring mode only concerns codes.
    const auto adc = index.query_batch(queries, 15, 10);
    index.pq_distance_ = PQDistance::SDC;
    const auto sdc = index.query_batch(queries, 15, 10);
    for (std::size_t q = 0; q < 15; ++q) EXPECT_TRUE(same_neighbors(sdc[q], adc[q]));
    EXPECT_TRUE(index.query(row(queries, dim, 0), 0).empty());
}

INSTANTIATE_TEST_SUITE_P(IdModes, RawIndex, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Custom" : "Sequential"; });

TEST(IVFIndex, SingleAddsAndOneBatchGiveTheSameSlotsAndLists) {
    const std::size_t n = 500, dim = 6, nlist = 100;
    const auto data = test::random_floats(n * dim, 46);
    IVFIndex single(dim, nlist, nlist, false), batch(dim, nlist, nlist, false);
    single.train(data, n, 5, 8u);
    batch.train(data, n, 5, 8u);
    for (std::size_t r = 0; r < n; ++r) single.add(row(data, dim, r));
    batch.add_batch(data, n, nullptr);
    ASSERT_EQ(single.slots(), batch.slots());

    const auto centroids = test::ivf_centroids(single);
    const auto a = cluster_of_slots(single);
    const auto b = cluster_of_slots(batch);
    std::size_t differ = 0;
    for (std::size_t s = 0; s < n; ++s) {
        EXPECT_EQ(a[s], detail::nearest_centroid(&data[s * dim], centroids.data(), nlist, dim));
        if (a[s] == b[s]) continue;
        // Only a near-tie may send a vector elsewhere.
        ++differ;
        const float da = l2_distance_avx2(&data[s * dim], &centroids[a[s] * dim], dim);
        const float db = l2_distance_avx2(&data[s * dim], &centroids[b[s] * dim], dim);
        EXPECT_NEAR(da, db, 1e-5f * std::max(da, db)) << "slot " << s;
    }
    EXPECT_LE(differ, 2u);
    for (std::size_t q = 0; q < 10; ++q) {
        EXPECT_TRUE(same_neighbors(single.query(row(data, dim, q * 7), 5),
                                   batch.query(row(data, dim, q * 7), 5)));
    }
}

TEST(IVFIndex, CustomIdsNeedBatchesAndCanBeReused) {
    const std::size_t dim = 3;
    const auto data = test::random_floats(110 * dim, 47);
    IVFIndex index(dim, 100, 100, true);
    index.train(data, 100, 3, 2u);
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { index.add(row(data, dim, 100)); },
        "ids are required: this index was created with custom ids"));
    EXPECT_EQ(index.slots(), 0u);
    const std::int64_t none = 1;
    index.add_batch(row(data, dim, 0), 0, &none);
    EXPECT_EQ(index.slots(), 0u);

    const std::vector<std::int64_t> ids = {500, 20, 77};
    index.add_batch({&data[100 * dim], 3 * dim}, 3, ids.data());
    for (std::size_t r = 0; r < 3; ++r) {
        const auto hit = index.query(row(data, dim, 100 + r), 1);
        ASSERT_EQ(hit.size(), 1u);
        EXPECT_EQ(hit[0].id, ids[r]);
        EXPECT_EQ(hit[0].distance, 0.0f);
    }
    const std::int64_t twenty[] = {20, 20, 21};
    EXPECT_EQ(index.remove(twenty), 1u);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_TRUE(throws<std::invalid_argument>([&] { index.add_batch(row(data, dim, 0), 1, &ids[0]); },
                                              "id 500 is already in the index"));
    index.add_batch(row(data, dim, 105), 1, &twenty[0]);
    EXPECT_EQ(index.slots(), 4u);
    const auto hit = index.query(row(data, dim, 105), 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, 20);
    EXPECT_EQ(hit[0].distance, 0.0f);
}

// An index whose 100 centroids are known points: zero k-means iterations keep the
// sample, and a sample of all 100 training rows is all of them. Point 0 is the origin,
// point 1 is (0, 500), the rest lie far away.
class PlacedCentroids : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 2;

    std::unique_ptr<IVFIndex> make(bool custom, std::size_t nprobe) {
        std::vector<float> points = {0, 0, 0, 500};
        for (int c = 2; c < 100; ++c) {
            points.push_back(1000.0f + 10.0f * c);
            points.push_back(1000.0f + 10.0f * c);
        }
        auto index = std::make_unique<IVFIndex>(kDim, 100, nprobe, custom);
        index->train(points, 100, 0, 1u);
        return index;
    }

    const std::vector<float> origin_{0, 0};
};

TEST_F(PlacedCentroids, EqualDistancesComeOutInIdOrder) {
    auto index = make(true, 100);
    const std::vector<float> same = {1, 1, 1, 1, 1, 1};
    const std::vector<std::int64_t> ids = {50, 10, 30};
    index->add_batch(same, 3, ids.data());
    EXPECT_EQ(ids_of(index->query(origin_, 3)), (std::vector<std::int64_t>{10, 30, 50}));
    EXPECT_EQ(ids_of(index->query(origin_, 2)), (std::vector<std::int64_t>{10, 30}));
    EXPECT_EQ(ids_of(index->query(origin_, 1)), (std::vector<std::int64_t>{10}));
}

// With k = 1 the buffer is cut back to one pair after two admissions; the cut sets the
// threshold, and a later entry at exactly that distance is not admitted even though its
// id is smaller.
TEST_F(PlacedCentroids, EntryAtThePruningThresholdIsNotAdmitted) {
    auto index = make(true, 1);
    const std::vector<float> rows = {1, 0, 1, 1, 0, 1};  // distances 1, 2, 1 in one list
    const std::vector<std::int64_t> ids = {5, 7, 3};
    index->add_batch(rows, 3, ids.data());
    EXPECT_EQ(ids_of(index->query(origin_, 1)), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(ids_of(index->query(origin_, 2)), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(ids_of(index->query(origin_, 3)), (std::vector<std::int64_t>{3, 5, 7}));
}

TEST_F(PlacedCentroids, OnlyTheProbedListsAreSearched) {
    auto index = make(false, 1);
    const std::vector<float> rows = {0.5f, 0, 0, 0.5f, 0.5f, 0.5f, 0, 499, 0, 501};
    index->add_batch(rows, 5, nullptr);
    EXPECT_EQ(ids_of(index->query(origin_, 10)), (std::vector<std::int64_t>{0, 1, 2}));
    const std::vector<float> up = {0, 500};
    EXPECT_EQ(ids_of(index->query(up, 10)), (std::vector<std::int64_t>{3, 4}));
    index->set_nprobe(2);
    EXPECT_EQ(index->query(origin_, 10).size(), 5u);
    const std::int64_t gone[] = {0, 1, 2};
    index->remove(gone);
    index->set_nprobe(1);
    EXPECT_TRUE(index->query(origin_, 10).empty());
}

TEST_F(PlacedCentroids, InfiniteAndNaNDistancesAreNeverReturned) {
    auto index = make(false, 100);
    const std::vector<float> rows = {1, 0, 1e30f, 0, 0, 2};
    index->add_batch(rows, 3, nullptr);
    EXPECT_EQ(ids_of(index->query(origin_, 10)), (std::vector<std::int64_t>{0, 2}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(index->query(std::vector<float>{nan, 0}, 10).empty());
}

// A trained PQ index whose vectors were added one by one, so that each sits in the list
// of its nearest centroid.
class PQIndex : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 8, kNlist = 100, kM = 4, kKsub = 16, kN = 300;

    void SetUp() override {
        train_ = test::random_floats(400 * kDim, 48);
        data_ = test::random_floats(kN * kDim, 49);
        index_.enable_pq(kM, kKsub);
        index_.train(train_, 400, 5, 11u);
        for (std::size_t r = 0; r < kN; ++r) index_.add(row(data_, kDim, r));
        centroids_ = test::ivf_centroids(index_);
    }

    std::vector<float> residual(std::span<const float> x, std::size_t c) const {
        std::vector<float> r(kDim);
        for (std::size_t t = 0; t < kDim; ++t) r[t] = x[t] - centroids_[c * kDim + t];
        return r;
    }

    IVFIndex index_{kDim, kNlist, kNlist, false};
    std::vector<float> train_, data_, centroids_;
};

// ADC scores a stored code against the query's residual to the list's centroid; SDC
// compares that residual's own code with the stored one.
TEST_F(PQIndex, DistancesAreTheCodebookScoresOfResiduals) {
    const PQCodebook& pq = *index_.pq();
    const auto queries = test::random_floats(8 * kDim, 50);
    std::vector<float> table(kM * kKsub);
    bool modes_differ = false;
    for (std::size_t q = 0; q < 8; ++q) {
        const auto query = row(queries, kDim, q);
        index_.pq_distance_ = PQDistance::ADC;
        const auto adc = index_.query(query, kN);
        index_.pq_distance_ = PQDistance::SDC;
        const auto sdc = index_.query(query, kN);
        ASSERT_EQ(adc.size(), kN);
        ASSERT_EQ(sdc.size(), kN);
        EXPECT_TRUE(sorted_by_distance_then_id(adc));
        EXPECT_TRUE(sorted_by_distance_then_id(sdc));
        for (std::size_t i = 0; i < kN; ++i) {
            const std::pair<Neighbor, PQDistance> both[] = {{adc[i], PQDistance::ADC},
                                                            {sdc[i], PQDistance::SDC}};
            for (const auto& [hit, mode] : both) {
                const auto x = row(data_, kDim, hit.id);
                const std::size_t c =
                    detail::nearest_centroid(x.data(), centroids_.data(), kNlist, kDim);
                const auto code = pq.encode(residual(x, c));
                const auto r = residual(query, c);
                float want;
                if (mode == PQDistance::ADC) {
                    pq.compute_adc_table(r, table);
                    want = pq.distance_adc(table, code);
                } else {
                    want = pq.distance_sdc(pq.encode(r), code);
                }
                ASSERT_EQ(hit.distance, want) << "query " << q << " id " << hit.id;
            }
            modes_differ |= adc[i].distance != sdc[i].distance;
        }
    }
    EXPECT_TRUE(modes_differ);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> bad(kDim, 0.0f);
    bad[3] = nan;
    index_.pq_distance_ = PQDistance::ADC;
    EXPECT_TRUE(index_.query(bad, 5).empty());
}

// With a small k, pruning by the threshold must not cost a result: the distances
// returned are the k smallest of all stored codes' scores, and each is the score of the
// id it comes with. Lists of some thirty codes, so the threshold prunes most of them.
TEST_F(PQIndex, SmallKReturnsTheSmallestScores) {
    const std::size_t n = kN + 3000;
    std::vector<float> all = data_;
    const auto extra = test::random_floats(3000 * kDim, 52);
    all.insert(all.end(), extra.begin(), extra.end());
    for (std::size_t r = kN; r < n; ++r) index_.add(row(all, kDim, r));
    const PQCodebook& pq = *index_.pq();
    const auto queries = test::random_floats(12 * kDim, 51);
    std::vector<float> table(kM * kKsub);
    index_.pq_distance_ = PQDistance::ADC;
    for (std::size_t q = 0; q < 12; ++q) {
        const auto query = row(queries, kDim, q);
        std::vector<float> want(n);
        for (std::size_t id = 0; id < n; ++id) {
            const auto x = row(all, kDim, id);
            const std::size_t c = detail::nearest_centroid(x.data(), centroids_.data(), kNlist, kDim);
            pq.compute_adc_table(residual(query, c), table);
            want[id] = pq.distance_adc(table, pq.encode(residual(x, c)));
        }
        std::vector<float> sorted = want;
        std::sort(sorted.begin(), sorted.end());
        for (const std::size_t k : {1, 3, 10}) {
            const auto hits = index_.query(query, k);
            ASSERT_EQ(hits.size(), k);
            for (std::size_t i = 0; i < k; ++i) {
                EXPECT_EQ(hits[i].distance, sorted[i]) << q << " " << k << " " << i;
                EXPECT_EQ(hits[i].distance, want[hits[i].id]) << q << " " << k << " " << i;
            }
        }
    }
}

TEST_F(PQIndex, DeletedEntriesNeverComeBack) {
    std::vector<std::int64_t> gone;
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(kN); id += 3) gone.push_back(id);
    ASSERT_EQ(index_.remove(gone), gone.size());
    for (PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
        index_.pq_distance_ = mode;
        for (std::size_t q = 0; q < kN; q += 30) {
            const auto hits = index_.query(row(data_, kDim, q), kN);
            EXPECT_EQ(hits.size(), kN - gone.size());
            for (const Neighbor& h : hits) ASSERT_NE(h.id % 3, 0) << h.id;
        }
    }
}

TEST_F(PQIndex, ThreadsChangeNeitherBatchAddsNorBatchQueries) {
    std::string image;
    std::vector<std::vector<Neighbor>> reference;
    for (std::uint64_t threads : {1u, 4u}) {
        test::ThreadCount tc(threads);
        IVFIndex index(kDim, kNlist, 20, false);
        index.enable_pq(kM, kKsub);
        index.train(train_, 400, 5, 11u);
        index.add_batch(data_, kN, nullptr);
        const auto batch = index.query_batch(data_, 40, 7);
        ASSERT_EQ(batch.size(), 40u);
        for (std::size_t r = 0; r < 40; ++r) {
            EXPECT_TRUE(same_neighbors(batch[r], index.query(row(data_, kDim, r), 7)));
        }
        if (threads == 1) {
            image = test::save_image(index);
            reference = batch;
        } else {
            EXPECT_EQ(test::save_image(index), image);
            for (std::size_t r = 0; r < 40; ++r) EXPECT_TRUE(same_neighbors(batch[r], reference[r]));
        }
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Batches pair their rows for the coarse step; every row must still get exactly the
// single query's answer, in all three scorings, for odd batch sizes and for a centroid
// count that leaves a tail after the groups of four.
TEST(IVFIndex, BatchRowsEqualSingleQueriesInEveryScoring) {
    constexpr std::size_t kDim = 8, kNlist = 101, kN = 500;
    const auto train = test::random_floats(400 * kDim, 60);
    const auto data = test::random_floats(kN * kDim, 61);
    const auto queries = test::random_floats(9 * kDim, 62);
    for (bool pq : {false, true}) {
        IVFIndex index(kDim, kNlist, 7, false);
        if (pq) index.enable_pq(4, 16);
        index.train(train, 400, 4, 5u);
        index.add_batch(data, kN, nullptr);
        index.remove(std::vector<std::int64_t>{1, 5, 9});
        for (PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
            index.pq_distance_ = mode;
            // One thread tiles nine rows; three leave no worker a tile and go row by row.
            for (std::uint64_t threads : {1u, 3u}) {
                test::ThreadCount tc(threads);
                for (std::size_t n : {1u, 2u, 3u, 9u}) {
                    const auto batch = test::batch_both_ways(index, queries, n, 6);
                    ASSERT_EQ(batch.size(), n);
                    for (std::size_t r = 0; r < n; ++r) {
                        EXPECT_TRUE(
                            same_neighbors(batch[r], index.query(row(queries, kDim, r), 6)))
                            << "pq " << pq << " mode " << static_cast<int>(mode) << " n " << n
                            << " threads " << threads << " row " << r;
                    }
                }
            }
        }
        EXPECT_TRUE(index.query_batch(queries, 3, 0)[2].empty());
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The coarse step of L2 batches filters centroids with inner products and a proven error
// bound. Centroids are written into the file image to break a bound that is too tight or
// a centroid that slips past the exact kernel: a large common offset (the products cancel
// catastrophically), many exactly equal centroids (ties go to the lower number), norms
// near and beyond the filter's limit, and non-finite centroids and queries. With k as
// large as the index every probed list shows in full, so a row whose lists differ from
// query()'s differs in its answer; nprobe = nlist probes everything. Inner product and
// cosine run the same sets through their own bounds.
enum class Centroids { Random, OffsetNearDuplicates, Ties, LargeNorms, NonFinite };

struct CoarseCase {
    Centroids kind;
    std::size_t dim;
    Metric metric = Metric::L2;
};

class IVFBatchCoarse : public ::testing::TestWithParam<CoarseCase> {};

void shape_points(Centroids kind, std::size_t dim, std::vector<float>& v) {
    const std::size_t n = v.size() / dim;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    switch (kind) {
        case Centroids::Random:
            break;
        case Centroids::OffsetNearDuplicates:
            for (float& x : v) x = 300.0f + 1e-3f * x;
            break;
        case Centroids::Ties:
            // Five distinct points, one of them zero, each repeated many times.
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t proto = (r * 7) % 5;
                for (std::size_t t = 0; t < dim; ++t) {
                    v[r * dim + t] = proto == 0 ? 0.0f : v[proto * dim + t];
                }
            }
            break;
        case Centroids::LargeNorms:
            for (std::size_t r = 0; r < n; ++r) {
                const float scale = r % 5 == 0 ? 1e16f : (r % 5 == 1 ? 1.0f : 1e13f);
                for (std::size_t t = 0; t < dim; ++t) v[r * dim + t] *= scale;
            }
            break;
        case Centroids::NonFinite:
            for (std::size_t r = 0; r < n; r += 9) v[r * dim + r % dim] = nan;
            for (std::size_t r = 4; r < n; r += 13) v[r * dim + (r + 1) % dim] = r % 2 ? inf : -inf;
            for (std::size_t r = 6; r < n; r += 17) v[r * dim] = 1e30f;
            break;
    }
}

TEST_P(IVFBatchCoarse, BatchProbesTheListsQueryProbes) {
    const auto [kind, dim, metric] = GetParam();
    // Not a multiple of the filter's row groups or blocks, so every tail is taken.
    constexpr std::size_t kNlist = 130, kN = 700, kQueries = 133;
    IVFIndex trained(dim, kNlist, 1, false, metric);
    trained.train(test::random_floats(kNlist * dim, 70), kNlist, 1, 1u);
    std::string image = test::save_image(trained);
    auto centroids = test::random_floats(kNlist * dim, 71);
    shape_points(kind, dim, centroids);
    std::memcpy(image.data() + test::layout_of(image)["centroids"], centroids.data(),
                centroids.size() * sizeof(float));
    auto loaded = test::load_image(image);
    auto& index = dynamic_cast<IVFIndex&>(*loaded);
    auto data = test::random_floats(kN * dim, 72);
    shape_points(kind, dim, data);
    index.add_batch(data, kN, nullptr);
    index.remove(std::vector<std::int64_t>{3, 4, 50});
    auto queries = test::random_floats(kQueries * dim, 73);
    shape_points(kind, dim, queries);
    // A few queries sit exactly on centroids.
    for (std::size_t q : {0u, 5u, 70u}) {
        const std::size_t c = (q * 11) % kNlist;
        std::copy(&centroids[c * dim], &centroids[(c + 1) * dim], &queries[q * dim]);
    }
    for (std::size_t nprobe : {std::size_t{1}, std::size_t{7}, kNlist}) {
        index.set_nprobe(nprobe);
        for (std::uint64_t threads : {1u, 2u, 3u}) {
            test::ThreadCount tc(threads);
            for (std::size_t batch : {std::size_t{1}, std::size_t{7}, kQueries}) {
                for (std::size_t k : {std::size_t{5}, kN}) {
                    const auto got = test::batch_both_ways(index, queries, batch, k);
                    for (std::size_t r = 0; r < batch; ++r) {
                        ASSERT_TRUE(same_neighbors(got[r], index.query(row(queries, dim, r), k)))
                            << "nprobe " << nprobe << " threads " << threads << " batch "
                            << batch << " k " << k << " row " << r;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adversarial, IVFBatchCoarse,
    ::testing::Values(CoarseCase{Centroids::Random, 64}, CoarseCase{Centroids::Random, 19},
                      CoarseCase{Centroids::OffsetNearDuplicates, 64},
                      CoarseCase{Centroids::OffsetNearDuplicates, 5},
                      CoarseCase{Centroids::Ties, 64}, CoarseCase{Centroids::Ties, 19},
                      CoarseCase{Centroids::LargeNorms, 64}, CoarseCase{Centroids::LargeNorms, 19},
                      CoarseCase{Centroids::NonFinite, 64}, CoarseCase{Centroids::NonFinite, 19},
                      CoarseCase{Centroids::Random, 19, Metric::InnerProduct},
                      CoarseCase{Centroids::Ties, 64, Metric::InnerProduct},
                      CoarseCase{Centroids::NonFinite, 19, Metric::InnerProduct},
                      CoarseCase{Centroids::OffsetNearDuplicates, 64, Metric::InnerProduct},
                      CoarseCase{Centroids::LargeNorms, 19, Metric::InnerProduct},
                      CoarseCase{Centroids::LargeNorms, 19, Metric::Cosine},
                      CoarseCase{Centroids::OffsetNearDuplicates, 5, Metric::Cosine},
                      CoarseCase{Centroids::Ties, 19, Metric::Cosine},
                      CoarseCase{Centroids::NonFinite, 64, Metric::Cosine}));

// Cosine lists keep each row's norm; a loaded index makes them at its first call that
// reads or adds rows. Several first calls at once, and an add before any query, must end
// with the answers of the index that was saved.
TEST(IVFIndex, LoadedCosineListsAnswerAsTheSavedIndex) {
    const std::size_t dim = 8, n = 600, nq = 30, k = 10;
    const auto data = test::random_floats(n * dim, 61);
    const auto queries = test::random_floats(nq * dim, 62);
    IVFIndex saved(dim, 100, 12, false, Metric::Cosine);
    saved.train(data, n, 4, 3u);
    saved.add_batch(data, n, nullptr);
    const std::string image = test::save_image(saved);
    const auto want = saved.query_batch(queries, nq, k);

    const auto loaded = test::load_image(image);
    test::expect_concurrent_calls_answer(*loaded, queries, nq, k, want);

    test::expect_add_after_load_answers(saved, image, test::random_floats(40 * dim, 63),
                                        queries, nq, k);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Direct codes are PQ codes of the rows themselves (Cosine: of the normalised rows),
// scored from one table of the query for every list. Each hit's distance must be that
// table's sum over its stored code (L2: squared distances, SDC: the query's own code;
// inner product -dot, Cosine 1 - dot), with or without the 4-bit filter, for 16 and
// 256 centroids, and any k must get the first k of the (distance, id) order: the last
// rows repeat earlier ones, so equal distances meet at the cut. Batches, filters and
// files must keep query()'s answers.
struct DirectCase {
    Metric metric;
    std::size_t ksub;
};

std::string direct_case_name(const ::testing::TestParamInfo<DirectCase>& info) {
    static const char* const names[] = {"L2", "InnerProduct", "Cosine"};
    return std::string(names[static_cast<int>(info.param.metric)]) + "_" +
           std::to_string(info.param.ksub);
}

class IVFDirectCodes : public ::testing::TestWithParam<DirectCase> {
protected:
    static constexpr std::size_t kDim = 8, kNlist = 100, kM = 4, kN = 600;

    void SetUp() override {
        train_ = test::random_floats(400 * kDim, 70);
        data_ = test::random_floats(kN * kDim, 71);
        index_ = std::make_unique<IVFIndex>(kDim, kNlist, 7, false, GetParam().metric);
        index_->enable_pq(kM, GetParam().ksub, false);
        index_->train(train_, 400, 4, 3u);
        // Both add paths encode; the one-row adds repeat rows 0..49 of the batch.
        std::copy_n(data_.begin(), 50 * kDim, data_.begin() + (kN - 50) * kDim);
        index_->add_batch(std::span<const float>(data_).first((kN - 50) * kDim), kN - 50,
                          nullptr);
        for (std::size_t r = kN - 50; r < kN; ++r) index_->add(row(data_, kDim, r));
        index_->remove(gone_);
    }

    bool live(std::int64_t id) const {
        return std::find(gone_.begin(), gone_.end(), id) == gone_.end();
    }

    // The score of row id against q by the codebook alone.
    float want(std::span<const float> query, std::size_t id, bool sdc) const {
        const PQCodebook& pq = *index_->pq();
        std::vector<float> x(row(data_, kDim, id).begin(), row(data_, kDim, id).end());
        std::vector<float> q(query.begin(), query.end());
        const Metric metric = GetParam().metric;
        if (metric == Metric::Cosine) {
            normalize(std::vector<float>(x).data(), kDim, x.data());
            normalize(std::vector<float>(q).data(), kDim, q.data());
        }
        const auto code = pq.encode(x);
        std::vector<float> table(kM * GetParam().ksub);
        if (metric == Metric::L2) {
            if (sdc) return pq.distance_sdc(pq.encode(q), code);
            pq.compute_adc_table(q, table);
            return pq.distance_adc(table, code);
        }
        pq.compute_ip_table(q, table);
        const float dot = pq.distance_adc(table, code);
        return metric == Metric::Cosine ? 1.0f - dot : -dot;
    }

    std::vector<std::int64_t> gone_{2, 5, 11, static_cast<std::int64_t>(kN) - 1};
    std::vector<float> train_, data_;
    std::unique_ptr<IVFIndex> index_;
};

TEST_P(IVFDirectCodes, DistancesAreTheQueryTableSumsOfTheStoredCodes) {
    const auto queries = test::random_floats(6 * kDim, 72);
    const std::size_t live_count = kN - gone_.size();
    index_->set_nprobe(kNlist);
    for (const bool fast : {true, false}) {
        index_->fast_scan_ = fast;
        for (const PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
            index_->pq_distance_ = mode;
            const bool sdc = mode == PQDistance::SDC && GetParam().metric == Metric::L2;
            for (std::size_t q = 0; q < 6; ++q) {
                const auto query = row(queries, kDim, q);
                const auto all = index_->query(query, kN);
                ASSERT_EQ(all.size(), live_count);
                EXPECT_TRUE(sorted_by_distance_then_id(all));
                std::vector<float> scores;
                for (const Neighbor& hit : all) {
                    ASSERT_TRUE(live(hit.id)) << hit.id;
                    ASSERT_EQ(hit.distance, want(query, hit.id, sdc))
                        << "fast " << fast << " sdc " << sdc << " query " << q << " id " << hit.id;
                    scores.push_back(hit.distance);
                }
                // A small k gets the first k pairs: the gate prunes no winner, ties included.
                for (const std::size_t k : {1u, 2u, 10u, 75u}) {
                    const auto few = index_->query(query, k);
                    EXPECT_TRUE(same_neighbors(
                        few, std::vector<Neighbor>(all.begin(), all.begin() + k)))
                        << "fast " << fast << " sdc " << sdc << " query " << q << " k " << k;
                }
                // The repeated rows do give equal distances.
                std::size_t ties = 0;
                for (std::size_t i = 1; i < all.size(); ++i) ties += scores[i] == scores[i - 1];
                EXPECT_GE(ties, 40u);
            }
        }
    }
}

TEST_P(IVFDirectCodes, BatchesAndFiltersAnswerAsQuery) {
    const auto queries = test::random_floats(9 * kDim, 73);
    for (std::uint64_t threads : {1u, 3u}) {
        test::ThreadCount tc(threads);
        for (std::size_t n : {1u, 2u, 3u, 9u}) {
            const auto batch = test::batch_both_ways(*index_, queries, n, 6);
            for (std::size_t r = 0; r < n; ++r) {
                EXPECT_TRUE(same_neighbors(batch[r], index_->query(row(queries, kDim, r), 6)))
                    << "threads " << threads << " n " << n << " row " << r;
            }
        }
    }
    // Many rows sharing many lists.
    index_->set_nprobe(60);
    const auto many = test::random_floats(40 * kDim, 77);
    for (std::uint64_t threads : {1u, 2u}) {
        test::ThreadCount tc(threads);
        const auto batch = test::batch_both_ways(*index_, many, 40, 12);
        for (std::size_t r = 0; r < 40; ++r) {
            EXPECT_TRUE(same_neighbors(batch[r], index_->query(row(many, kDim, r), 12)))
                << "threads " << threads << " row " << r;
        }
    }
    // Every probed list, so that the filtered answer is the best allowed codes of all.
    index_->set_nprobe(kNlist);
    std::vector<std::int64_t> allowed;
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(kN); id += 7) allowed.push_back(id);
    for (std::size_t q = 0; q < 9; ++q) {
        const auto query = row(queries, kDim, q);
        const auto hits = index_->query_filtered(query, 5, allowed);
        std::vector<Neighbor> best;
        for (const Neighbor& hit : index_->query(query, kN)) {
            if (hit.id % 7 == 0 && best.size() < 5) best.push_back(hit);
        }
        EXPECT_TRUE(same_neighbors(hits, best)) << "query " << q;
    }
}

// Direct codes take format version 6, always aligned; the bytes re-save unchanged and
// a wrapper around such a base carries the version too.
TEST_P(IVFDirectCodes, FilesRoundTripAsVersionSix) {
    const auto queries = test::random_floats(4 * kDim, 74);
    const std::string image = test::save_image(*index_);
    std::uint32_t version;
    std::memcpy(&version, image.data() + 4, 4);
    EXPECT_EQ(version, 6u);
    EXPECT_EQ(test::save_aligned_image(*index_), image);
    const auto loaded = test::load_image(image);
    const auto* ivf = dynamic_cast<const IVFIndex*>(loaded.get());
    ASSERT_NE(ivf, nullptr);
    EXPECT_FALSE(ivf->residual_codes());
    EXPECT_EQ(test::save_image(*loaded), image);
    for (std::size_t q = 0; q < 4; ++q) {
        EXPECT_TRUE(same_neighbors(loaded->query(row(queries, kDim, q), 8),
                                   index_->query(row(queries, kDim, q), 8)));
    }

    IVFIndex base(kDim, kNlist, 7, false, GetParam().metric);
    base.enable_pq(kM, GetParam().ksub, false);
    base.train(train_, 400, 4, 3u);
    RefineIndex refine(base, 3, false);
    refine.add_batch(data_, kN, nullptr);
    const std::string wrapped = test::save_image(refine);
    std::memcpy(&version, wrapped.data() + 4, 4);
    EXPECT_EQ(version, 6u);
    const auto again = test::load_image(wrapped);
    EXPECT_EQ(test::save_image(*again), wrapped);
    EXPECT_TRUE(same_neighbors(again->query(row(queries, kDim, 0), 8),
                               refine.query(row(queries, kDim, 0), 8)));
}

INSTANTIATE_TEST_SUITE_P(MetricsAndCodeSizes, IVFDirectCodes,
                         ::testing::Values(DirectCase{Metric::L2, 16}, DirectCase{Metric::L2, 256},
                                           DirectCase{Metric::InnerProduct, 16},
                                           DirectCase{Metric::InnerProduct, 256},
                                           DirectCase{Metric::Cosine, 16},
                                           DirectCase{Metric::Cosine, 256}),
                         direct_case_name);

// Equal distances at the k-th place go to the smaller ids whatever list they sit in:
// rows A (ids 0..49) and B (50..99) share one code but sit in two lists, and the query
// is nearer B's list, which is scanned first. A gate that lagged the heap would keep
// the first ids it met, B's.
TEST(IVFDirectCodesTies, EqualDistancesGoToTheSmallerIdsWhateverTheListOrder) {
    constexpr std::size_t kDim = 8, kNlist = 100;
    const auto train = test::random_floats(400 * kDim, 76);
    IVFIndex index(kDim, kNlist, 2, false);
    index.enable_pq(4, 16, false);
    index.train(train, 400, 4, 2u);
    const auto centroids = test::ivf_centroids(index);
    const auto centroid = [&](std::size_t c) {
        return std::vector<float>(centroids.begin() + c * kDim, centroids.begin() + (c + 1) * kDim);
    };
    // Centroid 0 and its nearest other centroid; the rows sit either side of the middle.
    std::size_t other = 1;
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t c = 1; c < kNlist; ++c) {
        const float d = l2_distance_avx2(centroid(0).data(), centroid(c).data(), kDim);
        if (d < best) best = d, other = c;
    }
    std::vector<float> a(kDim), b(kDim), q(kDim);
    for (std::size_t t = 0; t < kDim; ++t) {
        const float mid = 0.5f * (centroids[t] + centroids[other * kDim + t]);
        const float step = centroids[t] - centroids[other * kDim + t];
        a[t] = mid + 1e-3f * step;
        b[t] = mid - 1e-3f * step;
        q[t] = mid - 0.2f * step;
    }
    ASSERT_EQ(index.pq()->encode(a), index.pq()->encode(b));
    ASSERT_EQ(detail::nearest_centroid(a.data(), centroids.data(), kNlist, kDim), 0u);
    ASSERT_EQ(detail::nearest_centroid(b.data(), centroids.data(), kNlist, kDim), other);
    for (int i = 0; i < 50; ++i) index.add(a);
    for (int i = 0; i < 50; ++i) index.add(b);
    std::vector<float> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), q.begin(), q.end());
    for (const bool fast : {true, false}) {
        index.fast_scan_ = fast;
        auto rows = index.query_batch(three, 3, 10);
        rows.push_back(index.query(q, 10));
        for (const auto& hits : rows) {
            ASSERT_EQ(hits.size(), 10u);
            for (std::size_t i = 0; i < 10; ++i) {
                EXPECT_EQ(hits[i].id, static_cast<std::int64_t>(i)) << "fast " << fast;
            }
        }
    }
}

// The PQ byte of a version-6 image names residual (1) or direct (2) codes; anything
// else is damage, and only IVF content (bare or wrapped) may be version 6.
TEST(IVFDirectCodesFile, UnknownCodesAndOtherKindsAreRefused) {
    constexpr std::size_t kDim = 8, kNlist = 100;
    const auto train = test::random_floats(400 * kDim, 75);
    IVFIndex index(kDim, kNlist, 3, false);
    index.enable_pq(4, 16, false);
    index.train(train, 400, 3, 1u);
    index.add_batch(train, 50, nullptr);
    std::string image = test::save_image(index);
    // magic, version, kind, metric; dim, nlist, nprobe, slots; trained, scoring; centroids.
    const std::size_t pq_byte = 10 + 4 * 8 + 2 + 8 + kNlist * kDim * 4;
    ASSERT_EQ(image[pq_byte], 2);
    image[pq_byte] = 3;
    EXPECT_TRUE(throws<std::runtime_error>([&] { test::load_image(image); },
                                           "corrupt file: invalid IVFIndex shape"));

    FlatIndex flat(kDim, 10, false);
    flat.add_batch(train, 5, nullptr);
    std::string flat_image = test::save_aligned_image(flat);
    test::put<std::uint32_t>(flat_image, 4, 6);
    EXPECT_TRUE(throws<std::runtime_error>([&] { test::load_image(flat_image); },
                                           "unsupported format version"));
}

}  // namespace
}  // namespace tavrin
