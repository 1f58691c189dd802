/*
 * Exercises RefineIndex as a wrapper over a FlatIndex or IVFIndex. Vectors and removals enter
 * through the wrapper, which passes them on and keeps its slots aligned with the base's; a query
 * takes candidates from the base and ranks them again by exact distance. The shared state is the
 * base's wrapped_ flag, set while a wrapper lives and cleared when it goes, so each test declares
 * the base before the wrapper. The tests cover refused constructions, the number of candidates
 * fetched, exact results, errors that must change nothing, and the mapping between ids and slots.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flat_index.h"
#include "ivf_index.h"
#include "refine_index.h"
#include "test_util.h"

namespace tavrin {
namespace {

using test::brute_knn;
using test::row;
using test::same_neighbors;
using test::throws;

// A FlatIndex that records the k of every query and the ids of every removal it gets.
class RecordingFlat : public FlatIndex {
public:
    using FlatIndex::FlatIndex;

    // The lock covers just the recording, so concurrent queries can still search in parallel.
    // Query is const, which is why the mutex and ks are mutable.
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ks.push_back(k);
        }
        return FlatIndex::query(vec, k);
    }
    // Copies the ids, since the span only views the caller's memory. Unlike query, this takes no
    // lock, so removals must not overlap.
    std::uint64_t remove(std::span<const std::int64_t> ids) override {
        removals.emplace_back(ids.begin(), ids.end());
        return FlatIndex::remove(ids);
    }

    mutable std::mutex mutex;
    mutable std::vector<std::size_t> ks;
    std::vector<std::vector<std::int64_t>> removals;
};

// Keeps the order of the hits, so comparing the result checks the ranking as well as the set of
// ids.
std::vector<std::int64_t> ids_of(const std::vector<Neighbor>& hits) {
    std::vector<std::int64_t> out;
    for (const Neighbor& h : hits) out.push_back(h.id);
    return out;
}

// One refused construction. A row may break several rules at once, and error names the one that
// must be reported first.
struct WrapCase {
    const char* name;
    bool base_custom;
    int base_history;  // 0: never used, 1: holds a vector, 2: held one that was removed
    bool base_wrapped;
    std::size_t k_factor;
    const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WrapCase. Failures then show the case name instead of raw bytes.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

// The rows fix the order of the checks: emptiness, k_factor, custom ids, already wrapped.
// EmptinessBeforeKFactor, for example, breaks all four rules and must report the first;
// KFactorBeforeCustomIds drops the stored vector and so breaks the other three.
const WrapCase kWrapCases[] = {
    {"HoldsVectors", false, 1, false, 1, "base index must be empty"},
    {"HeldVectorsThatWereRemoved", false, 2, false, 1, "base index must be empty"},
    {"EmptinessBeforeKFactor", true, 1, true, 0, "base index must be empty"},
    {"KFactorZero", false, 0, false, 0, "k_factor must be >= 1"},
    {"KFactorBeforeCustomIds", true, 0, true, 0, "k_factor must be >= 1"},
    {"CustomIdBase", true, 0, false, 2, "base index must not use custom ids"},
    {"CustomIdsBeforeWrapped", true, 0, true, 2, "base index must not use custom ids"},
    {"AlreadyWrapped", false, 0, true, 2, "base index is already wrapped by another RefineIndex"},
};

class RefineConstruction : public ::testing::TestWithParam<WrapCase> {};

TEST_P(RefineConstruction, RefusesInOrderAndLeavesTheBaseAsItWas) {
    const WrapCase& c = GetParam();
    FlatIndex base(2, 0, c.base_custom);
    const std::vector<float> v = {1, 2};
    const std::int64_t id = 0;
    // Id 0 fits both kinds of base: it is passed explicitly with custom ids, and it is also the
    // first sequential id, so the removal below finds the vector either way.
    if (c.base_history > 0) base.add_batch(v, 1, c.base_custom ? &id : nullptr);
    if (c.base_history > 1) base.remove({&id, 1});
    // A custom-id base cannot be wrapped for real, so its flag is set by hand.
    std::optional<RefineIndex> first;
    if (c.base_wrapped && !c.base_custom && c.base_history == 0) {
        // The optional is declared outside this block because destroying the wrapper would clear
        // the flag before the refusal is tested.
        first.emplace(base, 1, false);
    } else if (c.base_wrapped) {
        base.wrapped_ = true;
    }
    // Taken after the setup, so the comparison at the end sees just what the refused constructor
    // did.
    const std::string before = test::save_image(base);

    EXPECT_TRUE(throws<std::invalid_argument>([&] { RefineIndex(base, c.k_factor, false); },
                                              c.error));
    // A refusal must neither set the flag nor clear the one held by an earlier wrapper.
    EXPECT_EQ(base.wrapped_.load(), c.base_wrapped);
    EXPECT_EQ(test::save_image(base), before);
}

// The generator turns each row's name into the test name, so names must be unique and limited to
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Cases, RefineConstruction, ::testing::ValuesIn(kWrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefineIndex, BaseCanBeWrappedAgainOnceTheWrapperIsGone) {
    FlatIndex base(3, 0, false);
    {
        RefineIndex first(base, 2, false);
        EXPECT_TRUE(base.wrapped_.load());
        EXPECT_FALSE(first.wrapped_.load());
        EXPECT_EQ(&first.base(), &base);
        EXPECT_EQ(first.k_factor(), 2u);
        EXPECT_EQ(first.dim(), 3u);
        EXPECT_TRUE(throws<std::invalid_argument>(
            [&] { RefineIndex(base, 2, false); },
            "base index is already wrapped by another RefineIndex"));
        // The failed second wrap must not release the hold of the first.
        EXPECT_TRUE(base.wrapped_.load());
    }
    EXPECT_FALSE(base.wrapped_.load());
    {
        // The base has sequential ids, yet its wrapper may use custom ones.
        RefineIndex second(base, 1, true);
        EXPECT_TRUE(base.wrapped_.load());
        EXPECT_TRUE(second.custom_ids());
    }
    EXPECT_FALSE(base.wrapped_.load());
}

// A wrapper over a wrapper would save a file that no loader takes back, so it is
// refused, after every other check, and the refused wrapper stays usable and unwrapped.
TEST(RefineIndex, AWrapperIsNoBase) {
    const std::size_t dim = 3;
    const auto data = test::random_floats(20 * dim, 60);
    FlatIndex base(dim, 0, false);
    RefineIndex inner(base, 1, false);
    // Here the base is empty, k_factor is valid and custom ids are off in inner, so the kind of
    // base is the one reason left to refuse.
    EXPECT_TRUE(throws<std::invalid_argument>([&] { RefineIndex(inner, 3, true); },
                                              "base must be a FlatIndex or an IVFIndex"));
    EXPECT_FALSE(inner.wrapped_.load());
    EXPECT_TRUE(throws<std::invalid_argument>([&] { RefineIndex(inner, 0, false); },
                                              "k_factor must be >= 1"));
    inner.add_batch(data, 20, nullptr);
    EXPECT_TRUE(throws<std::invalid_argument>([&] { RefineIndex(inner, 3, false); },
                                              "base index must be empty"));
    // With k_factor 1 the flat base supplies just 5 candidates, which are already the true
    // nearest, so the result must match brute force.
    EXPECT_TRUE(same_neighbors(inner.query(row(data, dim, 4), 5),
                               brute_knn(data, dim, row(data, dim, 4), 5)));
    EXPECT_NO_THROW(test::load_image(test::save_image(inner)));
}

// The base is asked for min(k * k_factor, live vectors).
TEST(RefineIndex, FetchesKTimesKFactorCappedAtTheLiveCount) {
    const std::size_t dim = 2;
    const auto data = test::random_floats(10 * dim, 61);
    RecordingFlat base(dim, 0, false);
    RefineIndex refine(base, 10, false);
    refine.add_batch(data, 10, nullptr);
    const auto q = row(data, dim, 0);

    struct Ask {
        std::size_t k_factor, k, fetched, returned;
    };
    // The top bit of size_t alone. Times a k_factor of 2 it wraps to 0, so a plain product would
    // fetch nothing; the expected fetch is the live count, 10.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
    // In {3, 4, 10, 4} the product 12 is capped at the 10 live vectors, while the caller still
    // gets its 4.
    for (const Ask& a : {Ask{10, 3, 10, 3}, Ask{2, 3, 6, 3}, Ask{1, 1, 1, 1}, Ask{3, 4, 10, 4},
                         Ask{2, huge, 10, 10}}) {
        refine.set_k_factor(a.k_factor);
        base.ks.clear();
        EXPECT_EQ(refine.query(q, a.k).size(), a.returned);
        // Comparing the whole vector also checks that the base was asked exactly once.
        EXPECT_EQ(base.ks, std::vector<std::size_t>{a.fetched}) << a.k_factor << " x " << a.k;
    }

    const std::int64_t gone[] = {1, 2, 3, 4};
    EXPECT_EQ(refine.remove(gone), 4u);
    refine.set_k_factor(10);
    base.ks.clear();
    EXPECT_EQ(refine.query(q, 3).size(), 3u);
    // Four of ten vectors are gone, so 3 * 10 = 30 is capped at 6: the cap follows live vectors,
    // not slots.
    EXPECT_EQ(base.ks, std::vector<std::size_t>{6});

    EXPECT_TRUE(throws<std::invalid_argument>([&] { refine.set_k_factor(0); },
                                              "k_factor must be >= 1"));
    EXPECT_EQ(refine.k_factor(), 10u);
}

// Covers three ways to an empty answer: nothing added yet, k of zero, and everything removed.
TEST(RefineIndex, EmptyResultsWithoutLiveVectorsOrForZeroK) {
    const std::vector<float> q = {0.5f, 0.5f};
    FlatIndex base(2, 0, false);
    RefineIndex refine(base, 4, false);
    EXPECT_TRUE(refine.query(q, 5).empty());
    refine.add_batch(test::random_floats(6, 62), 3, nullptr);
    EXPECT_TRUE(refine.query(q, 0).empty());
    const std::int64_t all[] = {0, 1, 2};
    EXPECT_EQ(refine.remove(all), 3u);
    EXPECT_TRUE(refine.query(q, 5).empty());
    EXPECT_EQ(base.size(), 0u);
}

class RefineOverPQ : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 8, kN = 300;

    // Training stores no vectors, so the base still counts as empty and a test can wrap it
    // afterwards.
    void SetUp() override {
        data_ = test::random_floats(kN * kDim, 63);
        base_.enable_pq(4, 16);
        base_.train(data_, kN, 5, 4u);
    }

    IVFIndex base_{kDim, 100, 100, false};
    std::vector<float> data_;
};

// Candidates are re-scored with exact distances; with every vector fetched the answer
// is the brute-force one, and with fewer it is still exact for what was fetched.
TEST_F(RefineOverPQ, ReturnsExactDistances) {
    RefineIndex refine(base_, 1000, false);
    refine.add_batch(data_, kN, nullptr);
    std::vector<bool> deleted(kN, false);
    std::vector<std::int64_t> gone;
    // Deletes every fifth row, 60 of 300, which leaves 240 live.
    for (std::size_t r = 0; r < kN; r += 5) {
        deleted[r] = true;
        gone.push_back(static_cast<std::int64_t>(r));
    }
    refine.remove(gone);
    EXPECT_EQ(base_.size(), refine.size());
    const auto queries = test::random_floats(10 * kDim, 64);
    for (std::size_t q = 0; q < 10; ++q) {
        const auto query = row(queries, kDim, q);
        // 10 * 1000 exceeds the 240 live vectors, so all of them are re-scored and the approximate
        // PQ ranking cannot affect the answer.
        refine.set_k_factor(1000);
        EXPECT_TRUE(same_neighbors(refine.query(query, 10),
                                   brute_knn(data_, kDim, query, 10, deleted)));
        // Now just 20 candidates are fetched, and PQ may miss a true neighbour. The checks below
        // therefore test the distances and their order, not which ids come back.
        refine.set_k_factor(2);
        const auto hits = refine.query(query, 10);
        ASSERT_EQ(hits.size(), 10u);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_FALSE(deleted[hits[i].id]);
            // Compared without tolerance, so the wrapper must give the same float as this kernel.
            // Sequential ids equal row numbers, which lets the id index data_ and deleted.
            EXPECT_EQ(hits[i].distance,
                      l2_distance_avx2(query.data(), &data_[hits[i].id * kDim], kDim));
            if (i > 0) {
                EXPECT_LE(hits[i - 1].distance, hits[i].distance);
            }
        }
    }
    // Batches give the same answers as single queries, odd sizes included.
    test::ThreadCount tc(4);
    // The loop above left k_factor at 2, so for k = 4 both the batch and the single queries work
    // from 8 candidates.
    for (std::size_t n : {1u, 7u, 10u}) {
        const auto batch = test::batch_both_ways(refine, queries, n, 4);
        ASSERT_EQ(batch.size(), n);
        for (std::size_t q = 0; q < n; ++q) {
            EXPECT_TRUE(same_neighbors(batch[q], refine.query(row(queries, kDim, q), 4)));
        }
    }
    EXPECT_TRUE(refine.query_batch(queries, 3, 0)[1].empty());
}

TEST_F(RefineOverPQ, ResultIsShortWhenTheBaseFindsFewCandidates) {
    RefineIndex refine(base_, 1, false);
    refine.add_batch(data_, kN, nullptr);
    // Set on the base after wrapping; the wrapper refers to that same object, so its queries
    // narrow too.
    base_.set_nprobe(1);
    const auto q = row(data_, kDim, 0);
    const std::size_t found = base_.query(q, 50).size();
    // Guards the premise: if one probe gave 50 hits, the next check would prove nothing about
    // short results.
    ASSERT_LT(found, 50u);
    EXPECT_EQ(refine.query(q, 50).size(), found);
}

TEST_F(RefineOverPQ, BaseErrorsLeaveTheWrapperUnchanged) {
    IVFIndex untrained(kDim, 100, 1, false);
    RefineIndex refine(untrained, 2, false);
    EXPECT_TRUE(throws<std::logic_error>([&] { refine.add(row(data_, kDim, 0)); },
                                         "train() has not be run yet"));
    EXPECT_TRUE(throws<std::logic_error>([&] { refine.add_batch(data_, 3, nullptr); },
                                         "train() has not be run yet"));
    // A failed add must leave both sides at zero slots, since the wrapper finds its vectors by the
    // base's slot numbers.
    EXPECT_EQ(refine.slots(), 0u);
    EXPECT_EQ(refine.size(), 0u);
    EXPECT_EQ(untrained.slots(), 0u);
    // With nothing stored, queries answer empty without asking the untrained base.
    EXPECT_TRUE(refine.query(row(data_, kDim, 0), 3).empty());
    const auto batch = refine.query_batch(data_, 2, 3);
    // An empty wrapper still returns one list per query.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_TRUE(batch[0].empty() && batch[1].empty());
}

TEST(RefineIndex, IdErrorsComeBeforeTheBaseIsTouched) {
    const std::size_t dim = 2;
    const auto data = test::random_floats(4 * dim, 65);
    FlatIndex base(dim, 0, false);
    RefineIndex refine(base, 2, true);
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { refine.add(row(data, dim, 0)); },
        "ids are required: this index was created with custom ids"));
    const std::int64_t dup[] = {4, 4};
    EXPECT_TRUE(throws<std::invalid_argument>([&] { refine.add_batch(data, 2, dup); },
                                              "duplicate id 4 in this batch"));
    EXPECT_EQ(base.slots(), 0u);
    EXPECT_EQ(refine.slots(), 0u);

    FlatIndex seq_base(dim, 0, false);
    RefineIndex seq(seq_base, 2, false);
    // The batch also holds a duplicate, but the ban on ids is reported first.
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { seq.add_batch(data, 2, dup); },
        "ids are not accepted: this index was created without custom ids"));
    EXPECT_EQ(seq_base.slots(), 0u);
}

// Equal exact distances keep insertion order, not id order; the wrapper's custom ids are
// its own while the base counts slots.
TEST(RefineIndex, TiesKeepSlotOrderAndResultsCarryTheWrapperIds) {
    FlatIndex base(2, 0, false);
    RefineIndex refine(base, 3, true);
    // The first three rows are identical and tie; the fourth lies farther from the origin. Sorting
    // ties by id would give 10, 20, 30 instead of 30, 10, 20.
    const std::vector<float> rows = {1, 1, 1, 1, 1, 1, 5, 5};
    const std::vector<std::int64_t> ids = {30, 10, 20, 7};
    refine.add_batch(rows, 4, ids.data());
    EXPECT_FALSE(base.custom_ids());
    EXPECT_EQ(base.slots(), 4u);
    const std::vector<float> q = {0, 0};
    EXPECT_EQ(ids_of(refine.query(q, 4)), (std::vector<std::int64_t>{30, 10, 20, 7}));
    // With k_factor 3 the base hands over all three tied rows, and slot 0, id 30, must win.
    EXPECT_EQ(ids_of(refine.query(q, 1)), (std::vector<std::int64_t>{30}));
    EXPECT_EQ(ids_of(base.query(q, 4)), (std::vector<std::int64_t>{0, 1, 2, 3}));

    // Single adds go through too (sequential wrapper).
    FlatIndex seq_base(2, 0, false);
    RefineIndex seq(seq_base, 1, false);
    for (std::size_t r = 0; r < 4; ++r) seq.add(row(rows, 2, r));
    EXPECT_EQ(seq_base.slots(), 4u);
    EXPECT_EQ(ids_of(seq.query(q, 4)), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST(RefineIndex, RemoveForwardsTheDeletedSlotsToTheBase) {
    const std::size_t dim = 2;
    const auto data = test::random_floats(4 * dim, 66);
    RecordingFlat base(dim, 0, false);
    RefineIndex refine(base, 5, true);
    const std::vector<std::int64_t> ids = {100, 200, 300, 400};
    refine.add_batch(data, 4, ids.data());

    // 300 is slot 2, 999 is unknown, 100 is slot 0, and the second 300 is already deleted. The
    // base thus gets {2, 0}, in request order, and the count is 2.
    const std::int64_t gone[] = {300, 999, 100, 300};
    EXPECT_EQ(refine.remove(gone), 2u);
    ASSERT_EQ(base.removals.size(), 1u);
    EXPECT_EQ(base.removals[0], (std::vector<std::int64_t>{2, 0}));
    EXPECT_EQ(base.size(), 2u);
    EXPECT_EQ(refine.size(), 2u);
    // Removal keeps the slots, so the numbers of later vectors do not shift.
    EXPECT_EQ(refine.slots(), 4u);
    for (std::size_t r = 0; r < 4; ++r) {
        for (const Neighbor& h : refine.query(row(data, dim, r), 4)) {
            EXPECT_TRUE(h.id == 200 || h.id == 400) << h.id;
        }
    }

    // Nothing to delete still makes the (empty) call.
    const std::int64_t unknown[] = {999, 300};
    EXPECT_EQ(refine.remove(unknown), 0u);
    ASSERT_EQ(base.removals.size(), 2u);
    EXPECT_TRUE(base.removals[1].empty());

    // The freed id comes back under a new slot, aligned with the base.
    refine.add_batch(row(data, dim, 2), 1, &ids[2]);
    // Id 300 now maps to slot 4, while its old slot 2 stays deleted. The query below finds the
    // vector again only if both sides agree on that.
    EXPECT_EQ(base.slots(), 5u);
    const auto hit = refine.query(row(data, dim, 2), 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, 300);
}

}  // namespace
}  // namespace tavrin
