#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "blas.h"
#include "kmeans.h"
#include "pq_codebook.h"
#include "test_util.h"

namespace tavrin {
namespace {

using test::row;
using test::throws;

struct Shape {
    std::size_t dim, m, ksub;
    const char* error;
};

TEST(PQCodebook, ConstructorChecksInOrder) {
    const char* kDims = "dim and num_subspaces must be >= 1";
    const char* kDivisible = "dim must be divisible by num_subspaces";
    const char* kKsub = "centroids_per_subspace must be in [1, 256]";
    const Shape shapes[] = {
        {0, 1, 1, kDims},       {4, 0, 1, kDims},        {0, 0, 0, kDims},
        {0, 3, 300, kDims},     {8, 3, 256, kDivisible}, {8, 3, 0, kDivisible},
        {8, 4, 0, kKsub},       {8, 4, 257, kKsub},      {8, 4, 256, nullptr},
        {8, 8, 1, nullptr},     {6, 1, 3, nullptr},
    };
    for (const Shape& s : shapes) {
        if (s.error != nullptr) {
            EXPECT_TRUE(throws<std::invalid_argument>([&] { PQCodebook(s.dim, s.m, s.ksub); },
                                                      s.error))
                << s.dim << "/" << s.m << "/" << s.ksub;
            continue;
        }
        PQCodebook pq(s.dim, s.m, s.ksub);
        EXPECT_EQ(pq.dim(), s.dim);
        EXPECT_EQ(pq.num_subspaces(), s.m);
        EXPECT_EQ(pq.centroids_per_subspace(), s.ksub);
        EXPECT_EQ(pq.subspace_dim(), s.dim / s.m);
        EXPECT_FALSE(pq.trained());
        EXPECT_EQ(test::codebook_centroids(pq), std::vector<float>(s.ksub * s.dim, 0.0f));
    }
}

TEST(PQCodebook, UntrainedCodebookEncodesEverythingAsZero) {
    PQCodebook pq(6, 3, 5);
    const auto x = test::random_floats(6, 30);
    EXPECT_EQ(pq.encode(x), std::vector<std::uint8_t>(3, 0));
    std::vector<float> table(15, -1.0f);
    pq.compute_adc_table(x, table);
    for (std::size_t i = 0; i < 3; ++i) {
        const float norm = std::fma(x[2 * i + 1], x[2 * i + 1], std::fma(x[2 * i], x[2 * i], 0.0f));
        for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(table[i * 5 + j], norm);
    }
}

TEST(PQCodebook, TrainingNeedsAtLeastKsubVectors) {
    const std::size_t dim = 4, ksub = 8;
    const auto data = test::random_floats(ksub * dim, 31);
    PQCodebook pq(dim, 2, ksub);
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { pq.train(data, ksub - 1, 10, 1u); },
        "training set must have at least centroids_per_subspace_ vectors"));
    EXPECT_FALSE(pq.trained());
    EXPECT_EQ(test::codebook_centroids(pq), std::vector<float>(ksub * dim, 0.0f));
    pq.train(data, ksub, 10, 1u);
    EXPECT_TRUE(pq.trained());
}

// Subspace i is k-means with seed + i (wrapping) on column slice i of the training rows.
TEST(PQCodebook, EachSubspaceIsKMeansOnItsSliceWithItsOwnSeed) {
    const std::size_t n = 120, dim = 6, m = 3, sd = 2, ksub = 10, iters = 7;
    const auto data = test::random_floats(n * dim, 32);
    for (std::uint32_t seed : {17u, 4294967295u}) {
        PQCodebook pq(dim, m, ksub);
        pq.train(data, n, iters, seed);
        const auto table = test::codebook_centroids(pq);
        for (std::size_t i = 0; i < m; ++i) {
            const auto want = detail::kmeans(data.data() + i * sd, n, dim, sd, ksub, iters,
                                             static_cast<std::uint32_t>(seed + i));
            const std::vector<float> got(table.begin() + i * ksub * sd,
                                         table.begin() + (i + 1) * ksub * sd);
            EXPECT_EQ(got, want.centroids) << "seed " << seed << " subspace " << i;
        }
    }
    // The wrap is real: with seed 2^32 - 1, subspace 1 equals k-means with seed 0.
    PQCodebook pq(dim, m, ksub);
    pq.train(data, n, iters, 4294967295u);
    const auto zero = detail::kmeans(data.data() + sd, n, dim, sd, ksub, iters, 0u);
    const auto table = test::codebook_centroids(pq);
    EXPECT_EQ(std::vector<float>(table.begin() + ksub * sd, table.begin() + 2 * ksub * sd),
              zero.centroids);
}

TEST(PQCodebook, SeededTrainingDoesNotDependOnThreadsOrHistory) {
    const std::size_t n = 200, dim = 8;
    const auto data = test::random_floats(n * dim, 33);
    std::string reference;
    for (std::uint64_t threads : {1u, 2u, 4u}) {
        test::ThreadCount tc(threads);
        PQCodebook pq(dim, 4, 16);
        pq.train(data, n, 8, 5u);
        const std::string bytes = test::codebook_bytes(pq);
        if (reference.empty()) reference = bytes;
        EXPECT_EQ(bytes, reference) << threads << " threads";
    }
    // Retraining replaces everything.
    PQCodebook again(dim, 4, 16);
    again.train(data, n, 8, 6u);
    again.train(data, n, 8, 5u);
    EXPECT_EQ(test::codebook_bytes(again), reference);
}

// Training picks how to spread the subspaces from the caller's BLAS thread setting
// (in turn when OpenBLAS runs threads of its own, over the workers otherwise); for each
// setting the codebook must not depend on the engine's thread count, and the setting
// must be left as the caller made it.
TEST(PQCodebook, SeededTrainingIsTheSameForEveryEngineThreadCountUnderEachBlasSetting) {
    const std::size_t n = 300, dim = 12;
    const auto data = test::random_floats(n * dim, 37);
    const int saved = blas::num_threads();
    for (int blas_threads : {1, 2}) {
        blas::set_num_threads(blas_threads);
        std::string reference;
        for (std::uint64_t threads : {1u, 2u, 3u}) {
            test::ThreadCount tc(threads);
            PQCodebook pq(dim, 4, 32);
            pq.train(data, n, 6, 9u);
            EXPECT_EQ(blas::num_threads(), blas_threads);
            const std::string bytes = test::codebook_bytes(pq);
            if (reference.empty()) reference = bytes;
            EXPECT_EQ(bytes, reference) << blas_threads << " BLAS threads, " << threads;
        }
    }
    blas::set_num_threads(saved);
}

// Products of 1,024 rows of 8 components against 256 centroids are large enough for
// OpenBLAS to split over its threads; training keeps every product on one engine
// worker, so one seed gives one codebook, run after run, whatever either thread count.
TEST(PQCodebook, OneSeedGivesOneCodebookWhateverTheThreadCounts) {
    const std::size_t n = 3000, dim = 16;
    const auto data = test::random_floats(n * dim, 38);
    const int saved = blas::num_threads();
    std::string reference;
    for (int round = 0; round < 2; ++round) {
        for (int blas_threads : {1, 2}) {
            blas::set_num_threads(blas_threads);
            for (std::uint64_t threads : {1u, 2u, 3u}) {
                test::ThreadCount tc(threads);
                PQCodebook pq(dim, 2, 256);
                pq.train(data, n, 3, 11u);
                const std::string bytes = test::codebook_bytes(pq);
                if (reference.empty()) reference = bytes;
                EXPECT_EQ(bytes, reference) << "round " << round << ", " << blas_threads
                                            << " BLAS threads, " << threads << " threads";
            }
        }
    }
    blas::set_num_threads(saved);
}

class TrainedCodebook : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 8, kM = 4, kSd = 2, kKsub = 16, kN = 300;

    void SetUp() override {
        data_ = test::random_floats(kN * kDim, 34);
        pq_.train(data_, kN, 10, 3u);
        centroids_ = test::codebook_centroids(pq_);
    }

    float centroid(std::size_t i, std::size_t j, std::size_t t) const {
        return centroids_[(i * kKsub + j) * kSd + t];
    }

    PQCodebook pq_{kDim, kM, kKsub};
    std::vector<float> data_;
    std::vector<float> centroids_;
};

TEST_F(TrainedCodebook, AdcTableEncodeAndDistanceFollowTheirDefinitions) {
    const auto queries = test::random_floats(10 * kDim, 35);
    std::vector<float> table(kM * kKsub);
    for (std::size_t q = 0; q < 10; ++q) {
        const auto query = row(queries, kDim, q);
        pq_.compute_adc_table(query, table);
        for (std::size_t i = 0; i < kM; ++i) {
            for (std::size_t j = 0; j < kKsub; ++j) {
                float want = 0.0f;
                for (std::size_t t = 0; t < kSd; ++t) {
                    const float diff = query[i * kSd + t] - centroid(i, j, t);
                    want = std::fma(diff, diff, want);
                }
                ASSERT_EQ(table[i * kKsub + j], want) << i << "," << j;
            }
        }

        // encode picks each row's first smallest entry; distance_adc of the vector's own
        // code is then the sum of the row minima, added in subspace order.
        const auto code = pq_.encode(query);
        ASSERT_EQ(code.size(), kM);
        float minima = 0.0f;
        for (std::size_t i = 0; i < kM; ++i) {
            const float* r = &table[i * kKsub];
            const std::size_t best = std::min_element(r, r + kKsub) - r;
            EXPECT_EQ(code[i], best);
            minima += r[best];
        }
        EXPECT_EQ(pq_.distance_adc(table, code), minima);

        // Any other code: the selected entries, summed in subspace order.
        for (std::size_t x = 0; x < 20; ++x) {
            const auto other = pq_.encode(row(data_, kDim, x));
            float sum = 0.0f;
            for (std::size_t i = 0; i < kM; ++i) sum += table[i * kKsub + other[i]];
            EXPECT_EQ(pq_.distance_adc(table, other), sum);
        }
    }
}

TEST_F(TrainedCodebook, SdcIsSymmetricZeroOnTheDiagonalAndSumsCentroidDistances) {
    std::vector<std::vector<std::uint8_t>> codes;
    for (std::size_t x = 0; x < 40; ++x) codes.push_back(pq_.encode(row(data_, kDim, x)));
    for (std::uint8_t j = 0; j < kKsub; ++j) codes.push_back(std::vector<std::uint8_t>(kM, j));
    for (const auto& a : codes) {
        EXPECT_EQ(pq_.distance_sdc(a, a), 0.0f);
        for (const auto& b : codes) {
            const float ab = pq_.distance_sdc(a, b);
            ASSERT_EQ(ab, pq_.distance_sdc(b, a));
            float want = 0.0f;
            for (std::size_t i = 0; i < kM; ++i) {
                float entry = 0.0f;
                for (std::size_t t = 0; t < kSd; ++t) {
                    const float diff = centroid(i, a[i], t) - centroid(i, b[i], t);
                    entry = std::fma(diff, diff, entry);
                }
                want += entry;
            }
            ASSERT_EQ(ab, want);
        }
    }
}

// Every SDC entry, trained and loaded, is the fused sum of squared centroid differences
// in component order, bit for bit: shapes with whole blocks of sixteen centroids, a
// narrower last block, and more centroids than one pass of the table builder takes.
class SdcTable : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t, std::size_t>> {};

TEST_P(SdcTable, EveryEntryIsTheCentroidDistance) {
    const auto [dim, m, ksub] = GetParam();
    const std::size_t sd = dim / m, n = 2 * ksub + 10;
    PQCodebook trained(dim, m, ksub);
    trained.train(test::random_floats(n * dim, 37), n, 3, 4u);
    std::stringstream io(std::ios::in | std::ios::out | std::ios::binary);
    trained.save(io);
    const PQCodebook loaded = PQCodebook::load(io);
    const std::vector<float> c = test::codebook_centroids(trained);
    for (std::size_t a = 0; a < ksub; ++a) {
        for (std::size_t b = 0; b < ksub; ++b) {
            // Code a in every subspace against code b: the entries summed in order.
            const std::vector<std::uint8_t> ca(m, static_cast<std::uint8_t>(a));
            const std::vector<std::uint8_t> cb(m, static_cast<std::uint8_t>(b));
            float want = 0.0f;
            for (std::size_t i = 0; i < m; ++i) {
                float entry = 0.0f;
                for (std::size_t t = 0; t < sd; ++t) {
                    const float diff = c[(i * ksub + a) * sd + t] - c[(i * ksub + b) * sd + t];
                    entry = std::fma(diff, diff, entry);
                }
                want += entry;
            }
            ASSERT_EQ(trained.distance_sdc(ca, cb), want) << a << " " << b;
            ASSERT_EQ(loaded.distance_sdc(ca, cb), want) << a << " " << b;
        }
    }
}

// A loaded codebook builds its SDC table at the first SDC distance: several threads
// arriving at once, and a copy made before the table exists, all get the trained
// codebook's distances.
TEST(PQCodebook, LoadedSdcTableIsBuiltOnceForConcurrentFirstCalls) {
    const std::size_t dim = 16, m = 4, ksub = 64, n = 300;
    PQCodebook trained(dim, m, ksub);
    trained.train(test::random_floats(n * dim, 38), n, 3, 5u);
    std::stringstream io(std::ios::in | std::ios::out | std::ios::binary);
    trained.save(io);
    const PQCodebook loaded = PQCodebook::load(io);
    const PQCodebook copy = loaded;
    EXPECT_TRUE(loaded.trained());
    std::vector<std::vector<std::uint8_t>> codes;
    for (std::size_t r = 0; r < 40; ++r) codes.push_back(trained.encode(test::random_floats(dim, 39 + r)));
    std::vector<float> want;
    for (const auto& a : codes) {
        for (const auto& b : codes) want.push_back(trained.distance_sdc(a, b));
    }
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < got.size(); ++t) {
        callers.emplace_back([&, t] {
            const PQCodebook& pq = t == 3 ? copy : loaded;
            for (const auto& a : codes) {
                for (const auto& b : codes) got[t].push_back(pq.distance_sdc(a, b));
            }
        });
    }
    for (auto& c : callers) c.join();
    for (std::size_t t = 0; t < got.size(); ++t) {
        ASSERT_EQ(got[t].size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_TRUE(test::same_bits(got[t][i], want[i])) << "caller " << t << " pair " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SdcTable,
                         ::testing::Values(std::make_tuple(8, 4, 16), std::make_tuple(12, 3, 20),
                                           std::make_tuple(10, 2, 7), std::make_tuple(48, 2, 256),
                                           std::make_tuple(9, 1, 100)));

TEST_F(TrainedCodebook, SaveAndLoadGiveTheSameCodebook) {
    std::stringstream io(std::ios::in | std::ios::out | std::ios::binary);
    pq_.save(io);
    const PQCodebook loaded = PQCodebook::load(io);
    EXPECT_TRUE(loaded.trained());
    EXPECT_EQ(loaded.dim(), kDim);
    EXPECT_EQ(loaded.num_subspaces(), kM);
    EXPECT_EQ(loaded.centroids_per_subspace(), kKsub);
    EXPECT_EQ(test::codebook_bytes(loaded), test::codebook_bytes(pq_));
    std::vector<float> t1(kM * kKsub), t2(kM * kKsub);
    for (std::size_t x = 0; x < 30; ++x) {
        const auto v = row(data_, kDim, x);
        const auto code = pq_.encode(v);
        EXPECT_EQ(loaded.encode(v), code);
        pq_.compute_adc_table(v, t1);
        loaded.compute_adc_table(v, t2);
        EXPECT_EQ(t1, t2);
        const auto other = pq_.encode(row(data_, kDim, x + 100));
        EXPECT_EQ(loaded.distance_sdc(code, other), pq_.distance_sdc(code, other));
    }
}

TEST(PQCodebook, SingleCentroidGivesZeroCodesAndZeroSdc) {
    const auto data = test::random_floats(4 * 6, 36);
    PQCodebook pq(4, 2, 1);
    pq.train(data, 1, 5, 2u);
    ASSERT_TRUE(pq.trained());
    for (std::size_t x = 0; x < 6; ++x) {
        const auto code = pq.encode(row(data, 4, x));
        EXPECT_EQ(code, std::vector<std::uint8_t>(2, 0));
        EXPECT_EQ(pq.distance_sdc(code, code), 0.0f);
    }
}

// The vector search for a table row's smallest entry must land where the plain scan
// does: the first of tied minima (also across -0 / +0), never on NaN, and on 0 when the
// first entry is NaN. Rows of every length around the vector width, with values drawn
// from a few integers so that ties are common.
TEST(PQCodebook, FirstSmallestLandsWhereTheScanDoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto scan = [](const std::vector<float>& row) {
        std::size_t best = 0;
        for (std::size_t j = 1; j < row.size(); ++j) {
            if (row[j] < row[best]) best = j;
        }
        return best;
    };
    const float pool[] = {3.0f, 1.0f, 2.0f, 1.0f, 0.0f, -0.0f, inf, nan, 5.0f, 1e30f};
    std::uint64_t state = 7;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33);
    };
    for (const std::size_t n : {1, 2, 7, 15, 16, 17, 23, 24, 31, 64, 200, 256}) {
        for (std::size_t trial = 0; trial < 300; ++trial) {
            std::vector<float> row(n);
            // A third of the trials draw from the NaN-free part of the pool.
            const std::size_t kinds = trial % 3 == 0 ? 7 : std::size(pool);
            for (auto& v : row) v = pool[next() % kinds];
            if (trial % 5 == 0) row[0] = nan;
            if (trial % 7 == 0) row[n - 1] = -1.0f;  // the minimum in the tail
            ASSERT_EQ(detail::first_smallest(row.data(), n), scan(row)) << n << " " << trial;
        }
    }
}

// Codes made several rows at a time equal encode() row by row, NaN rows included.
TEST_F(TrainedCodebook, EncodeRowsEqualsEncodeRowByRow) {
    std::vector<float> rows(5 * kDim);
    for (std::size_t x = 0; x < 5; ++x) {
        std::copy_n(row(data_, kDim, x).begin(), kDim, rows.begin() + x * kDim);
    }
    rows[3 * kDim + 1] = std::numeric_limits<float>::quiet_NaN();
    rows[4 * kDim] = std::numeric_limits<float>::infinity();
    for (std::size_t count = 1; count <= 5; ++count) {
        std::vector<const float*> ptrs;
        for (std::size_t x = 0; x < count; ++x) ptrs.push_back(rows.data() + x * kDim);
        std::vector<float> tables(count * kM * kKsub);
        std::vector<std::uint8_t> codes(count * kM);
        pq_.encode_rows(ptrs, tables, codes.data());
        for (std::size_t x = 0; x < count; ++x) {
            const auto one = pq_.encode(std::span<const float>(ptrs[x], kDim));
            EXPECT_EQ(std::vector<std::uint8_t>(codes.begin() + x * kM, codes.begin() + (x + 1) * kM),
                      one)
                << count << " " << x;
        }
    }
}

// One-dimensional subspaces whose two centroids are 1 and -1 (in either order): a
// component of 0 is equally far from both and takes the lower index.
TEST(PQCodebook, EquidistantComponentTakesTheLowerCentroid) {
    std::ostringstream out(std::ios::binary);
    detail::write_pod<std::uint64_t>(out, 2);
    detail::write_pod<std::uint64_t>(out, 2);
    detail::write_pod<std::uint64_t>(out, 2);
    detail::write_vec(out, std::vector<float>{1.0f, -1.0f, -1.0f, 1.0f});
    std::istringstream in(out.str(), std::ios::binary);
    const PQCodebook pq = PQCodebook::load(in);
    const std::vector<float> zero = {0.0f, 0.0f};
    EXPECT_EQ(pq.encode(zero), (std::vector<std::uint8_t>{0, 0}));
    const std::vector<float> near = {-0.5f, -0.5f};
    EXPECT_EQ(pq.encode(near), (std::vector<std::uint8_t>{1, 0}));
}

// Tables built several at a time must equal the one-query table and its definition
// bit for bit, and so must inner-product tables, whatever the block shape: sub-vectors of 1 to 24 components, centroid
// counts with and without a partial block, query counts that leave a partial group,
// and queries holding NaN, infinities and huge values.
struct TableShape {
    std::size_t dim, m, ksub;
};

class AdcTables : public ::testing::TestWithParam<TableShape> {};

TEST_P(AdcTables, EveryTableEqualsItsDefinitionManyAtOnceToo) {
    const TableShape shape = GetParam();
    const std::size_t sd = shape.dim / shape.m, size = shape.m * shape.ksub;
    const auto centroids = test::random_floats(shape.ksub * shape.dim, 70, -3.0f, 3.0f);
    std::ostringstream out(std::ios::binary);
    detail::write_pod<std::uint64_t>(out, shape.dim);
    detail::write_pod<std::uint64_t>(out, shape.m);
    detail::write_pod<std::uint64_t>(out, shape.ksub);
    detail::write_vec(out, centroids);
    std::istringstream in(out.str(), std::ios::binary);
    const PQCodebook pq = PQCodebook::load(in);

    constexpr std::size_t kQueries = 9;
    auto queries = test::random_floats(kQueries * shape.dim, 71, -3.0f, 3.0f);
    queries[shape.dim + 0] = std::numeric_limits<float>::quiet_NaN();
    queries[2 * shape.dim + shape.dim - 1] = std::numeric_limits<float>::infinity();
    queries[3 * shape.dim] = -std::numeric_limits<float>::infinity();
    queries[4 * shape.dim + shape.dim / 2] = 3.0e38f;
    std::vector<float> want(kQueries * size);
    for (std::size_t q = 0; q < kQueries; ++q) {
        for (std::size_t i = 0; i < shape.m; ++i) {
            for (std::size_t j = 0; j < shape.ksub; ++j) {
                float e = 0.0f;
                for (std::size_t t = 0; t < sd; ++t) {
                    const float diff = queries[q * shape.dim + i * sd + t] -
                                       centroids[(i * shape.ksub + j) * sd + t];
                    e = std::fma(diff, diff, e);
                }
                want[q * size + i * shape.ksub + j] = e;
            }
        }
    }
    const auto same_bits = [](const float* a, const float* b, std::size_t n) {
        return std::memcmp(a, b, n * sizeof(float)) == 0;
    };
    std::vector<float> one(size);
    for (std::size_t q = 0; q < kQueries; ++q) {
        pq.compute_adc_table(row(queries, shape.dim, q), one);
        EXPECT_TRUE(same_bits(one.data(), want.data() + q * size, size)) << "query " << q;
    }
    // Inner-product tables: each product rounded, then added in component order.
    for (std::size_t q = 0; q < kQueries; ++q) {
        std::vector<float> dots(size);
        for (std::size_t i = 0; i < shape.m; ++i) {
            for (std::size_t j = 0; j < shape.ksub; ++j) {
                float e = 0.0f;
                for (std::size_t t = 0; t < sd; ++t) {
                    e += queries[q * shape.dim + i * sd + t] *
                         centroids[(i * shape.ksub + j) * sd + t];
                }
                dots[i * shape.ksub + j] = e;
            }
        }
        pq.compute_ip_table(row(queries, shape.dim, q), one);
        EXPECT_TRUE(same_bits(one.data(), dots.data(), size)) << "inner products, query " << q;
    }
    std::vector<const float*> pointers;
    for (std::size_t q = 0; q < kQueries; ++q) pointers.push_back(&queries[q * shape.dim]);
    using Kernels = PQCodebook::TableKernels;
    for (Kernels kernels : {Kernels::Best, Kernels::Avx2, Kernels::Avx512}) {
        if (kernels == Kernels::Avx512 && !PQCodebook::has_avx512()) continue;
        for (std::size_t count = 1; count <= kQueries; ++count) {
            std::vector<float> tables(count * size, -1.0f);
            pq.compute_adc_tables(std::span<const float* const>(pointers.data(), count), tables,
                                  kernels);
            EXPECT_TRUE(same_bits(tables.data(), want.data(), count * size))
                << count << " queries, kernels " << static_cast<int>(kernels);
        }
    }
}

// AVX-512 kernels are chosen exactly when the processor reports AVX-512F; anywhere else
// the AVX2 ones run and asking for AVX-512 is refused before any instruction of it runs.
TEST(PQCodebook, TableKernelsFollowTheProcessor) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool flag = false, seen = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        seen = true;
        flag = (line + " ").find(" avx512f ") != std::string::npos;
        break;
    }
    if (!seen) GTEST_SKIP() << "no /proc/cpuinfo flags";
    EXPECT_EQ(PQCodebook::has_avx512(), flag);
    EXPECT_EQ(PQCodebook::best_table_kernels(),
              flag ? PQCodebook::TableKernels::Avx512 : PQCodebook::TableKernels::Avx2);
    if (flag) return;
    PQCodebook pq(4, 2, 16);
    const auto x = test::random_floats(4, 72);
    const float* q = x.data();
    std::vector<float> table(32, -1.0f);
    EXPECT_TRUE(throws<std::logic_error>(
        [&] {
            pq.compute_adc_tables(std::span<const float* const>(&q, 1), table,
                                  PQCodebook::TableKernels::Avx512);
        },
        "AVX-512 table kernels on a processor without AVX-512"));
    EXPECT_EQ(table, std::vector<float>(32, -1.0f));
}

INSTANTIATE_TEST_SUITE_P(Shapes, AdcTables,
                         ::testing::Values(TableShape{8, 4, 16}, TableShape{5, 5, 7},
                                           TableShape{48, 2, 17}, TableShape{12, 3, 33},
                                           TableShape{64, 8, 100}, TableShape{16, 16, 256},
                                           TableShape{384, 16, 256}, TableShape{9, 3, 1}),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << "d" << info.param.dim << "m" << info.param.m << "k"
                                  << info.param.ksub;
                             return name.str();
                         });

}  // namespace
}  // namespace tavrin
