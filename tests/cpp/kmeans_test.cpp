#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kmeans.h"
#include "test_util.h"

namespace tavrin {
namespace {

using detail::assign_nearest;
using detail::kmeans;
using detail::nearest_centroid;
using detail::reseed_empty_clusters;
using test::throws;

constexpr float kUp = 1.0009765625f;    // 1 + 2^-10
constexpr float kDown = 0.9990234375f;  // 1 - 2^-10

// The rows the initial sample must pick: a partial Fisher-Yates shuffle whose draws
// map one MT19937 output x to [j, n) by multiply-and-reject on x * (n - j).
std::vector<std::size_t> expected_sample(std::size_t n, std::size_t k, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t w = n - j;
        const auto threshold = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % w);
        std::uint64_t p = std::uint64_t{rng()} * w;
        while (static_cast<std::uint32_t>(p) < threshold) p = std::uint64_t{rng()} * w;
        std::swap(perm[j], perm[j + (p >> 32)]);
    }
    perm.resize(k);
    return perm;
}

std::vector<float> gather(const std::vector<float>& data, std::size_t stride, std::size_t dim,
                          const std::vector<std::size_t>& rows) {
    std::vector<float> out;
    for (std::size_t r : rows) {
        out.insert(out.end(), data.begin() + r * stride, data.begin() + r * stride + dim);
    }
    return out;
}

std::vector<std::uint32_t> labels_for(const std::vector<float>& data, std::size_t n,
                                      std::size_t stride, const std::vector<float>& centroids,
                                      std::size_t k, std::size_t dim) {
    std::vector<std::uint32_t> labels(n, 12345);
    assign_nearest(data.data(), n, stride, centroids.data(), k, dim, labels.data());
    return labels;
}

TEST(KMeans, RefusesFewerPointsThanClusters) {
    const std::vector<float> data = {1, 2, 3};
    EXPECT_TRUE(throws<std::invalid_argument>([&] { kmeans(data.data(), 3, 1, 1, 4, 5, 1u); },
                                              "kmeans: need at least k points"));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { kmeans(nullptr, 0, 1, 1, 1, 5, {}); },
                                              "kmeans: need at least k points"));
}

// One NaN or infinity anywhere in the rows k-means reads (and only there: a strided
// slice ignores the columns it skips) is refused, whatever the row and column.
TEST(KMeans, RefusesNonFinitePoints) {
    const std::size_t n = 40, dim = 5, stride = 7;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (const float value : bad) {
        for (const std::size_t at : {std::size_t{0}, 3 * stride + 4, (n - 1) * stride + 2}) {
            auto data = test::random_floats(n * stride, 3);
            data[at] = value;
            EXPECT_TRUE(throws<std::invalid_argument>(
                [&] { kmeans(data.data(), n, stride, dim, 4, 2, 1u); },
                "training vectors must be finite"))
                << value << " at " << at;
        }
        auto data = test::random_floats(n * stride, 3);
        data[2 * stride + 6] = value;  // a skipped column
        EXPECT_EQ(kmeans(data.data(), n, stride, dim, 4, 2, 1u).labels.size(), n);
    }
}

TEST(KMeans, ZeroIterationsReturnsTheSeededSample) {
    const std::size_t n = 50, dim = 3, stride = 5, k = 7;
    const auto data = test::random_floats(n * stride, 21);
    for (std::uint32_t seed : {0u, 1u, 42u, 4294967295u}) {
        const auto result = kmeans(data.data(), n, stride, dim, k, 0, seed);
        const auto centroids = gather(data, stride, dim, expected_sample(n, k, seed));
        EXPECT_EQ(result.centroids, centroids) << "seed " << seed;
        EXPECT_EQ(result.labels, labels_for(data, n, stride, centroids, k, dim)) << "seed " << seed;
    }
}

TEST(KMeans, AsManyPointsAsClustersUsesEveryPoint) {
    const std::size_t n = 9, dim = 2;
    const auto data = test::random_floats(n * dim, 22);
    for (std::size_t iters : {0u, 3u}) {
        const auto result = kmeans(data.data(), n, dim, dim, n, iters, 5u);
        ASSERT_EQ(result.centroids.size(), n * dim);
        // Each point is its own cluster, so every centroid stays exactly a point.
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = result.labels[i];
            ASSERT_LT(c, n);
            EXPECT_EQ(result.centroids[c * dim], data[i * dim]);
            EXPECT_EQ(result.centroids[c * dim + 1], data[i * dim + 1]);
        }
        std::vector<std::uint32_t> sorted = result.labels;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    }
}

TEST(KMeans, IdenticalPointsSplitTheOnlyClusterAndTiesGoToClusterZero) {
    const std::vector<float> data(10, 1.0f);
    for (std::uint32_t seed : {0u, 3u, 77u}) {
        const auto result = kmeans(data.data(), 10, 1, 1, 2, 1, seed);
        EXPECT_EQ(result.centroids, (std::vector<float>{0.9990234375f, 1.0009765625f}));
        EXPECT_EQ(result.labels, std::vector<std::uint32_t>(10, 0));
    }
}

// With one cluster, one iteration gives the plain float mean: components summed in
// point order, then divided by the count.
TEST(KMeans, OneIterationMeanIsSummedInPointOrder) {
    const std::size_t n = 1500, dim = 3, stride = 4;  // more rows than one block
    const auto data = test::random_floats(n * stride, 23, -100.0f, 100.0f);
    std::vector<float> mean(dim, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < dim; ++t) mean[t] += data[i * stride + t];
    }
    for (float& m : mean) m /= static_cast<float>(n);
    const auto result = kmeans(data.data(), n, stride, dim, 1, 1, 9u);
    EXPECT_EQ(result.centroids, mean);
    EXPECT_EQ(result.labels, std::vector<std::uint32_t>(n, 0));
}

TEST(KMeans, SameSeedSameResultAndLabelsMatchTheReturnedCentroids) {
    const std::size_t n = 400, dim = 5, k = 12;
    const auto data = test::random_floats(n * dim, 24);
    const auto a = kmeans(data.data(), n, dim, dim, k, 6, 1234u);
    const auto b = kmeans(data.data(), n, dim, dim, k, 6, 1234u);
    EXPECT_EQ(a.centroids, b.centroids);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.labels, labels_for(data, n, dim, a.centroids, k, dim));
    const auto unseeded = kmeans(data.data(), n, dim, dim, k, 6, {});
    EXPECT_EQ(unseeded.labels, labels_for(data, n, dim, unseeded.centroids, k, dim));
}

// Clustering a column slice through a stride must give what clustering a compact copy
// of that slice gives, over several 1024-row blocks.
TEST(KMeans, StridedSliceClustersLikeACompactCopy) {
    const std::size_t n = 2100, width = 7, offset = 2, dim = 3, k = 6;
    const auto wide = test::random_floats(n * width, 25);
    std::vector<float> compact;
    for (std::size_t i = 0; i < n; ++i) {
        compact.insert(compact.end(), wide.begin() + i * width + offset,
                       wide.begin() + i * width + offset + dim);
    }
    const auto packed = kmeans(compact.data(), n, dim, dim, k, 4, 99u);
    for (std::uint64_t threads : {1u, 4u}) {
        test::ThreadCount tc(threads);
        const auto strided = kmeans(wide.data() + offset, n, width, dim, k, 4, 99u);
        EXPECT_EQ(strided.centroids, packed.centroids) << threads << " threads";
        EXPECT_EQ(strided.labels, packed.labels) << threads << " threads";
    }
}

// With several workers k-means shares its products over them in pieces. On small
// integers every product is exact in any summation order, so the pieces must label
// every row (ties among repeated rows and centroids included) as the whole products do,
// through a stride, over several blocks, for widths cut into several depths and centroid
// counts cut into several widths. With iterations the result is the same every time.
TEST(KMeans, SharedProductsLabelLikeWholeProducts) {
    struct Case {
        std::size_t dim, k;
    };
    for (const Case c : {Case{3, 7}, Case{130, 100}, Case{300, 200}}) {
        const std::size_t n = 2100, stride = c.dim + 2;
        std::mt19937 rng(31);
        std::uniform_int_distribution<int> small(-4, 4);
        std::vector<float> data(n * stride);
        for (float& v : data) v = static_cast<float>(small(rng));
        SCOPED_TRACE("dim " + std::to_string(c.dim) + " k " + std::to_string(c.k));
        detail::KMeansResult whole;
        {
            test::ThreadCount one(1);
            whole = kmeans(data.data(), n, stride, c.dim, c.k, 0, 8u);
        }
        EXPECT_EQ(whole.labels, labels_for(data, n, stride, whole.centroids, c.k, c.dim));
        test::ThreadCount two(2);
        const auto shared = kmeans(data.data(), n, stride, c.dim, c.k, 0, 8u);
        EXPECT_EQ(shared.centroids, whole.centroids);
        EXPECT_EQ(shared.labels, whole.labels);
        const auto a = kmeans(data.data(), n, stride, c.dim, c.k, 3, 9u);
        const auto b = kmeans(data.data(), n, stride, c.dim, c.k, 3, 9u);
        EXPECT_EQ(a.centroids, b.centroids);
        EXPECT_EQ(a.labels, b.labels);
    }
}

// The iterations' labels: the lowest |c|^2 - 2 x.c (ties to the lowest index), each dot
// one fused chain in the given component order from 0 and each |c|^2 summed in order.
std::vector<std::uint32_t> chain_labels(const std::vector<float>& data, std::size_t n,
                                        std::size_t stride, const std::vector<float>& centroids,
                                        std::size_t k, std::size_t dim, bool reversed) {
    std::vector<std::uint32_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        float best = std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < k; ++c) {
            const float* x = &data[i * stride];
            const float* y = &centroids[c * dim];
            float dot = 0.0f, norm = 0.0f;
            for (std::size_t u = 0; u < dim; ++u) {
                const std::size_t t = reversed ? dim - 1 - u : u;
                dot = std::fma(x[t], y[t], dot);
            }
            for (std::size_t t = 0; t < dim; ++t) norm += y[t] * y[t];
            const float score = std::fma(-2.0f, dot, norm);
            if (c == 0 || score < best) {
                best = score;
                labels[i] = static_cast<std::uint32_t>(c);
            }
        }
    }
    return labels;
}

// Centroids in pairs a few units in the last place apart, so that a row's label turns
// on the rounding of its products: the labels must be those of one fused chain per
// product in component order, for every split of rows and centroids into the kernel's
// groups and panels, on the workers or on the calling thread. The reversed order must
// label some rows otherwise, or the fixture could not tell the orders apart.
TEST(AssignByPanels, EveryProductIsOneChainInComponentOrder) {
    struct Case {
        std::size_t n, dim, k;
    };
    for (const Case c : {Case{1, 1, 2}, Case{7, 4, 16}, Case{65, 24, 34}, Case{200, 130, 100},
                         Case{3000, 9, 18}}) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " dim " + std::to_string(c.dim) + " k " +
                     std::to_string(c.k));
        const std::size_t stride = c.dim + 3;
        const auto data = test::random_floats(c.n * stride, 41, -4.0f, 4.0f);
        auto centroids = test::random_floats(c.k * c.dim, 42, -4.0f, 4.0f);
        for (std::size_t p = 1; p < c.k; p += 2) {
            for (std::size_t t = 0; t < c.dim; ++t) {
                const float a = centroids[(p - 1) * c.dim + t];
                centroids[p * c.dim + t] = std::nextafter(std::nextafter(a, 8.0f), 8.0f);
            }
        }
        const auto want = chain_labels(data, c.n, stride, centroids, c.k, c.dim, false);
        if (c.n == 3000) {
            EXPECT_NE(chain_labels(data, c.n, stride, centroids, c.k, c.dim, true), want);
        }
        for (const std::uint64_t threads : {1u, 2u, 3u}) {
            test::ThreadCount tc(threads);
            for (const bool parallel : {true, false}) {
                std::vector<std::uint32_t> labels(c.n, 12345);
                detail::assign_by_panels(data.data(), c.n, stride, centroids.data(), c.k, c.dim,
                                         labels.data(), parallel);
                EXPECT_EQ(labels, want) << threads << " threads, parallel " << parallel;
            }
        }
    }
}

// Wide rows, whose BLAS products are cut in depth when the workers share them, in
// tight bunches of rows a few units in the last place apart, so that a label turns on
// the rounding of its products: the trained centroids are the same for every thread
// count and for the serial products that codebook training runs side by side.
TEST(KMeans, TrainedCentroidsDoNotDependOnTheThreadCount) {
    const std::size_t n = 1500, dim = 300, k = 20, bunches = 10;
    const auto base = test::random_floats(bunches * dim, 43);
    std::mt19937 rng(44);
    std::uniform_int_distribution<int> steps(0, 3);
    std::vector<float> data(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < dim; ++t) {
            float v = base[(i % bunches) * dim + t];
            for (int s = steps(rng); s > 0; --s) v = std::nextafter(v, 2.0f);
            data[i * dim + t] = v;
        }
    }
    std::vector<float> first;
    for (const std::uint64_t threads : {1u, 2u, 3u}) {
        test::ThreadCount tc(threads);
        for (const bool serial : {false, true}) {
            const auto result = kmeans(data.data(), n, dim, dim, k, 3, 7u, serial);
            if (first.empty()) first = result.centroids;
            EXPECT_EQ(result.centroids, first) << threads << " threads, serial " << serial;
        }
    }
}

TEST(AssignNearest, RowsPastTheFirstBlockComeFromTheirOwnRows) {
    const std::size_t n = 2100, dim = 3, stride = 5, k = 7;
    std::vector<float> centroids;
    for (std::size_t c = 0; c < k; ++c) {
        centroids.push_back(10.0f * c);
        centroids.push_back(-10.0f * c);
        centroids.push_back(5.0f * c);
    }
    std::mt19937 rng(26);
    std::uniform_int_distribution<std::uint32_t> pick(0, k - 1);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    // The two padding columns would win every comparison if they were ever read.
    std::vector<float> data(n * stride, 1e6f);
    std::vector<std::uint32_t> want(n);
    for (std::size_t i = 0; i < n; ++i) {
        want[i] = pick(rng);
        for (std::size_t t = 0; t < dim; ++t) {
            data[i * stride + t] = centroids[want[i] * dim + t] + noise(rng);
        }
    }
    for (std::uint64_t threads : {1u, 3u}) {
        test::ThreadCount tc(threads);
        EXPECT_EQ(labels_for(data, n, stride, centroids, k, dim), want) << threads << " threads";
    }
    for (std::size_t i : {0u, 1023u, 1024u, 2047u, 2048u, 2099u}) {
        EXPECT_EQ(nearest_centroid(&data[i * stride], centroids.data(), k, dim), want[i]) << i;
    }
}

TEST(AssignNearest, EqualScoresGoToTheLowestCentroid) {
    const float origin = 0.0f;
    const std::vector<std::pair<std::vector<float>, std::uint32_t>> cases = {
        {{1.0f, -1.0f}, 0}, {{-1.0f, 1.0f}, 0}, {{5.0f, 1.0f, -1.0f}, 1}, {{2.0f, 2.0f}, 0}};
    for (const auto& [centroids, want] : cases) {
        std::uint32_t label = 99;
        assign_nearest(&origin, 1, 1, centroids.data(), centroids.size(), 1, &label);
        EXPECT_EQ(label, want);
        EXPECT_EQ(nearest_centroid(&origin, centroids.data(), centroids.size(), 1), want);
    }
}

TEST(NearestCentroid, NoFiniteDistanceMeansCentroidZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float x = 0.0f;
    const std::vector<float> all_far = {inf, -inf, inf};
    EXPECT_EQ(nearest_centroid(&x, all_far.data(), 3, 1), 0u);
    const std::vector<float> one_near = {inf, 3e18f, -inf};
    EXPECT_EQ(nearest_centroid(&x, one_near.data(), 3, 1), 1u);
}

// Rows for reseeding tests: dim values then padding that must never be read.
struct Points {
    std::size_t dim, stride;
    std::vector<float> data;
    std::vector<std::uint32_t> labels;
    void add(std::vector<float> p, std::uint32_t label) {
        p.resize(stride, -555.0f);
        data.insert(data.end(), p.begin(), p.end());
        labels.push_back(label);
    }
    std::size_t n() const { return labels.size(); }
};

TEST(ReseedEmptyClusters, FarthestPointsFillEmptyClustersNearestFirst) {
    Points pts{4, 6, {}, {}};
    pts.add({0, 0, 0, 0}, 0);          // on its mean
    pts.add({2, 1, 0, 0}, 0);          // distance 5
    pts.add({13, 10, 10, 10}, 1);      // distance 9
    pts.add({10, 10, 10, 10}, 1);      // on its mean
    pts.add({2, 1, 1, 1}, 0);          // distance 7
    std::vector<float> centroids = {0, 0, 0, 0, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::size_t> counts = {3, 2, 0, 0};
    reseed_empty_clusters(pts.data.data(), pts.n(), pts.stride, pts.dim, centroids.data(), 4,
                          pts.labels, counts);
    EXPECT_EQ(centroids, (std::vector<float>{0, 0, 0, 0, 10, 10, 10, 10, 2, 1, 1, 1, 13, 10, 10, 10}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{3, 2, 0, 0}));
}

TEST(ReseedEmptyClusters, EquallyFarPointsKeepTheEarlierOne) {
    Points pts{2, 2, {}, {}};
    pts.add({0, 0}, 0);
    pts.add({1, 2}, 0);   // distance 5
    pts.add({2, -1}, 0);  // distance 5, later
    pts.add({-2, 1}, 0);  // distance 5, later still
    std::vector<float> centroids = {0, 0, 0, 0};
    std::vector<std::size_t> counts = {4, 0};
    reseed_empty_clusters(pts.data.data(), pts.n(), pts.stride, pts.dim, centroids.data(), 2,
                          pts.labels, counts);
    EXPECT_EQ(centroids, (std::vector<float>{0, 0, 1, 2}));
}

// Without enough off-mean points, each remaining empty cluster splits the currently
// largest one (lowest index among equal counts) and takes half its count.
TEST(ReseedEmptyClusters, SplitsTheLargestClusterWhenPointsRunOut) {
    const std::vector<float> c0 = {1.0f, 2.0f}, c1 = {-4.0f, 0.5f};
    Points pts{2, 3, {}, {}};
    for (int i = 0; i < 3; ++i) pts.add(c0, 0);
    pts.data[0] += 0.0009f;  // 8.1e-7 from its mean: too close to be used
    for (int i = 0; i < 6; ++i) pts.add(c1, 1);
    std::vector<float> centroids = {c0[0], c0[1], c1[0], c1[1], 0, 0, 0, 0};
    std::vector<std::size_t> counts = {3, 6, 0, 0};
    reseed_empty_clusters(pts.data.data(), pts.n(), pts.stride, pts.dim, centroids.data(), 4,
                          pts.labels, counts);
    // Cluster 2 splits cluster 1 (6 -> 3 + 3); cluster 3 then finds 0, 1, 2 tied at 3
    // and splits cluster 0 (3 -> 2 + 1).
    EXPECT_EQ(centroids, (std::vector<float>{kDown * c0[0], kDown * c0[1], kDown * c1[0],
                                             kDown * c1[1], kUp * c1[0], kUp * c1[1],
                                             kUp * c0[0], kUp * c0[1]}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 3, 3, 1}));

    // One usable point: the lower empty cluster takes it, the higher one splits.
    Points mixed{2, 2, {}, {}};
    mixed.add(c0, 0);
    mixed.add(c0, 0);
    mixed.add({c0[0] + 3.0f, c0[1]}, 0);
    std::vector<float> cents = {c0[0], c0[1], 0, 0, 0, 0};
    std::vector<std::size_t> cnt = {3, 0, 0};
    reseed_empty_clusters(mixed.data.data(), mixed.n(), mixed.stride, mixed.dim, cents.data(), 3,
                          mixed.labels, cnt);
    EXPECT_EQ(cents, (std::vector<float>{kDown * c0[0], kDown * c0[1], c0[0] + 3.0f, c0[1],
                                         kUp * c0[0], kUp * c0[1]}));
    EXPECT_EQ(cnt, (std::vector<std::size_t>{2, 0, 1}));
}

// Small integers make every product and score exact, so ties are everywhere; the
// vectorised scan must still pick what the plain upward scan with a strict comparison
// picks, for centroid counts around its block sizes and with NaN or infinite scores.
TEST(AssignNearest, MatchesTheUpwardStrictScanOnTiesNaNAndInfinity) {
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> value(-3, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    constexpr std::size_t kDim = 2, kN = 64;
    for (std::size_t k : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 33u, 100u}) {
        for (int special = 0; special < 4; ++special) {
            std::vector<float> points(kN * kDim), centroids(k * kDim);
            for (float& v : points) v = static_cast<float>(value(rng));
            for (float& v : centroids) v = static_cast<float>(value(rng));
            // 1: a NaN centroid in the middle, 2: the first centroid NaN, 3: an infinite one.
            if (special == 1) centroids[(k / 2) * kDim] = nan;
            if (special == 2) centroids[0] = nan;
            if (special == 3) centroids[(k - 1) * kDim + 1] = inf;
            std::vector<std::uint32_t> labels(kN);
            assign_nearest(points.data(), kN, kDim, centroids.data(), k, kDim, labels.data());
            for (std::size_t i = 0; i < kN; ++i) {
                const float* x = points.data() + i * kDim;
                std::uint32_t want = 0;
                float best = 0.0f;
                for (std::size_t c = 0; c < k; ++c) {
                    const float* y = centroids.data() + c * kDim;
                    float norm = 0.0f, dot = 0.0f;
                    for (std::size_t t = 0; t < kDim; ++t) {
                        norm += y[t] * y[t];
                        dot += x[t] * y[t];
                    }
                    const float score = std::fma(-2.0f, dot, norm);
                    if (c == 0) {
                        best = score;
                    } else if (score < best) {
                        best = score;
                        want = static_cast<std::uint32_t>(c);
                    }
                }
                ASSERT_EQ(labels[i], want) << "k " << k << " case " << special << " point " << i;
            }
        }
    }
}

}  // namespace
}  // namespace tavrin
