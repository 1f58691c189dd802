#include <atomic>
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
    void save(std::ostream&) const override {}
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
    {"UnknownType", 2, 16, kNoChange, false, "unknown IndexType"},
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
