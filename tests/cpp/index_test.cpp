#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "flat_index.h"
#include "index.h"
#include "ivf_index.h"
#include "refine_index.h"
#include "sample_indexes.h"
#include "test_util.h"

namespace tavrin {
namespace {

using test::throws;

// An index that keeps only what the Index defaults do with it: the rows handed to add
// and the queries asked. Its answer to a query is the query's first value as id.
class Recorder : public Index {
public:
    explicit Recorder(std::size_t dim) : dim_(dim) {}

    void add(std::span<const float> vec) override {
        rows_.emplace_back(vec.begin(), vec.begin() + static_cast<std::ptrdiff_t>(dim_));
    }
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override {
        ++queries_;
        if (vec[0] < 0) throw std::domain_error("negative query");
        return {Neighbor{static_cast<std::int64_t>(vec[0]), static_cast<float>(k)}};
    }
    std::uint64_t remove(std::span<const std::int64_t>) override { return 0; }
    void write(detail::Writer&) const override {}
    std::uint64_t slots() const override { return rows_.size(); }
    bool custom_ids() const override { return false; }
    std::uint64_t size() const override { return rows_.size(); }
    std::uint64_t dim() const override { return dim_; }

    std::vector<std::vector<float>> rows_;
    mutable std::atomic<int> queries_{0};

private:
    std::size_t dim_;
};

TEST(IndexDefaults, AddBatchAddsRowByRowAndRefusesIds) {
    Recorder index(2);
    const std::vector<float> data = {1, 2, 3, 4, 5, 6};
    const std::int64_t ids[] = {1, 2, 3};
    for (std::size_t n : {0u, 3u}) {
        EXPECT_TRUE(throws<std::invalid_argument>(
            [&] { index.add_batch(data, n, ids); },
            "Index::add_batch: ids require an index created with custom_ids=true"));
        EXPECT_TRUE(index.rows_.empty());
    }
    index.add_batch(data, 3, nullptr);
    EXPECT_EQ(index.rows_, (std::vector<std::vector<float>>{{1, 2}, {3, 4}, {5, 6}}));
}

TEST(IndexDefaults, QueryBatchAnswersEachRowWithItsOwnQuery) {
    test::ThreadCount tc(4);
    Recorder index(3);
    const std::size_t n = 200;
    std::vector<float> data(n * 3);
    for (std::size_t r = 0; r < n; ++r) data[r * 3] = static_cast<float>(r);

    EXPECT_TRUE(index.query_batch(data, 0, 5).empty());
    EXPECT_EQ(index.queries_.load(), 0);

    const auto batch = index.query_batch(data, n, 7);
    ASSERT_EQ(batch.size(), n);
    EXPECT_EQ(index.queries_.load(), static_cast<int>(n));
    for (std::size_t r = 0; r < n; ++r) {
        ASSERT_EQ(batch[r].size(), 1u);
        EXPECT_EQ(batch[r][0].id, static_cast<std::int64_t>(r));
        EXPECT_EQ(batch[r][0].distance, 7.0f);
    }

    // A failing row surfaces with its own type.
    data[150 * 3] = -1.0f;
    EXPECT_TRUE(throws<std::domain_error>([&] { index.query_batch(data, n, 1); }, "negative query"));
}

// ---- results with NaN and infinite distances ----

constexpr std::size_t kBadDim = 8, kBadRows = 300;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Clean rows except: NaN in rows 1 and 4, an overflowing row 7 (infinite distance to
// ordinary queries) and an infinite component in row 9.
std::vector<float> rows_with_bad_values() {
    auto data = test::random_floats(kBadRows * kBadDim, 80);
    data[1 * kBadDim + 3] = kNaN;
    data[4 * kBadDim] = kNaN;
    std::fill(&data[7 * kBadDim], &data[8 * kBadDim], 1e30f);
    data[9 * kBadDim + 5] = kInf;
    return data;
}

struct BadValueKind {
    const char* name;
    bool exact;  // answers are the k smallest comparable distances
    test::Built (*build)();
};

test::Built filled(test::Built b) {
    b.index->add_batch(rows_with_bad_values(), kBadRows, nullptr);
    const std::int64_t gone[] = {2, 11};
    b.index->remove(gone);
    return b;
}

std::unique_ptr<IVFIndex> trained_ivf(std::size_t pq_m) {
    auto ivf = std::make_unique<IVFIndex>(kBadDim, 100, 100, false);
    if (pq_m != 0) ivf->enable_pq(pq_m, 16);
    ivf->train(test::random_floats(kBadRows * kBadDim, 81), kBadRows, 3, 2u);
    return ivf;
}

const BadValueKind kBadValueKinds[] = {
    {"Flat", true, [] { return filled({nullptr, std::make_unique<FlatIndex>(kBadDim, 0, false)}); }},
    {"IvfRaw", false, [] { return filled({nullptr, trained_ivf(0)}); }},
    {"IvfPqAdc", false, [] { return filled({nullptr, trained_ivf(4)}); }},
    {"IvfPqSdc",
     false,
     [] {
         auto ivf = trained_ivf(4);
         ivf->pq_distance_ = PQDistance::SDC;
         return filled({nullptr, std::move(ivf)});
     }},
    {"RefineFlat", true,
     [] {
         auto base = std::make_unique<FlatIndex>(kBadDim, 0, false);
         auto refine = std::make_unique<RefineIndex>(*base, 2, false);
         return filled({std::move(base), std::move(refine)});
     }},
    {"RefineIvfPq", false,
     [] {
         std::unique_ptr<Index> base = trained_ivf(4);
         auto refine = std::make_unique<RefineIndex>(*base, 3, false);
         return filled({std::move(base), std::move(refine)});
     }},
};

class BadValues : public ::testing::TestWithParam<BadValueKind> {};

// The k smallest non-NaN distances over live rows, ties by row, as the exact kinds answer.
std::vector<Neighbor> comparable_knn(const std::vector<float>& data, std::span<const float> q,
                                     std::size_t k) {
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(kBadRows); ++r) {
        if (r == 2 || r == 11) continue;
        const float d = l2_distance_avx2(q.data(), &data[r * kBadDim], kBadDim);
        if (!std::isnan(d)) all.emplace_back(d, r);
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min(k, all.size()));
    std::vector<Neighbor> out;
    for (const auto& [d, r] : all) out.push_back({r, d});
    return out;
}

// NaN distances (NaN rows, or an infinite query against an infinite row) never enter a
// result nor disturb its order; infinite distances keep their place; a NaN query finds
// nothing; and every batch row equals its single query bit for bit.
TEST_P(BadValues, NaNNeverEntersAndOrderHolds) {
    const test::Built built = GetParam().build();
    const Index& index = *built.index;
    const auto data = rows_with_bad_values();
    std::vector<float> queries = test::random_floats(6 * kBadDim, 82);
    std::copy(&data[0], &data[kBadDim], &queries[0]);            // a stored clean row
    std::fill(&queries[kBadDim], &queries[2 * kBadDim], kInf);   // infinite query
    queries[2 * kBadDim + 1] = -kInf;                            // one infinite component
    queries[3 * kBadDim + 6] = kNaN;                             // NaN query
    const std::size_t nq = queries.size() / kBadDim;
    for (std::size_t k : {1u, 10u, 400u}) {
        for (std::size_t q = 0; q < nq; ++q) {
            const auto hits = index.query(test::row(queries, kBadDim, q), k);
            for (std::size_t i = 0; i < hits.size(); ++i) {
                ASSERT_FALSE(std::isnan(hits[i].distance)) << "query " << q << " k " << k;
                if (i > 0) {
                    ASSERT_LE(hits[i - 1].distance, hits[i].distance) << "query " << q;
                }
            }
            if (q == 3) {
                EXPECT_TRUE(hits.empty()) << "k " << k;
            }
            if (GetParam().exact) {
                EXPECT_TRUE(test::same_neighbors(
                    hits, comparable_knn(data, test::row(queries, kBadDim, q), k)))
                    << "query " << q << " k " << k;
            }
        }
        for (std::uint64_t threads : {1u, 2u}) {
            test::ThreadCount tc(threads);
            const auto batch = test::batch_both_ways(index, queries, nq, k);
            for (std::size_t q = 0; q < nq; ++q) {
                EXPECT_TRUE(test::same_neighbors(batch[q],
                                                 index.query(test::row(queries, kBadDim, q), k)))
                    << "query " << q << " k " << k << " threads " << threads;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadValues, ::testing::ValuesIn(kBadValueKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- all-or-nothing changes ----

// Runs change with the 1st, 2nd, ... allocation failing until it completes. After each
// failure (or any refusal) the index must save exactly the bytes it saved before, so
// ids, rows, lists, deletions and training state are all as they were.
// Returns the number of failed attempts, or kRefused when the change is refused outright.
constexpr std::uint64_t kRefused = ~std::uint64_t{0};

// With more threads, allocations up to the start of the workers still come in a fixed
// order; *absorbed tells whether the call that completed had an allocation fail in it.
std::uint64_t expect_all_or_nothing(const Index& index, const std::function<void()>& change,
                                    const std::string& what, std::uint64_t threads = 1,
                                    bool* absorbed = nullptr) {
    test::ThreadCount count(threads);
    for (std::uint64_t nth = 1;; ++nth) {
        const std::string before = test::save_image(index);
        bool failed = false, refused = false;
        {
            test::FailingAllocation fail(nth);
            try {
                change();
                if (absorbed != nullptr) *absorbed = fail.fired();
            } catch (const std::bad_alloc&) {
                failed = fail.fired();
            } catch (const std::exception&) {
                refused = true;
            }
        }
        if (!failed && !refused) return nth - 1;
        EXPECT_EQ(test::save_image(index), before) << what << ", allocation " << nth;
        if (refused) return nth == 1 ? kRefused : nth - 1;
    }
}

class AllOrNothing : public ::testing::TestWithParam<test::Sample> {};

// Adds of every kind, single and batch, with allocation failing at each step in turn;
// the index then still takes the add, answers queries and round-trips through a file.
TEST_P(AllOrNothing, AddsFailAsAWhole) {
    const test::Built built = GetParam().build();
    Index& index = *built.index;
    const std::size_t d = index.dim();
    const auto rows = test::random_floats(3 * d, 83);
    const std::vector<std::int64_t> ids = {1000, 1001, 1002};
    const std::int64_t* batch_ids = index.custom_ids() ? ids.data() : nullptr;
    // Every batch that is taken allocates, so it fails at least once on the way.
    EXPECT_NE(expect_all_or_nothing(index, [&] { index.add_batch(rows, 3, batch_ids); },
                                    "add_batch"),
              0u);
    expect_all_or_nothing(index, [&] { index.add(test::row(rows, d, 0)); }, "add");
    const auto loaded = test::load_image(test::save_image(index));
    EXPECT_EQ(test::save_image(*loaded), test::save_image(index));
}

// A removal that runs out of memory removes nothing: a wrapper must not delete a slot
// its base keeps.
TEST_P(AllOrNothing, RemovalsFailAsAWhole) {
    const test::Built built = GetParam().build();
    Index& index = *built.index;
    const std::vector<std::int64_t> ids = {0, 1, 2, 5, 7, 9, 11, 13, 14, 62, 63, 101, 102, 500};
    const std::uint64_t before = index.size();
    expect_all_or_nothing(index, [&] { index.remove(ids); }, "remove");
    EXPECT_LE(index.size(), before);
    const auto loaded = test::load_image(test::save_image(index));
    EXPECT_EQ(test::save_image(*loaded), test::save_image(index));
}

// A parallel graph add fails as a whole up to the point where its workers start; a
// worker that cannot start costs nothing, since the calling thread links its rows.
TEST(AllOrNothing, GraphAddLinksEveryRowWhenAWorkerCannotStart) {
    const test::Built built = test::hnsw_custom();
    auto& index = dynamic_cast<HNSWIndex&>(*built.index);
    const auto rows = test::random_floats(6 * 3, 87);
    const std::vector<std::int64_t> ids = {1000, 1001, 1002, 1003, 1004, 1005};
    bool absorbed = false;
    EXPECT_NE(expect_all_or_nothing(index, [&] { index.add_batch(rows, 6, ids.data()); },
                                    "add_batch", 2, &absorbed),
              0u);
    EXPECT_TRUE(absorbed);
    EXPECT_EQ(index.size(), 44u);
    // A search as wide as the graph reaches every linked node: each new row finds itself.
    index.set_ef_search(100);
    for (std::size_t r = 0; r < 6; ++r) {
        const auto hits = index.query(test::row(rows, 3, r), 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].id, ids[r]);
        EXPECT_EQ(hits[0].distance, 0.0f);
    }
    EXPECT_NO_THROW(test::load_image(test::save_image(index)));
}

// Training fails as a whole too: the index stays untrained, saves what it saved before
// (a state the loader takes) and can be trained afterwards.
TEST(AllOrNothing, TrainingFailsAsAWhole) {
    for (const test::Sample& sample : test::samples()) {
        const test::Built built = sample.build();
        auto* ivf = dynamic_cast<IVFIndex*>(built.index.get());
        if (ivf == nullptr || ivf->trained()) continue;
        const auto data = test::random_floats(120 * ivf->dim(), 84);
        EXPECT_NE(expect_all_or_nothing(*ivf, [&] { ivf->train(data, 120, 2, 3u); },
                                        sample.name),
                  0u);
        EXPECT_TRUE(ivf->trained()) << sample.name;
        EXPECT_NO_THROW(test::load_image(test::save_image(*ivf))) << sample.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllOrNothing, ::testing::ValuesIn(test::samples()),
                         [](const auto& info) { return std::string(info.param.name); });

IndexOptions options(std::function<void(IndexOptions&)> change) {
    IndexOptions o;
    change(o);
    return o;
}

TEST(MakeIndex, OptionDefaults) {
    const IndexOptions o;
    EXPECT_EQ(o.capacity, 1024u);
    EXPECT_EQ(o.nlist, 100u);
    EXPECT_EQ(o.nprobe, 10u);
    EXPECT_EQ(o.pq_subspaces, 0u);
    EXPECT_EQ(o.pq_centroids, 256u);
    EXPECT_FALSE(o.custom_ids);
}

TEST(MakeIndex, BuildsTheRequestedKind) {
    for (bool custom : {false, true}) {
        const auto custom_opt = [&](IndexOptions& o) { o.custom_ids = custom; };
        auto flat = make_index(IndexType::Flat, 16, options(custom_opt));
        ASSERT_NE(dynamic_cast<FlatIndex*>(flat.get()), nullptr);
        EXPECT_EQ(flat->dim(), 16u);
        EXPECT_EQ(flat->size(), 0u);
        EXPECT_EQ(flat->custom_ids(), custom);

        auto ivf_base = make_index(IndexType::IVF, 16, options(custom_opt));
        auto* ivf = dynamic_cast<IVFIndex*>(ivf_base.get());
        ASSERT_NE(ivf, nullptr);
        EXPECT_EQ(ivf->dim(), 16u);
        EXPECT_EQ(ivf->nlist(), 100u);
        EXPECT_EQ(ivf->nprobe(), 10u);
        EXPECT_EQ(ivf->pq(), nullptr);
        EXPECT_FALSE(ivf->trained());
        EXPECT_EQ(ivf->custom_ids(), custom);
    }

    auto pq_base = make_index(IndexType::IVF, 16, options([](IndexOptions& o) {
                                  o.pq_subspaces = 4;
                                  o.nlist = 200;
                                  o.nprobe = 200;
                              }));
    auto* pq = dynamic_cast<IVFIndex*>(pq_base.get());
    ASSERT_NE(pq, nullptr);
    ASSERT_NE(pq->pq(), nullptr);
    EXPECT_EQ(pq->pq()->num_subspaces(), 4u);
    EXPECT_EQ(pq->pq()->centroids_per_subspace(), 256u);
    EXPECT_EQ(pq->nlist(), 200u);
    EXPECT_EQ(pq->nprobe(), 200u);

    // Fields of the other kind are never looked at.
    for (std::uint64_t centroids : {0u, 1000u}) {
        auto raw = make_index(IndexType::IVF, 16, options([&](IndexOptions& o) {
                                  o.pq_centroids = centroids;
                                  o.capacity = std::numeric_limits<std::uint64_t>::max();
                              }));
        EXPECT_EQ(dynamic_cast<IVFIndex&>(*raw).pq(), nullptr);
    }
    auto flat = make_index(IndexType::Flat, 3, options([](IndexOptions& o) {
                               o.nlist = 0;
                               o.nprobe = 0;
                               o.pq_subspaces = 2;
                               o.pq_centroids = 0;
                           }));
    EXPECT_NE(dynamic_cast<FlatIndex*>(flat.get()), nullptr);
}

struct FactoryError {
    const char* name;
    int type;
    std::size_t dim;
    std::function<void(IndexOptions&)> change;
    bool length_error;
    const char* message;
};

void PrintTo(const FactoryError& c, std::ostream* os) { *os << c.name; }

class MakeIndexError : public ::testing::TestWithParam<FactoryError> {};

TEST_P(MakeIndexError, PropagatesTheFirstFailedCheck) {
    const FactoryError& c = GetParam();
    const IndexOptions opts = options(c.change);
    const auto build = [&] { make_index(static_cast<IndexType>(c.type), c.dim, opts); };
    if (c.length_error) {
        EXPECT_TRUE(throws<std::length_error>(build, c.message));
    } else {
        EXPECT_TRUE(throws<std::invalid_argument>(build, c.message));
    }
}

const auto kNoChange = [](IndexOptions&) {};

const FactoryError kFactoryErrors[] = {
    {"UnknownType", 3, 16, kNoChange, false, "unknown IndexType"},
    {"NegativeType", -1, 16, kNoChange, false, "unknown IndexType"},
    {"FlatDimZero", 0, 0, kNoChange, false, "dim must be >= 1"},
    {"FlatCapacityTooLarge", 0, 16,
     [](IndexOptions& o) { o.capacity = std::numeric_limits<std::uint64_t>::max() / 8; }, true,
     "vector::reserve"},
    {"IvfDimZero", 1, 0, kNoChange, false, "dim must be >= 1"},
    {"IvfNlistTooSmall", 1, 16, [](IndexOptions& o) { o.nlist = 50; }, false,
     "nlist must be in [100, 65535]"},
    {"IvfNlistBeforeDim", 1, 0, [](IndexOptions& o) { o.nlist = 50; }, false,
     "nlist must be in [100, 65535]"},
    {"IvfNprobeZero", 1, 16, [](IndexOptions& o) { o.nprobe = 0; }, false,
     "nprobe must be in [1, nlist]"},
    {"IvfNprobeAboveNlist", 1, 16, [](IndexOptions& o) { o.nprobe = 101; }, false,
     "nprobe must be in [1, nlist]"},
    {"PqNotDividingDim", 1, 16, [](IndexOptions& o) { o.pq_subspaces = 3; }, false,
     "dim must be divisible by num_subspaces"},
    {"PqNoCentroids", 1, 16,
     [](IndexOptions& o) {
         o.pq_subspaces = 4;
         o.pq_centroids = 0;
     },
     false, "centroids_per_subspace must be in [1, 256]"},
    {"PqTooManyCentroids", 1, 16,
     [](IndexOptions& o) {
         o.pq_subspaces = 4;
         o.pq_centroids = 257;
     },
     false, "centroids_per_subspace must be in [1, 256]"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MakeIndexError, ::testing::ValuesIn(kFactoryErrors),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
