#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flat_index.h"
#include "ivf_index.h"
#include "refine_index.h"
#include "serialize.h"
#include "test_util.h"

// Every metric through every index kind: exact answers, batch = query, files.
namespace tavrin {
namespace {

// The exact kernel of one pair under the metric: exact indexes must answer with its bits.
float pair_distance(Metric metric, const float* row, const float* q, std::size_t dim) {
    switch (metric) {
        case Metric::InnerProduct:
            return inner_product_distance_avx2(row, q, dim);
        case Metric::Cosine:
            return cosine_direction_distance_avx2(row, q, dim);
        case Metric::L2:
            break;
    }
    return l2_distance_avx2(row, q, dim);
}

std::vector<Neighbor> brute(Metric metric, const std::vector<float>& data, std::size_t dim,
                            const float* q, std::size_t k, const std::set<std::int64_t>& gone) {
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::size_t r = 0; r < data.size() / dim; ++r) {
        if (gone.count(static_cast<std::int64_t>(r)) == 0) {
            all.emplace_back(pair_distance(metric, data.data() + r * dim, q, dim), r);
        }
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min(k, all.size()));
    std::vector<Neighbor> out;
    for (const auto& [d, r] : all) out.push_back({r, d});
    return out;
}

constexpr std::size_t kDim = 16;
constexpr std::size_t kRows = 400;
constexpr std::size_t kQueries = 9;

// Rows with a zero row and a repeated row; queries with a zero query.
struct Data {
    std::vector<float> rows = test::random_floats(kRows * kDim, 90);
    std::vector<float> queries = test::random_floats(kQueries * kDim, 91);
    std::set<std::int64_t> gone = {3, 77, 250};
    Data() {
        std::fill(rows.begin() + 10 * kDim, rows.begin() + 11 * kDim, 0.0f);
        std::copy(rows.begin() + 20 * kDim, rows.begin() + 21 * kDim, rows.begin() + 21 * kDim);
        std::fill(queries.begin(), queries.begin() + kDim, 0.0f);
    }
    void fill(Index& index) const {
        index.add_batch(rows, kRows, nullptr);
        const std::vector<std::int64_t> ids(gone.begin(), gone.end());
        index.remove(ids);
    }
    const float* query(std::size_t i) const { return queries.data() + i * kDim; }
};

void expect_batch_equals_query(const Index& index, const Data& d, std::size_t k) {
    const auto batch = test::batch_both_ways(index, d.queries, kQueries, k);
    for (std::size_t i = 0; i < kQueries; ++i) {
        EXPECT_TRUE(test::same_neighbors(batch[i], index.query({d.query(i), kDim}, k)))
            << "row " << i;
    }
}

class MetricIndexes : public ::testing::TestWithParam<Metric> {};

TEST_P(MetricIndexes, FlatAnswersWithThePairKernelBitForBit) {
    const Data d;
    FlatIndex flat(kDim, 0, false, GetParam());
    EXPECT_EQ(flat.metric(), GetParam());
    d.fill(flat);
    for (std::size_t k : {1u, 10u, 500u}) {
        for (std::size_t i = 0; i < kQueries; ++i) {
            EXPECT_TRUE(test::same_neighbors(flat.query({d.query(i), kDim}, k),
                                             brute(GetParam(), d.rows, kDim, d.query(i), k, d.gone)))
                << "query " << i << " k " << k;
        }
        expect_batch_equals_query(flat, d, k);
    }
    if (GetParam() == Metric::Cosine) {
        // A zero query is at distance 1 from every row.
        for (const Neighbor& hit : flat.query({d.query(0), kDim}, 5)) {
            EXPECT_EQ(hit.distance, 1.0f);
        }
    }
}

// With every list probed, raw IVF scores the same rows with the same kernel as Flat.
TEST_P(MetricIndexes, FullyProbedRawIvfEqualsFlat) {
    const Data d;
    FlatIndex flat(kDim, 0, false, GetParam());
    IVFIndex ivf(kDim, 100, 100, false, GetParam());
    ivf.train(d.rows, kRows, 3, 1u);
    d.fill(flat);
    d.fill(ivf);
    // Not the zero query: all its distances tie, and IVF breaks ties at the k-th place
    // by the order lists are visited in.
    for (std::size_t i = 1; i < kQueries; ++i) {
        EXPECT_TRUE(test::same_neighbors(ivf.query({d.query(i), kDim}, 10),
                                         flat.query({d.query(i), kDim}, 10)))
            << "query " << i;
    }
    ivf.set_nprobe(3);
    expect_batch_equals_query(ivf, d, 10);
}

// PQ codes answer in the metric's scale, and a wrapper fetching every candidate
// re-ranks them into exactly the Flat answer.
TEST_P(MetricIndexes, PqIvfFindsNeighborsAndRefineMakesThemExact) {
    const Data d;
    FlatIndex flat(kDim, 0, false, GetParam());
    IVFIndex base(kDim, 100, 100, false, GetParam());
    base.enable_pq(8, 16);
    base.train(d.rows, kRows, 5, 2u);
    RefineIndex refine(base, kRows, false);
    EXPECT_EQ(refine.metric(), GetParam());
    d.fill(flat);
    d.fill(refine);
    std::size_t found = 0;
    for (std::size_t i = 1; i < kQueries; ++i) {
        const auto want = flat.query({d.query(i), kDim}, 10);
        const auto got = base.query({d.query(i), kDim}, 10);
        ASSERT_EQ(got.size(), 10u);
        for (const Neighbor& g : got) {
            found += std::count_if(want.begin(), want.end(),
                                   [&](const Neighbor& w) { return w.id == g.id; });
        }
        // Approximate distances stay close to the exact ones of the same rows.
        const float exact = pair_distance(GetParam(), d.rows.data() + got[0].id * kDim,
                                          d.query(i), kDim);
        EXPECT_NEAR(got[0].distance, exact, 0.35f * std::max(1.0f, std::abs(exact)));
        EXPECT_TRUE(test::same_neighbors(refine.query({d.query(i), kDim}, 10), want));
    }
    EXPECT_GE(found, (kQueries - 1) * 10 / 2);
    base.pq_distance_ = PQDistance::SDC;  // other metrics keep their tables
    expect_batch_equals_query(base, d, 10);
    expect_batch_equals_query(refine, d, 10);
}

// L2 images stay at version 2; others carry the metric after the kind.
TEST_P(MetricIndexes, FilesCarryTheMetric) {
    const Data d;
    IVFIndex base(kDim, 100, 4, false, GetParam());
    base.enable_pq(4, 8);
    base.train(d.rows, kRows, 2, 3u);
    RefineIndex refine(base, 3, false);
    FlatIndex flat(kDim, 0, false, GetParam());
    IVFIndex raw(kDim, 100, 7, false, GetParam());
    raw.train(d.rows, kRows, 2, 4u);
    for (Index* index : std::initializer_list<Index*>{&flat, &raw, &refine}) {
        d.fill(*index);
        const std::string image = test::save_image(*index);
        const auto layout = test::layout_of(image);
        const std::uint32_t version = GetParam() == Metric::L2 ? 2 : 3;
        EXPECT_EQ(test::get<std::uint32_t>(image, layout["version"]), version);
        if (version == 3) {
            EXPECT_EQ(test::get<std::uint8_t>(image, layout["metric"]),
                      static_cast<std::uint8_t>(GetParam()));
        }
        const auto loaded = index_from_bytes(image);
        EXPECT_EQ(loaded->metric(), GetParam());
        EXPECT_EQ(test::save_image(*loaded), image);
        for (std::size_t i = 0; i < kQueries; ++i) {
            EXPECT_TRUE(test::same_neighbors(loaded->query({d.query(i), kDim}, 7),
                                             index->query({d.query(i), kDim}, 7)));
        }
    }
}

std::string metric_name(const ::testing::TestParamInfo<Metric>& info) {
    switch (info.param) {
        case Metric::InnerProduct:
            return "InnerProduct";
        case Metric::Cosine:
            return "Cosine";
        case Metric::L2:
            break;
    }
    return "L2";
}

INSTANTIATE_TEST_SUITE_P(Metrics, MetricIndexes,
                         ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine),
                         metric_name);

}  // namespace
}  // namespace tavrin
