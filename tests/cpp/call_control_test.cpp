// Stopping long calls through a CallControl, and the progress they report: a stopped call
// leaves its object exactly as before (the saved image is compared), and reporting
// changes no result.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "call_control.h"
#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "kmeans.h"
#include "metric_policy.h"
#include "pq_codebook.h"
#include "refine_index.h"
#include "serialize.h"
#include "test_util.h"

namespace tavrin::test {
namespace {

// Runs fn under control and cancels it from another thread once `after` units of
// progress are done (0: before it starts). Returns whether fn threw Cancelled.
template <typename Fn>
bool cancelled_after(std::uint64_t after, Fn&& fn) {
    CallControl control;
    if (after == 0) control.cancel();
    std::atomic<bool> finished{false};
    std::thread canceller([&] {
        while (!finished.load() && control.done() < after) std::this_thread::yield();
        control.cancel();
    });
    bool stopped = false;
    {
        const CallScope scope(&control);
        try {
            fn();
        } catch (const Cancelled&) {
            stopped = true;
        }
    }
    finished.store(true);
    canceller.join();
    return stopped;
}

// Runs fn under a control that cancels it at its polls-th check for a stop request.
// Returns whether fn threw Cancelled.
template <typename Fn>
bool stopped_at_poll(std::uint64_t polls, Fn&& fn) {
    CallControl control;
    control.cancel_at_poll(polls);
    const CallScope scope(&control);
    try {
        fn();
    } catch (const Cancelled&) {
        return true;
    }
    return false;
}

// The checks for a stop request fn makes when it runs to the end.
template <typename Fn>
std::uint64_t polls_made(Fn&& fn) {
    constexpr std::uint64_t kMany = std::uint64_t{1} << 40;
    CallControl control;
    control.cancel_at_poll(kMany);
    {
        const CallScope scope(&control);
        fn();
    }
    return kMany - control.polls_left();
}

std::unique_ptr<HNSWIndex> small_graph(Metric metric = Metric::L2) {
    return std::make_unique<HNSWIndex>(16, 8, 40, 32, false, 7, 64, metric);
}

// How a graph stores its rows: the float rows, or codes with or without them.
struct Storage {
    Codec codec;
    bool keep_vectors;
};

std::unique_ptr<HNSWIndex> small_graph(Metric metric, Storage storage,
                                       const std::vector<float>& sample) {
    auto graph = std::make_unique<HNSWIndex>(16, 8, 40, 32, false, 7, 64, metric,
                                             storage.codec, storage.keep_vectors);
    graph->train(sample, sample.size() / 16);
    return graph;
}

class StoppedGraphAdd
    : public ::testing::TestWithParam<std::tuple<std::uint64_t, Metric, Storage>> {};

// Some of the rows link into a graph that already has rows (whose links the new rows
// rewrite), then the add is stopped: the graph, ids, entry point and level draws are
// those of before, and the next add builds what it would have built without the stop.
TEST_P(StoppedGraphAdd, LeavesTheGraphAsBefore) {
    const auto [threads, metric, storage] = GetParam();
    ThreadCount count(threads);
    const std::size_t dim = 16, old = 600, n = 4000;
    const std::vector<float> first = random_floats(old * dim, 1);
    const std::vector<float> more = random_floats(n * dim, 2);
    auto graph = small_graph(metric, storage, first);
    graph->add_batch(first, old, nullptr);
    const std::string before = save_image(*graph);

    EXPECT_TRUE(cancelled_after(n / 8, [&] { graph->add_batch(more, n, nullptr); }));
    EXPECT_EQ(save_image(*graph), before);

    if (threads == 1) {
        auto fresh = small_graph(metric, storage, first);
        fresh->add_batch(first, old, nullptr);
        fresh->add_batch(more, n, nullptr);
        graph->add_batch(more, n, nullptr);
        EXPECT_EQ(save_image(*graph), save_image(*fresh));
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndMetrics, StoppedGraphAdd,
                         ::testing::Combine(::testing::Values(1, 2, 4),
                                            ::testing::Values(Metric::L2, Metric::Cosine),
                                            ::testing::Values(Storage{Codec::F32, true},
                                                              Storage{Codec::F16, false},
                                                              Storage{Codec::SQ8, false},
                                                              Storage{Codec::SQ8, true})));

// A large add takes its rows in and links them stage by stage: stopped well past the
// first stage it still leaves the graph as before, and a single-thread add of many
// stages builds the graph that the same rows added in small batches build.
class LargeGraphAdd : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(LargeGraphAdd, StagesChangeNoGraphAndStopAsAWhole) {
    ThreadCount count(GetParam());
    const std::size_t dim = 8, old = 300, n = 20000;
    const std::vector<float> first = random_floats(old * dim, 21);
    const std::vector<float> more = random_floats(n * dim, 22);
    auto graph = std::make_unique<HNSWIndex>(dim, 6, 20, 32, false, 7, 64, Metric::L2);
    graph->add_batch(first, old, nullptr);
    const std::string before = save_image(*graph);
    EXPECT_TRUE(stopped_at_poll(12000, [&] { graph->add_batch(more, n, nullptr); }));
    EXPECT_EQ(save_image(*graph), before);
    if (GetParam() != 1) return;

    graph->add_batch(more, n, nullptr);
    auto pieces = std::make_unique<HNSWIndex>(dim, 6, 20, 32, false, 7, 64, Metric::L2);
    pieces->add_batch(first, old, nullptr);
    for (std::size_t at = 0; at < n; at += 2500) {
        pieces->add_batch(std::span<const float>(more).subspan(at * dim, 2500 * dim), 2500,
                          nullptr);
    }
    EXPECT_EQ(save_image(*graph), save_image(*pieces));
}

INSTANTIATE_TEST_SUITE_P(Threads, LargeGraphAdd, ::testing::Values(1, 2));

// A big IVF add copies rows or codes into its lists in pieces; stopped before the copy
// and after its first piece, the lists go back to what they held (packed 4-bit codes
// included), and the same add run afterwards gives the index a plain add gives.
class StoppedIvfCopy : public ::testing::TestWithParam<std::tuple<bool, Metric>> {};

TEST_P(StoppedIvfCopy, ListsGoBackToTheirSizes) {
    ThreadCount count(1);
    const auto [pq, metric] = GetParam();
    const std::size_t dim = 8, n = 70000, nq = 200, k = 10;
    const std::vector<float> data = random_floats(n * dim, 31);
    const auto make = [&, pq = pq, metric = metric] {
        auto ivf = std::make_unique<IVFIndex>(dim, 100, 100, false, metric);
        if (pq) ivf->enable_pq(4, 16);
        ivf->train(data, 2000, 3, 1);
        ivf->add_batch(data, 1001, nullptr);  // lists end inside a block of packed codes
        return ivf;
    };
    auto plain = make();
    plain->add_batch(data, n, nullptr);
    std::vector<std::int64_t> want_ids(nq * k), got_ids(nq * k);
    std::vector<float> want_d(nq * k), got_d(nq * k);
    plain->query_batch_into(data, nq, k, want_ids.data(), want_d.data());
    // The copy's checks are the add's last two (before rows 0 and 65536).
    auto counted = make();
    const std::uint64_t polls = polls_made([&] { counted->add_batch(data, n, nullptr); });
    for (const std::uint64_t at : {polls - 1, polls}) {
        auto ivf = make();
        const std::string before = save_image(*ivf);
        EXPECT_TRUE(stopped_at_poll(at, [&] { ivf->add_batch(data, n, nullptr); })) << at;
        EXPECT_TRUE(save_image(*ivf) == before) << at;
        ivf->add_batch(data, n, nullptr);
        EXPECT_TRUE(save_image(*ivf) == save_image(*plain)) << at;
        ivf->query_batch_into(data, nq, k, got_ids.data(), got_d.data());
        EXPECT_EQ(got_ids, want_ids) << at;
        EXPECT_EQ(0, std::memcmp(got_d.data(), want_d.data(), want_d.size() * sizeof(float)));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoppedIvfCopy,
                         ::testing::Values(std::make_tuple(false, Metric::L2),
                                           std::make_tuple(false, Metric::Cosine),
                                           std::make_tuple(true, Metric::L2)));

// A seeded single-thread build under a control (which keeps an undo record) is the
// same graph as one without, and counts one unit per row.
TEST(CallControl, GraphBuildUnderAControlIsTheSameGraph) {
    ThreadCount count(1);
    const std::vector<float> first = random_floats(300 * 16, 3);
    const std::vector<float> more = random_floats(500 * 16, 4);
    auto plain = small_graph();
    auto watched = small_graph();
    plain->add_batch(first, 300, nullptr);
    plain->add_batch(more, 500, nullptr);
    CallControl control;
    {
        const CallScope scope(&control);
        watched->add_batch(first, 300, nullptr);
        watched->add_batch(more, 500, nullptr);
    }
    EXPECT_EQ(save_image(*watched), save_image(*plain));
    EXPECT_EQ(control.done(), 800u);
}

// Under a control, memory running out anywhere in a graph add (its undo record
// included) takes the whole add back.
TEST(CallControl, GraphAddUnderAControlFailsAsAWhole) {
    ThreadCount count(1);
    auto graph = small_graph();
    graph->add_batch(random_floats(50 * 16, 13), 50, nullptr);
    const std::vector<float> more = random_floats(20 * 16, 14);
    CallControl control;
    for (std::uint64_t nth = 1;; ++nth) {
        const std::string before = save_image(*graph);
        bool failed = false;
        {
            const CallScope scope(&control);
            FailingAllocation fail(nth);
            try {
                graph->add_batch(more, 20, nullptr);
            } catch (const std::bad_alloc&) {
                failed = fail.fired();
            }
        }
        if (!failed) break;
        ASSERT_EQ(save_image(*graph), before) << "allocation " << nth;
    }
    EXPECT_EQ(graph->size(), 70u);
}

// Every kind's add, and an IVF training (with and without codes) stopped in the middle
// of its k-means or before it starts.
TEST(CallControl, StoppedAddsAndTrainingsChangeNothing) {
    const std::size_t dim = 16, n = 3000;
    const std::vector<float> data = random_floats(n * dim, 5);
    for (const std::uint64_t after : {std::uint64_t{0}, std::uint64_t{2 * n}}) {
        for (const bool pq : {false, true}) {
            IVFIndex ivf(dim, 100, 4, false);
            if (pq) ivf.enable_pq(4, 16);
            const std::string untrained = save_image(ivf);
            EXPECT_TRUE(cancelled_after(after, [&] { ivf.train(data, n, 500, 3); }));
            EXPECT_FALSE(ivf.trained());
            EXPECT_EQ(save_image(ivf), untrained);
            ivf.train(data, n, 5, 3);
            ivf.add_batch(data, 100, nullptr);
            const std::string trained = save_image(ivf);
            EXPECT_TRUE(cancelled_after(0, [&] { ivf.add_batch(data, n, nullptr); }));
            EXPECT_EQ(save_image(ivf), trained);
        }
    }
    IVFIndex base(dim, 100, 4, false);
    base.enable_pq(4, 16);
    base.train(data, n, 3, 1);
    RefineIndex refine(base, 4, false);
    refine.add_batch(data, 500, nullptr);
    const std::string refine_before = save_image(refine);
    EXPECT_TRUE(cancelled_after(0, [&] { refine.add_batch(data, n, nullptr); }));
    EXPECT_EQ(save_image(refine), refine_before);
    EXPECT_EQ(base.size(), 500u);
}

TEST(CallControl, StoppedCodebookTrainingKeepsTheOldCodebook) {
    const std::size_t dim = 16, n = 20000;
    const std::vector<float> data = random_floats(n * dim, 6);
    PQCodebook pq(dim, 4, 16);
    pq.train(data, n, 3, 1);
    const std::vector<std::uint8_t> code = pq.encode(row(data, dim, 7));
    std::vector<float> table(4 * 16);
    pq.compute_adc_table(row(data, dim, 9), table);
    EXPECT_TRUE(cancelled_after(n * 4, [&] { pq.train(data, n, 100, 2); }));
    EXPECT_EQ(pq.encode(row(data, dim, 7)), code);
    std::vector<float> again(4 * 16);
    pq.compute_adc_table(row(data, dim, 9), again);
    EXPECT_EQ(again, table);
}

// Writing stops between blocks: no temporary file is left and the previous file stays;
// reading stops too, both from a file and from memory.
TEST(CallControl, StoppedSaveAndLoadLeaveNoTrace) {
    TempDir dir;
    const std::size_t dim = 8;
    FlatIndex old(dim, 16, false);
    old.add_batch(random_floats(10 * dim, 7), 10, nullptr);
    save_index(old, dir / "index");
    const std::string old_image = save_image(old);
    FlatIndex big(dim, 16, false);
    big.add_batch(random_floats(300000 * dim, 8), 300000, nullptr);

    EXPECT_TRUE(cancelled_after(0, [&] { save_index(big, dir / "index"); }));
    std::ifstream in(dir / "index", std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(on_disk, old_image);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    EXPECT_TRUE(cancelled_after(0, [&] { index_to_bytes(big); }));
    const std::string image = save_image(big);
    EXPECT_TRUE(cancelled_after(0, [&] { load_index(dir / "index"); }));
    EXPECT_TRUE(cancelled_after(0, [&] { index_from_bytes(image); }));
}

// Progress: k-means counts its row passes up to the total it announced (the outer
// call's total wins), array batches count their rows, and neither changes a result.
// Every kind's add counts each of its rows once, so a bar over an add moves and ends at
// its total (a Flat add and a raw IVF add used to count nothing).
TEST(CallControl, EveryAddCountsEachRowOnce) {
    ThreadCount count(2);
    const std::size_t dim = 16, n = 70000;  // more than one piece of every copy loop
    const std::vector<float> data = random_floats(n * dim, 11);
    FlatIndex flat(dim, 0, false, Metric::L2), sq8(dim, 0, false, Metric::Cosine, Codec::SQ8);
    sq8.train(std::span<const float>(data.data(), 1000 * dim), 1000);
    IVFIndex raw(dim, 100, 4, false), coded(dim, 100, 4, false), base(dim, 100, 4, false);
    coded.enable_pq(4, 16);
    base.enable_pq(4, 16);
    for (IVFIndex* ivf : {&raw, &coded, &base}) {
        ivf->train(std::span<const float>(data.data(), 5000 * dim), 5000, 2, 5u);
    }
    RefineIndex refine(base, 2, false);
    HNSWIndex graph(dim, 4, 8, 8, false, 3u, 0);
    const std::pair<const char*, Index*> kinds[] = {
        {"flat", &flat}, {"flat sq8", &sq8}, {"ivf", &raw}, {"ivf pq", &coded},
        {"refine", &refine}, {"graph", &graph}};
    for (const auto& [name, index] : kinds) {
        const std::size_t rows = index == &graph ? 3000 : n;
        CallControl control;
        {
            const CallScope scope(&control);
            index->add_batch(std::span<const float>(data.data(), rows * dim), rows, nullptr);
        }
        EXPECT_EQ(control.done(), rows) << name;
    }
}

TEST(CallControl, ProgressReachesTheTotalAndChangesNoResult) {
    ThreadCount count(2);
    const std::size_t dim = 16, n = 2500;
    const std::vector<float> data = random_floats(n * dim, 9);
    IVFIndex plain(dim, 100, 4, false), watched(dim, 100, 4, false);
    plain.enable_pq(4, 16);
    watched.enable_pq(4, 16);
    plain.train(data, n, 4, 5);
    CallControl train;
    {
        const CallScope scope(&train);
        watched.train(data, n, 4, 5);
    }
    EXPECT_EQ(train.total(), n * 5 * (1 + 4));
    EXPECT_EQ(train.done(), train.total());
    EXPECT_EQ(save_image(watched), save_image(plain));

    plain.add_batch(data, n, nullptr);
    watched.add_batch(data, n, nullptr);
    std::vector<std::int64_t> ids_plain(300 * 10), ids_watched(300 * 10);
    std::vector<float> d_plain(300 * 10), d_watched(300 * 10);
    plain.query_batch_into(data, 300, 10, ids_plain.data(), d_plain.data());
    CallControl batch;
    {
        const CallScope scope(&batch);
        watched.query_batch_into(data, 300, 10, ids_watched.data(), d_watched.data());
    }
    EXPECT_EQ(batch.done(), 300u);
    EXPECT_EQ(ids_watched, ids_plain);
    EXPECT_EQ(0, std::memcmp(d_watched.data(), d_plain.data(), d_plain.size() * sizeof(float)));
}

// cluster() is the coarse step of an IVF index of the same metric: the file of a
// trained index holds exactly its centroids. Labels are the nearest under the metric.
TEST(Cluster, SameCentroidsAsTheIndexAndNearestLabels) {
    const std::size_t dim = 8, n = 1500, k = 100;
    const std::vector<float> data = random_floats(n * dim, 10);
    for (const Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine}) {
        const detail::KMeansResult r = cluster(data.data(), n, dim, k, 6, 11, metric);
        IVFIndex ivf(dim, k, 1, false, metric);
        ivf.train(data, n, 6, 11);
        const std::string image = save_image(ivf);
        const std::string centroids(reinterpret_cast<const char*>(r.centroids.data()),
                                    r.centroids.size() * sizeof(float));
        EXPECT_NE(image.find(centroids), std::string::npos);
        ASSERT_EQ(r.labels.size(), n);
        for (std::size_t i = 0; i < n; i += 37) {
            const float* x = data.data() + i * dim;
            const MetricPolicy policy(metric);
            const float got = policy.distance(&r.centroids[r.labels[i] * dim],
                                              norm_avx2(&r.centroids[r.labels[i] * dim], dim), x,
                                              norm_avx2(x, dim), dim);
            for (std::size_t c = 0; c < k; ++c) {
                const float d = policy.distance(&r.centroids[c * dim],
                                                norm_avx2(&r.centroids[c * dim], dim), x,
                                                norm_avx2(x, dim), dim);
                EXPECT_LE(got, d + 1e-5f * std::abs(d) + 1e-6f) << "row " << i;
            }
        }
    }
}

TEST(Cluster, RefusesBadInput) {
    std::vector<float> data = random_floats(20 * 4, 12);
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { cluster(data.data(), 20, 4, 0, 5, 1, Metric::L2); }, "k must be >= 1"));
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { cluster(data.data(), 20, 4, 21, 5, 1, Metric::L2); },
        "k must not exceed the number of rows"));
    data[33] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { cluster(data.data(), 20, 4, 3, 5, 1, Metric::L2); },
        "training vectors must be finite"));
}

}  // namespace
}  // namespace tavrin::test
