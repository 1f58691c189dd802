#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "parallel.h"
#include "test_util.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using detail::parallel_for;

struct ItemError : std::exception {
    explicit ItemError(std::uint64_t i) : item(i) {}
    const char* what() const noexcept override { return "item failed"; }
    std::uint64_t item;
};

TEST(NumThreads, ZeroMeansHardwareCountAndOtherValuesAreTakenAsIs) {
    test::ThreadCount restore(0);
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(num_threads(), hw == 0 ? 1u : hw);
    EXPECT_GE(num_threads(), 1u);
    for (std::uint64_t n : {1u, 3u, 64u}) {
        set_num_threads(n);
        EXPECT_EQ(num_threads(), n);
    }
    set_num_threads(0);
    EXPECT_EQ(num_threads(), hw == 0 ? 1u : hw);
}

TEST(ParallelFor, ZeroItemsNeverCallsTheFunction) {
    for (std::uint64_t threads : {1u, 4u}) {
        test::ThreadCount tc(threads);
        std::atomic<int> calls{0};
        parallel_for(0, [&](std::uint64_t) { ++calls; });
        EXPECT_EQ(calls.load(), 0);
    }
}

TEST(ParallelFor, OneWorkerRunsItemsInOrderOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    // One thread configured, or a single item however many threads are configured.
    for (auto [threads, n] : {std::pair<std::uint64_t, std::uint64_t>{1, 50}, {8, 1}}) {
        test::ThreadCount tc(threads);
        std::vector<std::uint64_t> order;
        parallel_for(n, [&](std::uint64_t i) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            order.push_back(i);
        });
        ASSERT_EQ(order.size(), n);
        for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
    }
}

TEST(ParallelFor, EveryItemRunsExactlyOnceOnManyThreads) {
    for (std::uint64_t threads : {2u, 3u, 4u, 16u}) {
        test::ThreadCount tc(threads);
        const std::uint64_t n = 2000;
        std::vector<std::atomic<int>> hits(n);
        std::mutex m;
        std::set<std::thread::id> seen;
        parallel_for(n, [&](std::uint64_t i) {
            hits[i].fetch_add(1);
            std::lock_guard<std::mutex> lock(m);
            seen.insert(std::this_thread::get_id());
        });
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
        EXPECT_LE(seen.size(), threads);
    }
}

// With more threads configured than items, each item gets its own thread, the caller's
// among them: all three items must be able to run at the same time.
TEST(ParallelFor, MoreThreadsThanItemsUsesOneThreadPerItemIncludingTheCaller) {
    test::ThreadCount tc(8);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> arrived{0};
    std::mutex m;
    std::set<std::thread::id> seen;
    std::atomic<bool> all_met{true};
    parallel_for(3, [&](std::uint64_t) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.insert(std::this_thread::get_id());
        }
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < 3) {
            if (std::chrono::steady_clock::now() > deadline) {
                all_met = false;
                return;
            }
            std::this_thread::sleep_for(100us);
        }
    });
    EXPECT_TRUE(all_met.load()) << "items did not run concurrently";
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.count(caller), 1u);
}

// Batch work nests (a query batch over an index whose queries split work again, PQ
// training that assigns in blocks): inner calls must still run every item exactly once.
TEST(ParallelFor, NestedCallsRunEveryInnerItemOnce) {
    test::ThreadCount tc(4);
    const std::uint64_t outer = 16, inner = 50;
    std::vector<std::atomic<int>> hits(outer * inner);
    parallel_for(outer, [&](std::uint64_t i) {
        parallel_for(inner, [&](std::uint64_t j) { hits[i * inner + j].fetch_add(1); });
    });
    for (std::size_t x = 0; x < hits.size(); ++x) ASSERT_EQ(hits[x].load(), 1) << x;
}

TEST(ParallelFor, SingleThreadFailureStopsLaterItemsAndKeepsTheException) {
    test::ThreadCount tc(1);
    std::vector<std::uint64_t> ran;
    try {
        parallel_for(10, [&](std::uint64_t i) {
            ran.push_back(i);
            if (i == 4) throw ItemError(i);
        });
        FAIL() << "no exception";
    } catch (const ItemError& e) {
        EXPECT_EQ(e.item, 4u);
    }
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// Two items fail while others are still sleeping: exactly one exception, of its own
// type, arrives only after every running item has finished, and nothing runs later.
TEST(ParallelFor, FirstFailureIsRethrownAfterAllWorkersJoined) {
    test::ThreadCount tc(4);
    const std::uint64_t n = 20000;
    std::atomic<int> running{0};
    std::atomic<std::uint64_t> started{0};
    try {
        parallel_for(n, [&](std::uint64_t i) {
            ++started;
            ++running;
            if (i == 3 || i == 6) {
                --running;
                throw ItemError(i);
            }
            std::this_thread::sleep_for(200us);
            --running;
        });
        FAIL() << "no exception";
    } catch (const ItemError& e) {
        EXPECT_TRUE(e.item == 3 || e.item == 6) << e.item;
        EXPECT_EQ(running.load(), 0) << "an item was still running when the error arrived";
    }
    const std::uint64_t seen = started.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.load(), seen) << "a worker kept taking items after the call returned";
    EXPECT_LT(seen, n) << "items not yet taken must not run after a failure";
}

// Workers are kept between loops; a child of fork has none of them and starts its own,
// rather than handing items to threads that do not exist there and waiting forever.
TEST(ParallelFor, KeptWorkersServeLaterLoopsAndAForkedChild) {
    test::ThreadCount tc(3);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> hits(50);
        parallel_for(hits.size(), [&](std::uint64_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    }
    // Forked once the workers are parked, holding nothing: a worker still freeing its task
    // could hold the allocator's lock (the sanitizer's allocator does not reset it in the
    // child), and the child would stop at its first allocation.
    std::this_thread::sleep_for(200ms);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::alarm(20);  // a hang ends the child with SIGALRM
        std::atomic<int> sum{0};
        parallel_for(100, [&](std::uint64_t i) { sum.fetch_add(static_cast<int>(i)); });
        ::_exit(sum.load() == 4950 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A service counts where and how often it runs, and can stop the call.
class CountingService final : public CallService {
public:
    explicit CountingService(int stop_at = 0) : stop_at_(stop_at) {}
    void serve(CallControl& control) noexcept override {
        ++calls;
        if (std::this_thread::get_id() != owner) ++foreign;
        if (stop_at_ != 0 && calls >= stop_at_) control.cancel();
    }
    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<int> foreign{0};

private:
    int stop_at_;
};

// The installing thread serves between its items and while it waits for the others
// (a worker's long item does not keep it from serving), the workers never serve, and a
// stop the service asks for fails the loop as a whole.
TEST(CallService, RunsOnTheCallingThreadOnlyAndCanStopTheLoop) {
    for (std::uint64_t threads : {1u, 2u}) {
        test::ThreadCount tc(threads);
        for (const int stop_at : {0, 3}) {
            CallControl control;
            CountingService service(stop_at);
            bool stopped = false;
            const auto start = std::chrono::steady_clock::now();
            {
                const CallScope scope(&control, &service);
                try {
                    std::atomic<bool> worker_busy{false};
                    parallel_for(4, [&](std::uint64_t) {
                        if (std::this_thread::get_id() != service.owner) {
                            // A worker's item: long, and it never polls.
                            worker_busy = true;
                            std::this_thread::sleep_for(400ms);
                        } else if (threads == 2) {
                            // Leaves the worker an item before taking the rest.
                            for (int t = 0; t < 2000 && !worker_busy; ++t) {
                                std::this_thread::sleep_for(1ms);
                            }
                        } else {
                            for (int t = 0; t < 40; ++t) {
                                std::this_thread::sleep_for(10ms);
                                detail::poll_cancel();
                            }
                        }
                        // With a worker beside it the caller polls only at item
                        // starts, before the worker is busy: it serves while it waits.
                    });
                } catch (const Cancelled&) {
                    stopped = true;
                }
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(service.foreign.load(), 0) << threads;
            EXPECT_EQ(stopped, stop_at != 0) << threads;
            if (stop_at == 0) {
                // About one service per interval over at least 400 ms of work.
                EXPECT_GE(service.calls.load(), 4) << threads;
            } else {
                EXPECT_LT(took, 2s) << threads;
            }
        }
    }
}

TEST(CallService, NotInheritedByNestedScopesAndRestoredAfterThem) {
    CallControl control, inner_control;
    CountingService outer, inner;
    const CallScope scope(&control, &outer);
    {
        const CallScope nested(&inner_control, &inner);
        std::this_thread::sleep_for(CallService::kInterval + 5ms);
        detail::poll_cancel();
    }
    {
        const CallScope plain(&control);
        std::this_thread::sleep_for(CallService::kInterval + 5ms);
        detail::poll_cancel();
    }
    EXPECT_EQ(inner.calls.load(), 1);
    EXPECT_EQ(outer.calls.load(), 0);
    std::this_thread::sleep_for(CallService::kInterval + 5ms);
    detail::poll_cancel();
    EXPECT_EQ(outer.calls.load(), 1);
}

}  // namespace
}  // namespace tavrin
