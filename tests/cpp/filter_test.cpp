/*
 * Tests searches limited to an allow-list against several index kinds. A shared fixture supplies
 * 300 rows, six queries and a list mixing live, deleted, unknown and repeated ids. Each kind is
 * filled the same way, then its filtered answers are compared with a reference: a full flat query
 * cut down to the allowed rows, the same query asked singly, or the same ids in unprepared form.
 * Trained kinds are trained before they are filled. The last test compares grouped and single-row
 * norm computation and uses no index.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <set>
#include <vector>

#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "product_filter.h"
#include "refine_index.h"
#include "test_util.h"

// Filtered search: only allowed ids come back; exact kinds stay exact.
namespace tavrin {
namespace {

constexpr std::size_t kDim = 12;
// Sequential ids run from 0 to 299, and literal ids in the tests rely on it: with 1000 rows, 999
// would no longer be unknown.
constexpr std::size_t kRows = 300;

// Answers query() through a FlatIndex and nothing else, so filtered queries take the
// Index default: asking for ever more neighbours.
class QueryOnly : public Index {
public:
    // Keeps a reference, so the wrapped index must outlive this object. Since add and remove do
    // nothing here, rows change only through the wrapped index, and this view sees the change at
    // once.
    explicit QueryOnly(const FlatIndex& inner) : inner_(inner) {}
    void add(std::span<const float>) override {}
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override {
        ++calls_;
        return inner_.query(vec, k);
    }
    std::uint64_t remove(std::span<const std::int64_t>) override { return 0; }
    void write(detail::Writer&) const override {}
    std::uint64_t slots() const override { return inner_.slots(); }
    bool custom_ids() const override { return inner_.custom_ids(); }
    std::uint64_t size() const override { return inner_.size(); }
    std::uint64_t dim() const override { return inner_.dim(); }

    mutable int calls_ = 0;

private:
    const FlatIndex& inner_;
};

// The exact answer among allowed live rows: the full query with the rest taken out.
std::vector<Neighbor> allowed_part(const FlatIndex& flat, std::span<const float> q,
                                   std::size_t k, const std::vector<std::int64_t>& allowed) {
    // As a set, repeated ids count once, and unknown or deleted ids match nothing the full query
    // returns.
    const std::set<std::int64_t> keep(allowed.begin(), allowed.end());
    std::vector<Neighbor> out;
    // Asking for size() neighbours returns every live row in rank order, so dropping the others
    // leaves the allowed ones correctly ranked.
    for (const Neighbor& n : flat.query(q, flat.size())) {
        if (keep.count(n.id) != 0 && out.size() < k) out.push_back(n);
    }
    return out;
}

struct Fixture {
    std::vector<float> rows = test::random_floats(kRows * kDim, 60);
    std::vector<float> queries = test::random_floats(6 * kDim, 61);
    // Deleted (5), unknown (-3, 999), repeated (40) ids, and rows 40-99 step 3.
    std::vector<std::int64_t> allowed = {5, -3, 999, 40};
    Fixture() {
        // Adds 20 ids, 40 to 97; 40 is now listed twice.
        for (std::int64_t id = 40; id < 100; id += 3) allowed.push_back(id);
    }
    void fill(Index& index) const {
        index.add_batch(rows, kRows, nullptr);
        // Both ids are also in the allow-list, so a filter that looks only at the list and not at
        // deletions would return them.
        const std::int64_t gone[] = {5, 43};
        index.remove(gone);
    }
    std::span<const float> query(std::size_t i) const { return {queries.data() + i * kDim, kDim}; }
};

class FilteredSearch : public ::testing::TestWithParam<Metric> {};

TEST_P(FilteredSearch, ExactKindsReturnTheExactAllowedTopK) {
    const Fixture f;
    FlatIndex flat(kDim, 0, false, GetParam());
    FlatIndex base(kDim, 0, false, GetParam());
    RefineIndex refine(base, 1000, false);
    // All 100 lists are probed, so no row is missed and the answer can be held to the exact one.
    IVFIndex ivf(kDim, 100, 100, false, GetParam());
    ivf.train(f.rows, kRows, 3, 9u);
    f.fill(flat);
    f.fill(refine);
    f.fill(ivf);
    const QueryOnly fallback(flat);
    for (std::size_t i = 0; i < 6; ++i) {
        // 1 and 5 cut the allowed rows short; 40 asks for more than there are.
        for (std::size_t k : {1u, 5u, 40u}) {
            const auto want = allowed_part(flat, f.query(i), k, f.allowed);
            // Of the 20 ids from 40 to 97, 43 is deleted, which leaves 19; 5, -3, 999 and the
            // second 40 add nothing. So k = 40 gives 19 hits.
            EXPECT_EQ(want.size(), std::min<std::size_t>(k, 19));
            EXPECT_TRUE(test::same_neighbors(flat.query_filtered(f.query(i), k, f.allowed), want));
            EXPECT_TRUE(test::same_neighbors(ivf.query_filtered(f.query(i), k, f.allowed), want));
            EXPECT_TRUE(
                test::same_neighbors(refine.query_filtered(f.query(i), k, f.allowed), want));
            EXPECT_TRUE(
                test::same_neighbors(fallback.query_filtered(f.query(i), k, f.allowed), want));
        }
    }
}

TEST_P(FilteredSearch, BatchesEqualSingleQueriesForSharedAndPerRowLists) {
    const Fixture f;
    test::ThreadCount tc(3);
    FlatIndex flat(kDim, 0, false, GetParam());
    // Only 6 lists are probed and product codes are used, so results may be inexact. This test
    // therefore compares batches with single queries of the same index, not with the flat answer.
    IVFIndex base(kDim, 100, 6, false, GetParam());
    base.enable_pq(4, 8);
    base.train(f.rows, kRows, 3, 8u);
    RefineIndex refine(base, 3, false);
    f.fill(flat);
    // The base gets its rows through the refine index, and is later queried on its own as well.
    f.fill(refine);
    const QueryOnly fallback(flat);
    std::vector<std::vector<std::int64_t>> lists(6);
    for (std::size_t i = 0; i < 6; ++i) {
        // Start and step differ by row: list 0 is 0, 7, ..., 294 (43 ids), list 5 is 5, 17, ...,
        // 293 (25 ids). A batch that mixes up its rows' lists would show.
        for (std::int64_t id = static_cast<std::int64_t>(i); id < 300; id += 7 + i) {
            lists[i].push_back(id);
        }
    }
    // One row allows nothing while its neighbours do. Clear it before the spans are taken, as they
    // keep the size they saw.
    lists[4].clear();
    std::vector<std::span<const std::int64_t>> per_row(lists.begin(), lists.end());
    const std::span<const std::int64_t> shared[] = {f.allowed};
    // A list naming a large share of the rows (with a deleted, an unknown and a repeated
    // id) takes the exact index's scan over every row.
    std::vector<std::int64_t> many = {5, 999, 2, 2};
    // Adds 150 even ids, all live, so about half of the 298 live rows are allowed.
    for (std::int64_t id = 0; id < 300; id += 2) many.push_back(id);
    const std::span<const std::int64_t> dense[] = {many};
    for (const Index* index : std::initializer_list<const Index*>{&flat, &base, &refine,
                                                                 &fallback}) {
        for (std::size_t form = 0; form < 3; ++form) {
            // Form 0 passes six lists, one per row; forms 1 and 2 pass a single list that applies
            // to every row, hence index 0 in the comparison below.
            const std::span<const std::span<const std::int64_t>> spans =
                form == 0   ? std::span<const std::span<const std::int64_t>>(per_row)
                : form == 1 ? std::span<const std::span<const std::int64_t>>(shared)
                            : std::span<const std::span<const std::int64_t>>(dense);
            const auto batch = test::batch_both_ways(*index, f.queries, 6, 8, spans);
            for (std::size_t i = 0; i < 6; ++i) {
                EXPECT_TRUE(test::same_neighbors(
                    batch[i], index->query_filtered(f.query(i), 8, spans[form == 0 ? i : 0])))
                    << "row " << i << " form " << form;
            }
        }
    }
}

// A prepared list answers exactly as the ids it holds, single and batched, and follows
// the index through adds and removals: what it remembers of one state is never used for
// another.
TEST_P(FilteredSearch, PreparedListsAnswerAsTheirIdsThroughAddsAndRemovals) {
    const Fixture f;
    test::ThreadCount tc(2);
    FlatIndex flat(kDim, 0, false, GetParam());
    IVFIndex ivf(kDim, 100, 20, false, GetParam());
    ivf.train(f.rows, kRows, 3, 9u);
    IVFIndex pq_base(kDim, 100, 20, false, GetParam());
    pq_base.enable_pq(4, 8);
    pq_base.train(f.rows, kRows, 3, 8u);
    RefineIndex refine(pq_base, 3, false);
    HNSWIndex graph(kDim, 8, 40, 16, false, 5u, 0, GetParam());
    // The fallback is left out because it has no rows of its own; it follows the flat index.
    std::vector<Index*> kinds = {&flat, &ivf, &refine, &graph};
    for (Index* index : kinds) f.fill(*index);
    const QueryOnly fallback(flat);
    // Ids up to 330 name rows that come later; 5 and 43 are deleted.
    std::vector<std::int64_t> some = f.allowed, many;
    // Unknown at first; it names a live row once 40 more rows take ids 300 to 339.
    some.push_back(320);
    for (std::int64_t id = 330; id >= 0; id -= 2) many.push_back(id);
    const std::vector<std::int64_t> none;
    // Built once and reused by all five indexes at every stage, so anything remembered for one
    // index or state would give wrong answers if applied to another. Order must match the raw
    // lists below.
    const AllowedIds prepared[] = {AllowedIds(some), AllowedIds(many), AllowedIds(none)};
    const std::vector<std::int64_t>* raw[] = {&some, &many, &none};

    const auto check = [&](const char* stage) {
        for (const Index* index : std::initializer_list<const Index*>{&flat, &ivf, &refine,
                                                                     &graph, &fallback}) {
            for (std::size_t l = 0; l < 3; ++l) {
                const std::span<const std::int64_t> shared[] = {*raw[l]};
                // The expected answer is computed anew from the raw ids at each stage, so it
                // follows the adds and removals.
                const auto plain = test::batch_both_ways(*index, f.queries, 6, 7, shared);
                const auto batch = index->query_batch_filtered(f.queries, 6, 7, prepared[l]);
                for (std::size_t i = 0; i < 6; ++i) {
                    const auto one = index->query_filtered(f.query(i), 7, prepared[l]);
                    EXPECT_TRUE(test::same_neighbors(one, plain[i]))
                        << stage << " list " << l << " row " << i;
                    EXPECT_TRUE(test::same_neighbors(batch[i], plain[i]))
                        << stage << " list " << l << " row " << i;
                }
            }
        }
    };
    check("first");
    check("again");  // answered from what the lists remember
    const std::vector<float> more = test::random_floats(40 * kDim, 62);
    // 40 and 64 are in both non-empty lists, 2 only in the long one. Live allowed rows in the
    // short list go from 19 to 20 after the adds, then to 18.
    const std::int64_t gone[] = {40, 64, 2};
    for (Index* index : kinds) index->add_batch(more, 40, nullptr);
    check("after adds");
    for (Index* index : kinds) index->remove(gone);
    check("after removals");
}

TEST(FilteredSearch, MaskListsNameSequentialIdsOnly) {
    const Fixture f;
    FlatIndex custom(kDim, 0, true, Metric::L2);
    std::vector<std::int64_t> ids(kRows);
    for (std::size_t i = 0; i < kRows; ++i) ids[i] = 1000 + static_cast<std::int64_t>(i);
    custom.add_batch(f.rows, kRows, ids.data());
    // The flag marks the list as made from a mask, whose positions mean nothing in an index with
    // custom ids, so the query must throw.
    const AllowedIds from_mask(std::vector<std::int64_t>{1, 1000}, true);
    EXPECT_THROW(custom.query_filtered(f.query(0), 3, from_mask), std::invalid_argument);
    // The same numbers given as ids are accepted: 1 is unknown here and 1000 is row 0, so one hit
    // remains.
    const AllowedIds by_id(std::vector<std::int64_t>{1, 1000});
    const auto hits = custom.query_filtered(f.query(0), 3, by_id);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, 1000);
}

// These run as Metrics/FilteredSearch; the prefix keeps them apart from the plain tests of suite
// FilteredSearch, which use another fixture class.
INSTANTIATE_TEST_SUITE_P(Metrics, FilteredSearch,
                         ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine));

TEST(FilteredSearch, IvfFindsOnlyWhatItsProbedListsHold) {
    const Fixture f;
    IVFIndex ivf(kDim, 100, 1, false, Metric::L2);
    ivf.train(f.rows, kRows, 3, 9u);
    f.fill(ivf);
    const auto near = ivf.query(f.query(0), 3);
    ASSERT_FALSE(near.empty());
    // Every row but the ones of the single probed list, and the nearest of those.
    const auto probed = ivf.query(f.query(0), kRows);
    std::set<std::int64_t> in_list;
    for (const Neighbor& n : probed) in_list.insert(n.id);
    std::vector<std::int64_t> others;
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(kRows); ++id) {
        if (in_list.count(id) == 0) others.push_back(id);
    }
    // Filtering must not widen the probing: the allowed rows all lie in other lists, so nothing is
    // found.
    EXPECT_TRUE(ivf.query_filtered(f.query(0), 3, others).empty());
    others.push_back(near[0].id);
    const auto one = ivf.query_filtered(f.query(0), 3, others);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, near[0].id);
}

// Norms of four rows at a time are each row's filter_norm, bit for bit: for every row
// count around the groups of four, rows too large for the filter (NaN) among them.
TEST(FilterNorms, RowsAtATimeEqualOneRowAtATime) {
    for (const std::size_t dim : {1u, 3u, 8u, 129u}) {
        // Covers no rows, tails of one to three, and one or two full groups with and without a
        // tail.
        for (std::size_t n = 0; n <= 9; ++n) {
            std::vector<float> rows = test::random_floats(n * dim, 300 + n);
            // Row 2 falls in the tail when n is 3 and inside the first group of four from n = 4
            // on.
            if (n > 2) rows[2 * dim] = 3e30f;  // squared past the filter's limit
            // No norm is negative, so a row left unwritten would show up.
            std::vector<float> got(n, -1.0f);
            detail::filter_norms_into(rows.data(), n, dim, got.data());
            for (std::size_t r = 0; r < n; ++r) {
                const float want = detail::filter_norm(rows.data() + r * dim, dim);
                // Bits are compared because == would accept 0.0 for -0.0; two NaNs pass whatever
                // their bits.
                EXPECT_TRUE(std::memcmp(&got[r], &want, sizeof(float)) == 0 ||
                            (std::isnan(got[r]) && std::isnan(want)))
                    << "dim " << dim << " n " << n << " row " << r;
            }
            // The comparison above would also pass if both functions gave the same finite value,
            // so NaN is checked on its own.
            if (n > 2) {
                EXPECT_TRUE(std::isnan(got[2]));
            }
        }
    }
}

}  // namespace
}  // namespace tavrin
