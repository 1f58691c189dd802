/*
 * Checks that a saved index loads back with the same answers and bytes, that damaged or cut images
 * fail with exact messages, and that saving to a path replaces the file in one step. Most tests
 * take a sample image, find fields through layout_of(), patch bytes, and load the result from a
 * stream, a path, memory or a mapping. The replaced operator new at the top reports to
 * AllocationWatch and FailingAllocation through process-wide atomics, so two objects of the same
 * class must not be in use at once. Parameterised suites run the same checks over tables of
 * samples, states, damages and false counts.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "flat_index.h"
#include "hnsw_index.h"
#include "ivf_index.h"
#include "refine_index.h"
#include "sample_indexes.h"
#include "serialize.h"
#include "test_util.h"

// Every operator new of the test program goes through here so that a test can see the
// largest single request made while it watched (see test::AllocationWatch).
namespace {
// Turns the recording of sizes on and off; requests made while it is false leave g_largest alone.
std::atomic<bool> g_watching{false};
// Largest request in bytes since the last AllocationWatch was constructed, taken over the requests
// of all threads.
std::atomic<std::size_t> g_largest{0};
// Allocations left until one is made to fail; 0 means that none will be.
std::atomic<std::uint64_t> g_fail_countdown{0};
// Stays true after the failure until the next FailingAllocation is constructed, so a test can ask
// fired() once the call has returned.
std::atomic<bool> g_failed{false};

// Common path of the operator new forms below: first the planned failure, then the size record,
// then malloc.
void* allocate(std::size_t size) {
    // With a countdown of 3, two requests lower it to 2 and 1 and go through, the third brings it
    // to 0 and throws, and from then on 0 lets requests pass, so one request fails per arming. The
    // test and the decrement are separate steps, so the count is exact only while a single thread
    // allocates, which with_failing_allocations arranges.
    if (g_fail_countdown.load(std::memory_order_relaxed) != 0 && --g_fail_countdown == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    // Recorded before malloc is tried, so a huge request shows up even when the system refuses it.
    if (g_watching.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        // A failed exchange reloads seen with the current value, so the loop ends once this size
        // is stored or another thread has stored one at least as large.
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, while operator new must return a usable pointer for size 0, so
    // one byte is requested instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms turn both real and planned failures into a null pointer, as their callers
// expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
// Memory from the forms above comes from malloc, so the matching delete forms have to hand it to
// free. Replacing just some of them could pair malloc with another allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tavrin::test {
AllocationWatch::AllocationWatch() {
    // Cleared before watching starts, so a size left by an earlier watch cannot be reported by
    // this one.
    g_largest = 0;
    g_watching = true;
}
AllocationWatch::~AllocationWatch() { g_watching = false; }
std::size_t AllocationWatch::largest() const { return g_largest.load(); }
FailingAllocation::FailingAllocation(std::uint64_t nth) {
    // Cleared before arming, so fired() speaks for this object's countdown and not for an earlier
    // one.
    g_failed = false;
    g_fail_countdown = nth;
}
// Disarms a countdown that was not used up; otherwise it would strike an unrelated allocation
// later.
FailingAllocation::~FailingAllocation() { g_fail_countdown = 0; }
bool FailingAllocation::fired() const { return g_failed.load(); }
}  // namespace tavrin::test

namespace tavrin {
namespace {

using test::Built;
using test::ImageLayout;
using test::layout_of;
using test::load_image;
using test::put;
using test::sample_image;
using test::save_image;
using test::throws;

// A file that cannot be opened reads as an empty string rather than an error, so callers compare
// the result with known bytes.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole
// lists.
std::vector<std::string> file_names(const test::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Passes when fn throws E with message head + path + "." + something + ".tmp" + tail: a
// temporary file of this save's own, named after the target.
template <typename E, typename Fn>
::testing::AssertionResult throws_about_temporary(Fn&& fn, const std::string& head,
                                                  const std::filesystem::path& path,
                                                  const std::string& tail) {
    // For the target d/x.idx with head "failed to write " and an empty tail, the message must
    // begin "failed to write d/x.idx." and end in ".tmp".
    const std::string start = head + path.string() + ".", end = ".tmp" + tail;
    try {
        fn();
    } catch (const E& e) {
        const std::string msg = e.what();
        // The typeid test rejects classes derived from E, and the strict length test demands at
        // least one character between the two parts. No slash may follow the start, so the
        // temporary file must lie in the target's own directory.
        if (typeid(e) == typeid(E) && msg.size() > start.size() + end.size() &&
            msg.compare(0, start.size(), start) == 0 &&
            msg.compare(msg.size() - end.size(), end.size(), end) == 0 &&
            msg.find('/', start.size()) == std::string::npos) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "message \"" << msg << "\"";
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

// Queries the original and the loaded index identically, when they can be queried.
void expect_same_answers(const Index& want, const Index& got) {
    // An IVF index cannot be queried before training, whether it stands alone or under a wrapper,
    // so such samples are compared through their fields and bytes alone.
    if (const auto* ivf = dynamic_cast<const IVFIndex*>(&want); ivf && !ivf->trained()) return;
    if (const auto* r = dynamic_cast<const RefineIndex*>(&want)) {
        if (const auto* b = dynamic_cast<const IVFIndex*>(&r->base()); b && !b->trained()) return;
    }
    const std::size_t dim = want.dim();
    const auto queries = test::random_floats(6 * dim, 80);
    for (std::size_t q = 0; q < 6; ++q) {
        // The largest sample has 40 slots, so k = 50 asks for more rows than exist.
        for (std::size_t k : {1u, 3u, 50u}) {
            EXPECT_TRUE(test::same_neighbors(got.query(test::row(queries, dim, q), k),
                                             want.query(test::row(queries, dim, q), k)))
                << "query " << q << " k " << k;
        }
    }
}

class RoundTrip : public ::testing::TestWithParam<test::Sample> {};

TEST_P(RoundTrip, LoadGivesTheSameIndexThroughStreamAndPath) {
    const Built built = GetParam().build();
    const Index& original = *built.index;
    // The stream image is the reference: the file, the byte string and the loaded indexes saved
    // again must all equal it.
    const std::string image = save_image(original);

    test::TempDir dir;
    const auto path = dir / "x.idx";
    save_index(original, path);
    EXPECT_EQ(read_file(path), image);
    // One name in the directory shows that the temporary file used for saving is gone.
    EXPECT_EQ(file_names(dir), std::vector<std::string>{"x.idx"});
    EXPECT_EQ(index_to_bytes(original), image);

    // The four forms read from a stream, a path, memory and a mapping of the file; the mapped one
    // alone must report itself read-only.
    for (int form = 0; form < 4; ++form) {
        const auto loaded = form == 0   ? load_image(image)
                            : form == 1 ? load_index(path)
                            : form == 2 ? index_from_bytes(image)
                                        : load_index_mapped(path);
        EXPECT_EQ(loaded->read_only(), form == 3);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(typeid(*loaded), typeid(original));
        EXPECT_EQ(loaded->dim(), original.dim());
        EXPECT_EQ(loaded->slots(), original.slots());
        EXPECT_EQ(loaded->size(), original.size());
        EXPECT_EQ(loaded->custom_ids(), original.custom_ids());
        EXPECT_EQ(loaded->metric(), original.metric());
        // The flag marks an index that a RefineIndex has claimed. The loaded top-level index must
        // be free, while the base inside a loaded wrapper must be claimed, as checked further
        // down.
        EXPECT_FALSE(loaded->wrapped_.load());
        // Saving again covers stored fields that have no accessor to compare, such as deleted
        // flags and graph links.
        EXPECT_EQ(save_image(*loaded), image);
        expect_same_answers(original, *loaded);

        if (const auto* ivf = dynamic_cast<const IVFIndex*>(&original)) {
            const auto& back = dynamic_cast<const IVFIndex&>(*loaded);
            EXPECT_EQ(back.nlist(), ivf->nlist());
            EXPECT_EQ(back.nprobe(), ivf->nprobe());
            EXPECT_EQ(back.trained(), ivf->trained());
            EXPECT_EQ(back.pq_distance_, ivf->pq_distance_);
            EXPECT_EQ(back.pq() != nullptr, ivf->pq() != nullptr);
            if (ivf->pq() != nullptr) {
                // The codebook exists for untrained PQ indexes too, so it is compared whenever
                // pq() is not null.
                EXPECT_EQ(test::codebook_bytes(*back.pq()), test::codebook_bytes(*ivf->pq()));
            }
        }
        if (const auto* r = dynamic_cast<const RefineIndex*>(&original)) {
            const auto& back = dynamic_cast<const RefineIndex&>(*loaded);
            EXPECT_EQ(back.k_factor(), r->k_factor());
            EXPECT_EQ(typeid(back.base()), typeid(r->base()));
            EXPECT_EQ(back.base().slots(), r->base().slots());
            EXPECT_EQ(back.base().size(), r->base().size());
            EXPECT_TRUE(back.base().wrapped_.load());
        }
    }
}

// Every pad is zeros and puts the elements after its block's count on a multiple of 64
// from the image's start, wherever the stream stood; every form of load gives back the
// same index, which saves both layouts as the original does.
TEST_P(RoundTrip, AlignedImageHasItsBlocksOnTheAlignmentAndLoadsBack) {
    const Built built = GetParam().build();
    const Index& original = *built.index;
    const std::string image = test::save_aligned_image(original);
    const ImageLayout layout = layout_of(image);
    // The layout parser must end exactly at the last byte; a gap would mean that the offsets used
    // below are wrong.
    EXPECT_EQ(layout.end, image.size());
    EXPECT_EQ(test::get<std::uint32_t>(image, layout["version"]), 5u);
    ASSERT_FALSE(layout.pads.empty());
    for (const std::size_t at : layout.pads) {
        const auto pad = static_cast<std::uint8_t>(image[at]);
        ASSERT_LT(pad, 64u) << at;
        // A pad is one length byte at this offset, that many zeros, then the 8-byte count and the
        // elements. With the length byte at offset 40, 40 + 1 + 8 is 49, so 15 zeros bring the
        // elements to 64.
        EXPECT_EQ((at + 1 + pad + 8) % 64, 0u) << "pad at " << at;
        EXPECT_EQ(image.substr(at + 1, pad), std::string(pad, '\0')) << "pad at " << at;
    }
    EXPECT_EQ(index_to_bytes(original, {true}), image);
    EXPECT_EQ(index_to_bytes(original, {false}), save_image(original));
    std::ostringstream shifted(std::ios::binary);
    // Three bytes put the stream off every multiple of 64. The image must come out the same, since
    // pads are counted from its own start and not from the stream's position.
    shifted.write("abc", 3);
    write_index(original, shifted, {true});
    EXPECT_EQ(shifted.str(), "abc" + image);

    test::TempDir dir;
    const auto path = dir / "x.idx";
    save_index(original, path, {true});
    EXPECT_EQ(read_file(path), image);
    for (int form = 0; form < 4; ++form) {
        const auto loaded = form == 0   ? load_image(image)
                            : form == 1 ? load_index(path)
                            : form == 2 ? index_from_bytes(image)
                                        : load_index_mapped(path);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(typeid(*loaded), typeid(original));
        EXPECT_EQ(loaded->read_only(), form == 3);
        EXPECT_EQ(loaded->slots(), original.slots());
        EXPECT_EQ(loaded->size(), original.size());
        EXPECT_EQ(loaded->custom_ids(), original.custom_ids());
        EXPECT_EQ(loaded->metric(), original.metric());
        // The layout a file was read in must not stick to the index: one loaded from an aligned
        // image still saves the plain layout on request, and the aligned one byte for byte.
        EXPECT_EQ(save_image(*loaded), save_image(original)) << form;
        EXPECT_EQ(test::save_aligned_image(*loaded), image) << form;
        expect_same_answers(original, *loaded);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip, ::testing::ValuesIn(test::samples()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every state the API can reach saves a file that loads back as the same index ----

constexpr std::size_t kStateDim = 8;

struct StateKind {
    const char* name;
    // Makes a new, empty index of this kind for the metric; reach() then trains and fills it.
    Built (*make)(Metric);
};

// One of each kind and mode, custom ids and sequential ones among them. The PQ kinds
// take 128 centroids per subspace, so a training set of 100 to 127 rows passes the
// coarse step and then fails the codebook.
const std::vector<StateKind>& state_kinds() {
    // The IVF kinds use 100 clusters, so training needs at least 100 rows, and the PQ ones need
    // 128 for their codebooks. fill() trains with 300 rows, which is enough for both.
    static const std::vector<StateKind> all = {
        {"Flat",
         [](Metric m) { return Built{nullptr, std::make_unique<FlatIndex>(kStateDim, 0, false, m)}; }},
        {"FlatCustom",
         [](Metric m) { return Built{nullptr, std::make_unique<FlatIndex>(kStateDim, 0, true, m)}; }},
        {"IvfRaw",
         [](Metric m) {
             return Built{nullptr, std::make_unique<IVFIndex>(kStateDim, 100, 12, true, m)};
         }},
        {"IvfPq",
         [](Metric m) {
             auto ivf = std::make_unique<IVFIndex>(kStateDim, 100, 12, false, m);
             // Four subspaces split the 8 dimensions into pairs. The call has to come before
             // training, so it is made as part of building the index.
             ivf->enable_pq(4, 128);
             return Built{nullptr, std::move(ivf)};
         }},
        {"IvfPqSdc",
         [](Metric m) {
             auto ivf = std::make_unique<IVFIndex>(kStateDim, 100, 12, true, m);
             ivf->enable_pq(4, 128);
             ivf->pq_distance_ = PQDistance::SDC;
             return Built{nullptr, std::move(ivf)};
         }},
        {"RefineFlat",
         [](Metric m) {
             auto base = std::make_unique<FlatIndex>(kStateDim, 0, false, m);
             // Wrapping works on an empty or untrained base; rows are then added through the
             // wrapper, which keeps the base's slots in step.
             auto index = std::make_unique<RefineIndex>(*base, 3, true);
             return Built{std::move(base), std::move(index)};
         }},
        {"RefineIvfPq",
         [](Metric m) {
             auto base = std::make_unique<IVFIndex>(kStateDim, 100, 20, false, m);
             base->enable_pq(4, 128);
             auto index = std::make_unique<RefineIndex>(*base, 4, false);
             return Built{std::move(base), std::move(index)};
         }},
        {"Hnsw",
         [](Metric m) {
             return Built{nullptr,
                          std::make_unique<HNSWIndex>(kStateDim, 4, 16, 8, true, 5u, 0, m)};
         }},
        {"HnswSequential",
         [](Metric m) {
             return Built{nullptr,
                          std::make_unique<HNSWIndex>(kStateDim, 3, 8, 4, false, 6u, 0, m)};
         }},
    };
    return all;
}

// Found by GoogleTest through argument-dependent lookup; without it a failing test would print the
// bytes of the struct.
void PrintTo(const StateKind& kind, std::ostream* os) { *os << kind.name; }

// The histories that reach() can give an index. Refused calls break a rule of the interface, while
// failed calls run out of memory part-way through.
enum class Reached { Empty, Filled, AfterRemovals, AfterRefusedCalls, AfterFailedCalls };

const char* reached_name(Reached r) {
    switch (r) {
        case Reached::Empty:
            return "Empty";
        case Reached::Filled:
            return "Filled";
        case Reached::AfterRemovals:
            return "AfterRemovals";
        case Reached::AfterRefusedCalls:
            return "AfterRefusedCalls";
        case Reached::AfterFailedCalls:
            return "AfterFailedCalls";
    }
    // Reached just for a value outside the enumerators, since each case above returns.
    return "?";
}

const char* metric_name(Metric m) {
    return m == Metric::L2 ? "L2" : m == Metric::InnerProduct ? "InnerProduct" : "Cosine";
}

// The IVF index that needs training: the index itself or a wrapper's base.
IVFIndex* trainable(Index& index) {
    if (auto* refine = dynamic_cast<RefineIndex*>(&index)) {
        return dynamic_cast<IVFIndex*>(&refine->base());
    }
    return dynamic_cast<IVFIndex*>(&index);
}

// Graph indexes refuse rows with non-finite values, so the rows and the refused calls below depend
// on this.
bool is_graph(const Index& index) { return dynamic_cast<const HNSWIndex*>(&index) != nullptr; }

// n >= 7 rows: row 3 repeats row 1 (a tie) and, where the kind stores such values, row 5
// holds a NaN and row 6 an infinity.
std::vector<float> state_rows(const Index& index, std::size_t n, std::uint32_t seed) {
    auto rows = test::random_floats(n * kStateDim, seed);
    // Two equal rows have the same distance to a query, so a loaded index must break the tie in
    // the same way as the original.
    std::copy_n(&rows[1 * kStateDim], kStateDim, &rows[3 * kStateDim]);
    if (!is_graph(index)) {
        // Row 5 starts at float 40, so this is float 42. Seven rows hold 56 floats, which is why n
        // must be at least 7: row 6 starts at float 48.
        rows[5 * kStateDim + 2] = std::numeric_limits<float>::quiet_NaN();
        rows[6 * kStateDim] = std::numeric_limits<float>::infinity();
    }
    return rows;
}

// Rows get the ids first_id, first_id + 1 and so on when the index takes custom ids. Sequential
// indexes get a null pointer instead, because they refuse ids.
void add_rows(Index& index, std::size_t n, std::uint32_t seed, std::int64_t first_id) {
    const auto rows = state_rows(index, n, seed);
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = first_id + static_cast<std::int64_t>(i);
    index.add_batch(rows, n, index.custom_ids() ? ids.data() : nullptr);
}

// Fixed seeds make a repeated call train on the same rows, so a retry after a failure asks for the
// same thing.
void train_rows(IVFIndex& ivf, std::size_t n) {
    ivf.train(test::random_floats(n * kStateDim, 41), n, 3, 9u);
}

void fill(Index& index) {
    // Trains just when it is still needed, so the function also serves after a training call that
    // was refused, failed or went through.
    if (IVFIndex* ivf = trainable(index); ivf != nullptr && !ivf->trained()) train_rows(*ivf, 300);
    // Seed 51 matters: expect_identical_answers makes these 30 rows again to query with a stored
    // one. Custom ids are 100 to 129, sequential ones 0 to 29.
    add_rows(index, 30, 51, 100);
}

// Passes when fn is refused, with anything but an allocation failure.
::testing::AssertionResult refused(const std::function<void()>& fn) {
    // bad_alloc derives from std::exception, so its handler must come first; otherwise running out
    // of memory would pass for a refusal.
    try {
        fn();
    } catch (const std::bad_alloc&) {
        return ::testing::AssertionFailure() << "allocation failed";
    } catch (const std::exception&) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

// Calls fn with the nth allocation failing, for a few n, until it goes through.
void with_failing_allocations(const std::function<void()>& fn) {
    // With one thread, the nth allocation is the same one on each run.
    test::ThreadCount one(1);
    for (std::uint64_t nth : {1u, 2u, 3u, 5u, 8u, 13u, 40u}) {
        // A call that makes four allocations fails for nth 1, 2 and 3 and goes through at 5, which
        // ends the loop. If the 40th still fails, the call is given up, so the caller must cope
        // with work left undone. The destructor disarms what remains of the count before the next
        // try.
        test::FailingAllocation fail(nth);
        try {
            fn();
            return;
        } catch (const std::bad_alloc&) {
        }
    }
}

// Brings a fresh index to the wanted state. Calls that should be refused are checked here, while
// their effect on the index shows later, when the saved file is compared with it.
void reach(Index& index, Reached state) {
    const bool custom = index.custom_ids();
    const std::int64_t id = 100;
    const auto row = test::random_floats(kStateDim, 42);
    switch (state) {
        case Reached::Empty:
            return;
        case Reached::Filled:
            fill(index);
            return;
        case Reached::AfterRemovals: {
            fill(index);
            // One list for both id schemes. With custom ids, 100, 104 and 129 are live and 3 is
            // unknown; with sequential ids, 3 is live and the others are unknown. 104 appears
            // twice and 77777 exists in neither, so repeats and misses are covered too.
            const std::int64_t gone[] = {100, 104, 129, 77777, 104, 3};
            index.remove(gone);
            // Custom ids continue at 130, just past the 129 that fill() ended with, so none of
            // them is taken.
            add_rows(index, 8, 52, 130);
            if (custom) index.add_batch(row, 1, &id);  // a removed id comes back
            return;
        }
        case Reached::AfterRefusedCalls: {
            if (IVFIndex* ivf = trainable(index)) {
                // Adding to an index that needs training is refused until train() has succeeded.
                EXPECT_TRUE(refused([&] { index.add(row); }));
                // Too few rows for the coarse step; for PQ, enough for it but too few for
                // the codebook.
                EXPECT_TRUE(refused([&] { train_rows(*ivf, ivf->pq() ? 110 : 60); }));
            }
            if (is_graph(index)) {
                std::vector<float> bad = row;
                bad[2] = std::numeric_limits<float>::quiet_NaN();
                EXPECT_TRUE(refused([&] { index.add_batch(bad, 1, custom ? &id : nullptr); }));
            }
            // Ids given to a sequential index, or left out for a custom one, are refused.
            EXPECT_TRUE(refused([&] { index.add_batch(row, 1, custom ? nullptr : &id); }));
            // Filling after the refusals shows that they left the index usable; the calls below
            // then need the trained and filled state.
            fill(index);
            if (custom) {
                EXPECT_TRUE(refused([&] { index.add_batch(row, 1, &id); }));  // id taken
            }
            if (IVFIndex* ivf = trainable(index)) {
                // An index that is already trained refuses to be trained again or to have PQ
                // switched on.
                EXPECT_TRUE(refused([&] { train_rows(*ivf, 300); }));
                EXPECT_TRUE(refused([&] { ivf->enable_pq(2, 4); }));
            }
            if (auto* refine = dynamic_cast<RefineIndex*>(&index)) {
                EXPECT_TRUE(refused([&] { refine->set_k_factor(0); }));
            }
            if (auto* graph = dynamic_cast<HNSWIndex*>(&index)) {
                EXPECT_TRUE(refused([&] { graph->set_ef_search(0); }));
            }
            return;
        }
        case Reached::AfterFailedCalls: {
            if (IVFIndex* ivf = trainable(index)) {
                // May end with the index trained or not, depending on how many allocations the
                // call needs; fill() handles both.
                with_failing_allocations([&] { train_rows(*ivf, 300); });
            }
            fill(index);
            // Each retry uses the same ids from 300 up. With custom ids, an attempt that failed
            // yet kept some of them would make the next one throw for a taken id, which is not a
            // bad_alloc and so fails the test.
            with_failing_allocations([&] { add_rows(index, 8, 54, 300); });
            with_failing_allocations([&] {
                // 101 and 102 are live in the custom kinds, and 5 is live in the sequential ones.
                const std::int64_t gone[] = {101, 102, 5};
                index.remove(gone);
            });
            return;
        }
    }
}

// The rows a call returns, or the message it throws.
using Outcome = std::pair<std::vector<std::vector<Neighbor>>, std::string>;

// Turns a call into a value that can be compared: the rows with an empty message, or no rows with
// the text of the exception. An untrained index can then be checked for throwing the same error
// before and after loading.
template <typename Fn>
Outcome outcome(Fn&& fn) {
    try {
        return {fn(), ""};
    } catch (const std::exception& e) {
        return {{}, e.what()};
    }
}

void expect_alike(const Outcome& got, const Outcome& want, const std::string& what) {
    EXPECT_EQ(got.second, want.second) << what;
    // ASSERT leaves this function when the sizes differ, so the loop cannot index past the shorter
    // list.
    ASSERT_EQ(got.first.size(), want.first.size()) << what;
    for (std::size_t i = 0; i < got.first.size(); ++i) {
        EXPECT_TRUE(test::same_neighbors(got.first[i], want.first[i])) << what << ", row " << i;
    }
}

// Every question a caller can ask, put to both indexes: single and batch queries (rows
// and arrays), filtered ones, at 1 and 2 threads, with a stored row, a NaN query and
// k past the size among them. Answers and errors must match bit for bit.
void expect_identical_answers(const Index& want, const Index& got) {
    const std::size_t nq = 6;
    auto queries = test::random_floats(nq * kStateDim, 43);
    // Query 4 holds the NaN. A loaded index must treat it as the original does, whether that is an
    // answer or an error.
    queries[4 * kStateDim + 1] = std::numeric_limits<float>::quiet_NaN();
    const auto stored = test::random_floats(30 * kStateDim, 51);
    // Query 5 becomes the row that fill() stored in slot 2. That row is one state_rows leaves as
    // generated, so it is in the index unaltered.
    std::copy_n(&stored[2 * kStateDim], kStateDim, &queries[5 * kStateDim]);
    // Mixes ids of both schemes: 100 to 103, 107, 131 and 300 for custom ids, 2 and 3 for
    // sequential ones. Depending on the state, some are live, some deleted and some unknown.
    const std::vector<std::int64_t> allowed = {100, 101, 102, 103, 107, 2, 3, 131, 300};
    const std::span<const std::int64_t> one_list[] = {allowed};
    for (std::uint64_t threads : {1u, 2u}) {
        test::ThreadCount count(threads);
        // A state holds at most 39 slots, so k = 60 asks for more than there are.
        for (std::size_t k : {1u, 4u, 60u}) {
            const std::string at = "threads " + std::to_string(threads) + " k " +
                                   std::to_string(k);
            for (std::size_t q = 0; q < nq; ++q) {
                // Each index answers a plain and a filtered query in one outcome, so an error in
                // either replaces both rows.
                const auto one = [&](const Index& index) {
                    return outcome([&] {
                        return std::vector<std::vector<Neighbor>>{
                            index.query(test::row(queries, kStateDim, q), k),
                            index.query_filtered(test::row(queries, kStateDim, q), k, allowed)};
                    });
                };
                expect_alike(one(got), one(want), at + " query " + std::to_string(q));
            }
            const auto batch = [&](const Index& index) {
                return outcome([&] { return test::batch_both_ways(index, queries, nq, k); });
            };
            expect_alike(batch(got), batch(want), at + " batch");
            const auto filtered = [&](const Index& index) {
                return outcome(
                    [&] { return test::batch_both_ways(index, queries, nq, k, one_list); });
            };
            expect_alike(filtered(got), filtered(want), at + " filtered batch");
        }
    }
}

// Nine kinds, three metrics and five states give 135 tests.
class EveryState
    : public ::testing::TestWithParam<std::tuple<StateKind, Metric, Reached>> {};

// Whatever calls brought an index to its state, refused and failed ones included, its
// file loads back as an index that answers every query identically and saves the same
// bytes again.
TEST_P(EveryState, SavesAFileThatLoadsBackAsTheSameIndex) {
    const auto& [kind, metric, state] = GetParam();
    const Built built = kind.make(metric);
    Index& index = *built.index;
    reach(index, state);
    // Taken after the calls in reach(), so whatever a refused or failed call left behind in the
    // index would be in these bytes.
    const std::string image = save_image(index);
    std::unique_ptr<Index> loaded;
    // Refused or failed calls must not leave a state that saves but is rejected as a corrupt file
    // on loading.
    ASSERT_NO_THROW(loaded = index_from_bytes(image));
    EXPECT_EQ(save_image(*loaded), image);
    EXPECT_EQ(loaded->slots(), index.slots());
    EXPECT_EQ(loaded->size(), index.size());
    EXPECT_EQ(loaded->metric(), index.metric());
    expect_identical_answers(index, *loaded);
}

INSTANTIATE_TEST_SUITE_P(
    States, EveryState,
    ::testing::Combine(::testing::ValuesIn(state_kinds()),
                       ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine),
                       ::testing::Values(Reached::Empty, Reached::Filled, Reached::AfterRemovals,
                                         Reached::AfterRefusedCalls, Reached::AfterFailedCalls)),
    [](const auto& info) {
        // Gives names such as IvfPq_Cosine_Filled. They must be unique, so kind names must not
        // repeat.
        return std::string(std::get<0>(info.param).name) + "_" +
               metric_name(std::get<1>(info.param)) + "_" + reached_name(std::get<2>(info.param));
    });

TEST(IndexFile, LoadedIndexesKeepWorking) {
    // Custom ids: a deleted id may come back, a live one may not.
    auto flat = load_image(sample_image("FlatCustom"));
    const std::vector<float> v = {0.25f, 0.5f, 0.75f};
    const std::int64_t eight = 8, seven = 7;
    // Id 7 sits on a live slot, so the loaded index must have rebuilt its set of taken ids.
    EXPECT_TRUE(throws<std::invalid_argument>([&] { flat->add_batch(v, 1, &seven); },
                                              "id 7 is already in the index"));
    flat->add_batch(v, 1, &eight);
    const auto hit = flat->query(v, 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].id, 8);
    // The returning id 8 takes a new slot: the file had three, and its old slot stays deleted.
    EXPECT_EQ(flat->slots(), 4u);

    // An untrained IVF index still needs training, and can be trained.
    auto ivf_base = load_image(sample_image("IvfPqUntrained"));
    auto& ivf = dynamic_cast<IVFIndex&>(*ivf_base);
    ASSERT_NE(ivf.pq(), nullptr);
    EXPECT_EQ(ivf.pq()->num_subspaces(), 2u);
    EXPECT_EQ(ivf.pq()->centroids_per_subspace(), 4u);
    // The expected text repeats the library's message letter for letter.
    EXPECT_TRUE(throws<std::logic_error>([&] { ivf.add(std::vector<float>(4, 0.0f)); },
                                         "train() has not be run yet"));
    // 100 rows are the fewest that 100 clusters accept. They also cover the four centroids per
    // subspace that came with the file.
    ivf.train(test::random_floats(100 * 4, 81), 100, 2, 1u);
    ivf.add(std::vector<float>(4, 0.0f));
    EXPECT_EQ(ivf.size(), 1u);

    // A loaded wrapper owns its base, which stays claimed and can be tuned.
    auto empty = load_image(sample_image("RefineEmpty"));
    Index& empty_base = dynamic_cast<RefineIndex&>(*empty).base();
    EXPECT_TRUE(empty_base.wrapped_.load());
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { RefineIndex(empty_base, 1, false); },
        "base index is already wrapped by another RefineIndex"));

    auto refine_base = load_image(sample_image("RefineIvfPq"));
    auto& refine = dynamic_cast<RefineIndex&>(*refine_base);
    auto& base = dynamic_cast<IVFIndex&>(refine.base());
    base.set_nprobe(1);
    EXPECT_EQ(base.nprobe(), 1u);
    const auto x = test::random_floats(4, 82);
    refine.add(x);
    // Adding through the wrapper must add to the base as well; equal slot counts show that the two
    // still line up.
    EXPECT_EQ(base.slots(), refine.slots());
    // Widens the search until neither clusters nor approximate codes can hide x: nprobe then
    // covers the 100 clusters, and a k_factor of 100 is more than the 21 stored vectors.
    refine.set_k_factor(100);
    base.set_nprobe(100);
    const auto near = refine.query(x, 1);
    ASSERT_EQ(near.size(), 1u);
    // Ids are sequential here, so the newest row has the number of the last slot.
    EXPECT_EQ(near[0].id, static_cast<std::int64_t>(refine.slots() - 1));
    EXPECT_EQ(near[0].distance, 0.0f);
}

// Delete an id and add it again: the deleted slot keeps the id a live slot holds, and
// such a file is sound.
TEST(IndexFile, DeletedSlotMayRepeatALiveId) {
    std::string image = sample_image("FlatCustom");  // ids 7, 8 (deleted), 9
    // Ids are 8 bytes each, so an offset of 8 is slot 1, the deleted one.
    put<std::int64_t>(image, layout_of(image)["idmap.ids"] + 8, 7);
    std::unique_ptr<Index> index;
    ASSERT_NO_THROW(index = load_image(image));
    EXPECT_EQ(index->size(), 2u);
    const std::int64_t seven = 7;
    // Must find the live slot 0. If the deleted slot that repeats the id took its place in the
    // lookup, nothing would be removed.
    EXPECT_EQ(index->remove({&seven, 1}), 1u);
    EXPECT_EQ(index->size(), 1u);
}

TEST(IndexFile, EmptyFlatIndexIsFiftyEightBytes) {
    const std::string image = sample_image("FlatEmpty");
    ASSERT_EQ(image.size(), 58u);
    std::ostringstream want(std::ios::binary);
    // The parts add up to 58: 4 for the magic, 4 for the version and 1 for the kind make 9; three
    // 8-byte fields make 33; the custom-id byte makes 34; three more counts make 58. A version-2
    // image has no metric byte.
    want.write("LUMO", 4);
    detail::write_pod<std::uint32_t>(want, 2);
    detail::write_pod<std::uint8_t>(want, 1);
    for (std::uint64_t field : {4u, 0u, 0u}) detail::write_pod<std::uint64_t>(want, field);
    detail::write_pod<std::uint8_t>(want, 0);
    for (std::uint64_t field : {0u, 0u, 0u}) detail::write_pod<std::uint64_t>(want, field);
    EXPECT_EQ(image, want.str());
}

TEST(IndexFile, EveryCutShortImageIsTruncated) {
    for (const test::Sample& s : test::samples()) {
        for (const std::string& name : {std::string(s.name), "Aligned" + std::string(s.name)}) {
            const std::string& image = sample_image(name);
            // Loads each image once for each shorter length and form, so the work grows with the
            // square of the image size; this is why the samples are kept small.
            for (std::size_t len = 0; len < image.size(); ++len) {
                ASSERT_TRUE(throws<std::runtime_error>([&] { load_image(image.substr(0, len)); },
                                                       "truncated file"))
                    << name << " cut at " << len << " of " << image.size();
                // The span covers just the first len bytes of the full image, so the reader must
                // stop at the span's end although more bytes follow in memory.
                ASSERT_TRUE(throws<std::runtime_error>(
                    [&] { index_from_bytes(std::span(image.data(), len)); }, "truncated file"))
                    << name << " cut at " << len << " of " << image.size();
            }
        }
    }
}

TEST(IndexFile, StreamStopsRightAfterTheIndexWhilePathAndBytesWantNothingMore) {
    test::TempDir dir;
    for (const test::Sample& s : test::samples()) {
        const std::string image = sample_image(s.name);
        // Two indexes and a letter in one stream. Each load must consume its own image and not a
        // byte more, or the next load would start in the wrong place.
        std::istringstream two(image + sample_image("FlatSequential") + "Z", std::ios::binary);
        EXPECT_EQ(save_image(*load_index(two)), image) << s.name;
        EXPECT_EQ(save_image(*load_index(two)), sample_image("FlatSequential")) << s.name;
        EXPECT_EQ(two.get(), 'Z');

        const auto path = dir / (std::string(s.name) + ".idx");
        // A path or a byte string stands for one index, so the same extra byte that a stream
        // leaves unread is an error there.
        write_file(path, image + "Z");
        EXPECT_TRUE(throws<std::runtime_error>([&] { load_index(path); },
                                               "corrupt file: unexpected data after the index"))
            << s.name;
        EXPECT_TRUE(throws<std::runtime_error>([&] { index_from_bytes(image + "Z"); },
                                               "corrupt file: unexpected data after the index"))
            << s.name;
    }
}

// ---- damaged files ----

using Patch = std::function<void(std::string&, const ImageLayout&)>;

// "list*" names the first cluster that holds entries.
std::size_t offset_of(const ImageLayout& layout, std::string field) {
    // If cluster 17 is the first filled one, "list*.slots" becomes "list17.slots". With no filled
    // cluster, at(0) throws instead of patching some other place.
    const auto star = field.find("list*");
    if (star != std::string::npos) {
        field.replace(star, 5, "list" + std::to_string(layout.filled_lists.at(0)));
    }
    return layout[field];
}

template <typename T>
Patch set(std::string field, T value, std::size_t index = 0) {
    // Captures by value because the patch is kept in a static table long after this call. The
    // offset is looked up when the patch runs, since each sample has its own layout. The index
    // counts elements of T: 2 with an 8-byte id means 16 bytes on.
    return [=](std::string& image, const ImageLayout& layout) {
        put<T>(image, offset_of(layout, field) + index * sizeof(T), value);
    };
}

Patch shift(std::string field, std::int64_t delta) {
    return [=](std::string& image, const ImageLayout& layout) {
        const std::size_t at = offset_of(layout, field);
        // A negative delta works through unsigned wrap-around: -1 becomes 2^64 - 1, and adding
        // that to a count of 4 gives 3.
        put<std::uint64_t>(image, at, test::get<std::uint64_t>(image, at) + delta);
    };
}

// Graph damage that needs the image's own levels: the first level-0 node, the first
// node with an upper level.
std::size_t first_node_with(const std::string& image, const ImageLayout& layout, bool upper) {
    // Levels are stored as one byte per node, so the position in that block is the node's number.
    // A sample without such a node throws rather than leaving the image undamaged.
    const auto n = test::get<std::uint64_t>(image, layout["levels.count"]);
    for (std::size_t s = 0; s < n; ++s) {
        if ((image[layout["levels"] + s] != 0) == upper) return s;
    }
    throw std::out_of_range("no such node");
}

void hnsw_raise_level(std::string& image, const ImageLayout& layout) {
    // The node now claims an upper level, but no link block for it is added, so the length of the
    // upper block no longer fits the levels.
    image[layout["levels"] + first_node_with(image, layout, false)] = 1;
}

void hnsw_entry_below_top(std::string& image, const ImageLayout& layout) {
    // The entry point has to be a node of the highest level, and the sample has nodes above level
    // 0.
    put<std::uint64_t>(image, layout["entry"], first_node_with(image, layout, false));
}

// The first upper block that holds a link now points at a level-0 node.
// One slot in two lists, another in none: the first filled list's first slot becomes the
// second filled list's first.
void ivf_slot_twice(std::string& image, const ImageLayout& layout) {
    // Gives the offset of the first slot in the i-th cluster that holds entries.
    const auto slot_of = [&](std::size_t i) {
        return layout["list" + std::to_string(layout.filled_lists.at(i)) + ".slots"];
    };
    // The lists still hold as many entries as the index has slots, so comparing totals cannot show
    // this damage; the loader has to track each slot.
    put<std::uint32_t>(image, slot_of(0), test::get<std::uint32_t>(image, slot_of(1)));
}

void hnsw_upper_link_to_low_node(std::string& image, const ImageLayout& layout) {
    const auto low = static_cast<std::uint32_t>(first_node_with(image, layout, false));
    const auto words = test::get<std::uint64_t>(image, layout["upper.count"]);
    // An upper block is one count word and room for m links, so with m = 4 it takes five words.
    // Level-0 blocks have room for twice as many.
    const std::size_t block = 1 + test::get<std::uint64_t>(image, layout["m"]);
    for (std::size_t at = 0; at < words; at += block) {
        const std::size_t offset = layout["upper"] + at * 4;
        // A count above zero means the first link is in use; it sits one word, 4 bytes, after the
        // count. Writing into an empty block would change nothing the loader checks.
        if (test::get<std::uint32_t>(image, offset) != 0) {
            put<std::uint32_t>(image, offset + 4, low);
            return;
        }
    }
    throw std::out_of_range("no upper link");
}

// What the stream form throws: std::runtime_error for Runtime, std::invalid_argument for Invalid.
enum class Raised { Runtime, Invalid };

// One damaged file: the patches are applied in order to a copy of the sample's image, and the load
// must then fail with this message. For Invalid cases the message is written without the "corrupt
// file: " that loading by path puts in front.
struct Damage {
    const char* name;
    const char* sample;
    std::vector<Patch> patches;
    Raised raised;
    const char* message;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// Large enough to overflow products: with the 4 rows of FlatSequential, 2^62 x 4 is 2^64, which
// wraps to 0 in 64 bits. A loader that multiplied without a check would take the shape for an
// empty one.
const std::uint64_t kBig = std::uint64_t{1} << 62;
const Raised R = Raised::Runtime;
const Raised I = Raised::Invalid;

const std::vector<Damage>& damages() {
    // Each case has to break one rule while passing the checks that come before it, so the message
    // shows which check fired and in what order they run. With n raised from 4 to 5 at dim 3, 15
    // floats are expected and 12 are there, a length mismatch; with n lowered to 3, the 12 exceed
    // the expected 9, which is another message. A change to a sample's rows, ids or seed can move
    // a case onto a different check. Names must be unique.
    static const std::vector<Damage> all = {
        // Header.
        {"BadMagic", "FlatSequential", {set<char>("magic", 'X', 3)}, R, "not a lumo index file"},
        {"Version4", "IvfRaw", {set<std::uint32_t>("version", 4)}, R,
         "unsupported format version"},
        {"Version0", "IvfRaw", {set<std::uint32_t>("version", 0)}, R, "unsupported format version"},
        {"Kind4", "FlatSequential", {set<std::uint8_t>("kind", 4)}, R, "unknown index kind"},
        {"UnknownMetric", "FlatCosine", {set<std::uint8_t>("metric", 3)}, R,
         "corrupt file: unknown metric"},
        {"UnknownIvfMetric", "IvfRawCosine", {set<std::uint8_t>("metric", 255)}, R,
         "corrupt file: unknown metric"},
        {"RefineBaseMetric", "RefineIvfPqIp", {set<std::uint8_t>("base.metric", 0)}, R,
         "corrupt file: RefineIndex base has a different metric"},
        {"RefineBaseUnknownMetric", "RefineIvfPqIp", {set<std::uint8_t>("base.metric", 7)}, R,
         "corrupt file: unknown metric"},
        // A version-2 image relabelled 3 reads its first body byte (dim 3) as the metric.
        {"Version2BodyAsVersion3", "FlatSequential", {set<std::uint32_t>("version", 3)}, R,
         "corrupt file: unknown metric"},
        {"Kind0", "RefineFlat", {set<std::uint8_t>("kind", 0)}, R, "unknown index kind"},
        // Flat body.
        {"FlatDimZero", "FlatSequential", {set<std::uint64_t>("dim", 0)}, R,
         "corrupt file: invalid FlatIndex shape"},
        {"FlatShapeOverflow", "FlatSequential", {set<std::uint64_t>("dim", kBig)}, R,
         "corrupt file: invalid FlatIndex shape"},
        {"FlatMoreSlotsThanRows", "FlatSequential", {shift("n", 1)}, R,
         "corrupt file: FlatIndex data length mismatch"},
        {"FlatFewerSlotsThanRows", "FlatSequential", {shift("n", -1)}, R,
         "corrupt file: vector length exceeds expected size"},
        // Id map.
        {"IdMapSlotCount", "FlatSequential", {shift("idmap.slots", 1)}, R,
         "corrupt file: id map slot count mismatch"},
        {"IdMapCustomByte", "FlatSequential", {set<std::uint8_t>("idmap.custom", 2)}, R,
         "corrupt file: invalid id map shape"},
        {"IdMapCustomWithoutIds", "FlatSequential", {set<std::uint8_t>("idmap.custom", 1)}, R,
         "corrupt file: invalid id map shape"},
        {"IdMapIdsWithoutCustom", "FlatCustom", {set<std::uint8_t>("idmap.custom", 0)}, R,
         "corrupt file: invalid id map shape"},
        {"IdMapFlagsShort", "FlatSequential", {shift("idmap.flags.count", -1)}, R,
         "corrupt file: invalid deleted flags length"},
        {"IdMapFlagsLong", "FlatSequential", {shift("idmap.flags.count", 1)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"IdMapFlagValue", "FlatSequential", {set<std::uint8_t>("idmap.flags", 2, 3)}, R,
         "corrupt file: invalid deleted flag value"},
        // Slot 2 (live id 9) takes the id of live slot 0.
        {"IdMapDuplicateLiveId", "FlatCustom", {set<std::int64_t>("idmap.ids", 7, 2)}, R,
         "corrupt file: duplicate live id"},
        // Negative ids, in a live slot (0) or a deleted one (1).
        {"IdMapNegativeLiveId", "FlatCustom", {set<std::int64_t>("idmap.ids", -1, 0)}, R,
         "corrupt file: negative id"},
        {"IdMapNegativeDeletedId", "FlatCustom", {set<std::int64_t>("idmap.ids", -8, 1)}, R,
         "corrupt file: negative id"},
        {"RefineIdMapNegative", "RefineFlat", {set<std::int64_t>("idmap.ids", -11, 0)}, R,
         "corrupt file: negative id"},
        // IVF body.
        {"IvfDimZero", "IvfUntrained", {set<std::uint64_t>("dim", 0)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfDimBeforeNlist", "IvfUntrained",
         {set<std::uint64_t>("dim", 0), set<std::uint64_t>("nlist", 50)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfTooManySlots", "IvfUntrained", {set<std::uint64_t>("n", std::uint64_t{1} << 32)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfTrainedByte", "IvfUntrained", {set<std::uint8_t>("trained", 2)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfNlistSmall", "IvfUntrained", {set<std::uint64_t>("nlist", 50)}, I,
         "nlist must be in [100, 65535]"},
        {"IvfNlistLarge", "IvfUntrained", {set<std::uint64_t>("nlist", 65536)}, I,
         "nlist must be in [100, 65535]"},
        {"IvfShapeOverflow", "IvfUntrained", {set<std::uint64_t>("dim", kBig)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfNprobeZero", "IvfUntrained", {set<std::uint64_t>("nprobe", 0)}, I,
         "nprobe must be in [1, nlist]"},
        {"IvfNprobeAboveNlist", "IvfRaw", {set<std::uint64_t>("nprobe", 101)}, I,
         "nprobe must be in [1, nlist]"},
        {"IvfTooManyCentroids", "IvfRaw", {shift("centroids.count", 1)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"IvfPqDistance", "IvfUntrained", {set<std::uint8_t>("pq_distance", 2)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfUntrainedWithSlots", "IvfRaw", {set<std::uint8_t>("trained", 0)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfUntrainedWithCentroids", "IvfRaw",
         {set<std::uint8_t>("trained", 0), set<std::uint64_t>("n", 0)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfTrainedWithoutCentroids", "IvfUntrained", {set<std::uint8_t>("trained", 1)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfVectorCount", "IvfRaw", {shift("list*.vectors.count", -1)}, R,
         "corrupt file: IVF vector length mismatch"},
        {"IvfCodeCount", "IvfPqSdc", {shift("list*.codes.count", -1)}, R,
         "corrupt file: IVF code length mismatch"},
        {"IvfSlotOutOfRange", "IvfRaw", {set<std::uint32_t>("list*.slots", 6)}, R,
         "corrupt file: IVF id out of range"},
        {"IvfListsHoldFewerSlots", "IvfRaw", {shift("n", 1)}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfSlotInTwoLists", "IvfRaw", {ivf_slot_twice}, R,
         "corrupt file: invalid IVFIndex shape"},
        {"IvfIdMap", "IvfPqSdc", {shift("idmap.slots", 1)}, R,
         "corrupt file: id map slot count mismatch"},
        // PQ section.
        {"PqSubspacesNotDividing", "IvfPqUntrained", {set<std::uint64_t>("pq.m", 3)}, I,
         "dim must be divisible by num_subspaces"},
        {"PqNoSubspaces", "IvfPqUntrained", {set<std::uint64_t>("pq.m", 0)}, I,
         "dim and num_subspaces must be >= 1"},
        {"PqNoCentroids", "IvfPqUntrained", {set<std::uint64_t>("pq.ksub", 0)}, I,
         "centroids_per_subspace must be in [1, 256]"},
        {"PqTooManyCentroids", "IvfPqSdc", {set<std::uint64_t>("pq.ksub", 257)}, I,
         "centroids_per_subspace must be in [1, 256]"},
        {"PqCentroidsShort", "IvfPqUntrained", {set<std::uint64_t>("pq.ksub", 5)}, R,
         "corrupt file: unexpected number of centroids"},
        {"PqCentroidsLong", "IvfPqUntrained", {set<std::uint64_t>("pq.ksub", 3)}, R,
         "corrupt file: vector length exceeds expected size"},
        // A complete codebook of another dimension (2 x 8 = 4 x 4 centroid values).
        {"PqOtherDim", "IvfPqUntrained",
         {set<std::uint64_t>("pq.dim", 8), set<std::uint64_t>("pq.ksub", 2)}, R,
         "corrupt file: invalid IVFIndex shape"},
        // The codebook is read (and checked) as a whole before its dim is compared.
        {"PqOtherDimShortCentroids", "IvfPqUntrained", {set<std::uint64_t>("pq.dim", 8)}, R,
         "corrupt file: unexpected number of centroids"},
        {"PqDimZero", "IvfPqUntrained", {set<std::uint64_t>("pq.dim", 0)}, I,
         "dim and num_subspaces must be >= 1"},
        // Refine body.
        {"RefineKFactorZero", "RefineFlat", {set<std::uint64_t>("k_factor", 0)}, R,
         "corrupt file: invalid RefineIndex shape"},
        {"RefineSlotCount", "RefineFlat", {shift("n", 1)}, R,
         "corrupt file: invalid RefineIndex shape"},
        {"RefineBaseMagic", "RefineFlat", {set<char>("base.magic", 'l')}, R,
         "not a lumo index file"},
        {"RefineBaseVersion1", "RefineFlat", {set<std::uint32_t>("base.version", 1)}, R,
         "corrupt file: RefineIndex base has a different format version"},
        {"RefineBaseVersion7", "RefineFlat", {set<std::uint32_t>("base.version", 7)}, R,
         "unsupported format version"},
        {"RefineBaseIsRefine", "RefineFlat", {set<std::uint8_t>("base.kind", 3)}, R,
         "corrupt file: RefineIndex base must be Flat or IVF"},
        {"RefineBaseIsRefineOfOtherVersion", "RefineIvfPq",
         {set<std::uint8_t>("base.kind", 3), set<std::uint32_t>("base.version", 1)}, R,
         "corrupt file: RefineIndex base has a different format version"},
        {"RefineBaseKind", "RefineFlat", {set<std::uint8_t>("base.kind", 9)}, R,
         "unknown index kind"},
        {"RefineBaseCustomIds", "RefineEmpty", {set<std::uint8_t>("base.idmap.custom", 1)}, R,
         "corrupt file: RefineIndex base must not use custom ids"},
        {"RefineBaseDamage", "RefineFlat", {set<std::uint8_t>("base.idmap.flags", 5)}, R,
         "corrupt file: invalid deleted flag value"},
        {"RefineBaseNlist", "RefineIvfPq", {set<std::uint64_t>("base.nlist", 50)}, I,
         "nlist must be in [100, 65535]"},
        {"RefineVectorsShort", "RefineFlat", {shift("vectors.count", -1)}, R,
         "corrupt file: unexpected number of vectors"},
        {"RefineVectorsLong", "RefineFlat", {shift("vectors.count", 1)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"RefineIdMap", "RefineFlat", {shift("idmap.slots", 1)}, R,
         "corrupt file: id map slot count mismatch"},
        {"RefineIdMapDuplicate", "RefineFlat", {set<std::int64_t>("idmap.ids", 11, 3)}, R,
         "corrupt file: duplicate live id"},
        // Wrapper and base disagree on a deletion: slot 1 (id 12) is deleted in both, slot 2
        // in neither; in RefineIvfPq slot 9 is deleted in both.
        {"RefineDeletedOnlyInBase", "RefineFlat", {set<std::uint8_t>("idmap.flags", 0, 1)}, R,
         "corrupt file: RefineIndex base and wrapper disagree on deleted vectors"},
        {"RefineDeletedOnlyInWrapper", "RefineFlat", {set<std::uint8_t>("idmap.flags", 1, 2)},
         R, "corrupt file: RefineIndex base and wrapper disagree on deleted vectors"},
        {"RefineIvfDeletedOnlyInWrapper", "RefineIvfPq",
         {set<std::uint8_t>("base.idmap.flags", 0, 9)}, R,
         "corrupt file: RefineIndex base and wrapper disagree on deleted vectors"},
        // Graph body.
        {"HnswVersion2", "HnswCustom", {set<std::uint32_t>("version", 2)}, R,
         "unknown index kind"},
        {"HnswMetricUnknown", "HnswCustom", {set<std::uint8_t>("metric", 3)}, R,
         "corrupt file: unknown metric"},
        {"HnswMOne", "HnswCustom", {set<std::uint64_t>("m", 1)}, R,
         "corrupt file: invalid HNSWIndex shape"},
        {"HnswMHuge", "HnswEmpty", {set<std::uint64_t>("m", kBig)}, R,
         "corrupt file: invalid HNSWIndex shape"},
        {"HnswEfSearchZero", "HnswCustom", {set<std::uint64_t>("ef_search", 0)}, R,
         "corrupt file: invalid HNSWIndex shape"},
        {"HnswEfConstructionZero", "HnswEmpty", {set<std::uint64_t>("ef_construction", 0)}, R,
         "corrupt file: invalid HNSWIndex shape"},
        {"HnswTooManySlots", "HnswEmpty", {set<std::uint64_t>("n", std::uint64_t{1} << 32)}, R,
         "corrupt file: invalid HNSWIndex shape"},
        {"HnswDataShort", "HnswCustom", {shift("data.count", -1)}, R,
         "corrupt file: HNSWIndex data length mismatch"},
        {"HnswDataNaN", "HnswCustom", {set<float>("data", std::nanf(""), 7)}, R,
         "corrupt file: HNSWIndex vectors must be finite"},
        {"HnswLevelsShort", "HnswCustom", {shift("levels.count", -1)}, R,
         "corrupt file: HNSWIndex level count mismatch"},
        {"HnswLevelTooHigh", "HnswCustom", {set<std::uint8_t>("levels", 32, 5)}, R,
         "corrupt file: HNSWIndex node level out of range"},
        {"HnswLevelRaised", "HnswCustom", {hnsw_raise_level}, R,
         "corrupt file: HNSWIndex link block length mismatch"},
        {"HnswLevel0Short", "HnswCustom", {shift("level0.count", -1)}, R,
         "corrupt file: HNSWIndex link block length mismatch"},
        {"HnswEntryPastEnd", "HnswCustom", {set<std::uint64_t>("entry", 40)}, R,
         "corrupt file: invalid HNSWIndex entry point"},
        {"HnswEntryOnEmpty", "HnswEmpty", {set<std::uint64_t>("entry", 1)}, R,
         "corrupt file: invalid HNSWIndex entry point"},
        {"HnswEntryBelowTop", "HnswCustom", {hnsw_entry_below_top}, R,
         "corrupt file: invalid HNSWIndex entry point"},
        {"HnswLinkCount", "HnswCustom", {set<std::uint32_t>("level0", 9, 9)}, R,
         "corrupt file: HNSWIndex link count too large"},
        {"HnswLinkPastEnd", "HnswCustom", {set<std::uint32_t>("level0", 40, 1)}, R,
         "corrupt file: HNSWIndex link to a missing node"},
        {"HnswSelfLink", "HnswCustom", {set<std::uint32_t>("level0", 0, 1)}, R,
         "corrupt file: HNSWIndex node links to itself"},
        {"HnswUpperLinkToLowNode", "HnswCustom", {hnsw_upper_link_to_low_node}, R,
         "corrupt file: HNSWIndex link to a node below its level"},
        {"HnswIdMap", "HnswCustom", {shift("idmap.slots", 1)}, R,
         "corrupt file: id map slot count mismatch"},
        // Graphs with codes.
        // Version 4 holds coded Flat bodies only: dim 3 reads as codec 3.
        {"FlatVersion4", "FlatCosine", {set<std::uint32_t>("version", 4)}, R,
         "corrupt file: unknown FlatIndex codec"},
        {"HnswFloatAsVersion4", "HnswCustom", {set<std::uint32_t>("version", 4)}, R,
         "corrupt file: unknown HNSWIndex codec"},
        {"HnswCodecF32", "HnswSq8", {set<std::uint8_t>("codec", 0)}, R,
         "corrupt file: unknown HNSWIndex codec"},
        {"HnswCodecUnknown", "HnswF16Ip", {set<std::uint8_t>("codec", 3)}, R,
         "corrupt file: unknown HNSWIndex codec"},
        {"HnswKeepFlag", "HnswSq8", {set<std::uint8_t>("keep_vectors", 2)}, R,
         "corrupt file: invalid HNSWIndex keep_vectors flag"},
        {"HnswKeptRowsUnflagged", "HnswF16Ip", {set<std::uint8_t>("keep_vectors", 0)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"HnswRowsMissing", "HnswSq8", {set<std::uint8_t>("keep_vectors", 1)}, R,
         "corrupt file: HNSWIndex data length mismatch"},
        {"HnswSq8OffsetLong", "HnswSq8", {shift("offset.count", 1)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"HnswF16WithRange", "HnswF16Ip", {shift("offset.count", 1)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"HnswSq8OffsetNaN", "HnswSq8", {set<float>("offset", std::nanf(""), 1)}, R,
         "corrupt file: invalid HNSWIndex code range"},
        {"HnswSq8ScaleNegative", "HnswSq8Cosine", {set<float>("scale", -1.0f, 2)}, R,
         "corrupt file: invalid HNSWIndex code range"},
        {"HnswSq8ScaleInf", "HnswSq8", {set<float>("scale", INFINITY, 0)}, R,
         "corrupt file: invalid HNSWIndex code range"},
        {"HnswSq8UntrainedWithNodes", "HnswSq8Untrained", {set<std::uint64_t>("n", 1)}, R,
         "corrupt file: HNSWIndex codes without a range"},
        {"HnswCodesShort", "HnswSq8", {shift("codes.count", -1)}, R,
         "corrupt file: HNSWIndex code length mismatch"},
        {"HnswCodesLong", "HnswF16Ip", {shift("codes.count", 2)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"HnswF16CodeInf", "HnswF16Ip", {set<std::uint16_t>("codes", 0x7C00, 3)}, R,
         "corrupt file: HNSWIndex vectors must be finite"},
        {"HnswF16CodeNaN", "HnswF16Ip", {set<std::uint16_t>("codes", 0xFE01, 0)}, R,
         "corrupt file: HNSWIndex vectors must be finite"},
        // Aligned images.
        {"Version6", "AlignedFlatSequential", {set<std::uint32_t>("version", 6)}, R,
         "unsupported format version"},
        {"AlignedFlatAsVersion4", "AlignedFlatCosine", {set<std::uint32_t>("version", 4)}, R,
         "corrupt file: unknown FlatIndex codec"},
        {"AlignedFlatCodec", "AlignedFlatSequential", {set<std::uint8_t>("codec", 3)}, R,
         "corrupt file: unknown FlatIndex codec"},
        {"AlignedFlatCodecHigh", "AlignedFlatEmpty", {set<std::uint8_t>("codec", 255)}, R,
         "corrupt file: unknown FlatIndex codec"},
        {"AlignedPadTooLong", "AlignedFlatSequential", {set<std::uint8_t>("data.pad", 64)}, R,
         "corrupt file: invalid block padding"},
        {"AlignedIvfListPad", "AlignedIvfRaw", {set<std::uint8_t>("list*.vectors.pad", 200)}, R,
         "corrupt file: invalid block padding"},
        {"AlignedRefineBaseVersion", "AlignedRefineFlat", {set<std::uint32_t>("base.version", 3)},
         R, "corrupt file: RefineIndex base has a different format version"},
        {"AlignedRefineBasePad", "AlignedRefineFlat", {set<std::uint8_t>("base.data.pad", 64)}, R,
         "corrupt file: invalid block padding"},
        {"AlignedHnswCodecUnknown", "AlignedHnswCustom", {set<std::uint8_t>("codec", 3)}, R,
         "corrupt file: unknown HNSWIndex codec"},
        {"AlignedHnswFloatWithoutRows", "AlignedHnswCustom", {set<std::uint8_t>("keep_vectors", 0)},
         R, "corrupt file: invalid HNSWIndex keep_vectors flag"},
        {"AlignedHnswFloatWithRange", "AlignedHnswCosine", {shift("scale.count", 1)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"AlignedHnswFloatWithCodes", "AlignedHnswCustom", {shift("codes.count", 1)}, R,
         "corrupt file: vector length exceeds expected size"},
        {"AlignedHnswSq8AsFloat", "AlignedHnswSq8", {set<std::uint8_t>("codec", 0)}, R,
         "corrupt file: invalid HNSWIndex keep_vectors flag"},
        {"AlignedHnswLinkPad", "AlignedHnswF16Ip", {set<std::uint8_t>("upper.pad", 77)}, R,
         "corrupt file: invalid block padding"},
        {"AlignedHnswLinkCount", "AlignedHnswCustom", {set<std::uint32_t>("level0", 9, 9)}, R,
         "corrupt file: HNSWIndex link count too large"},
    };
    return all;
}

class DamagedFile : public ::testing::TestWithParam<Damage> {};

// The stream form reports argument errors of the rebuilt index as they are; by path they
// become "corrupt file: " + message. Every other error is the same in both forms.
TEST_P(DamagedFile, FailsWithItsMessage) {
    const Damage& d = GetParam();
    std::string image = sample_image(d.sample);
    // Offsets come from the undamaged image, since a patched count or kind would lead the parser
    // astray.
    const ImageLayout layout = layout_of(image);
    for (const Patch& p : d.patches) p(image, layout);

    if (d.raised == Raised::Invalid) {
        EXPECT_TRUE(throws<std::invalid_argument>([&] { load_image(image); }, d.message));
    } else {
        EXPECT_TRUE(throws<std::runtime_error>([&] { load_image(image); }, d.message));
    }
    test::TempDir dir;
    write_file(dir / "bad.idx", image);
    // Loading by path, from bytes and by mapping must give one and the same type and text, so one
    // expected string serves the three.
    const std::string by_path =
        d.raised == Raised::Invalid ? std::string("corrupt file: ") + d.message : d.message;
    EXPECT_TRUE(throws<std::runtime_error>([&] { load_index(dir / "bad.idx"); }, by_path));
    EXPECT_TRUE(throws<std::runtime_error>([&] { index_from_bytes(image); }, by_path));
    EXPECT_TRUE(throws<std::runtime_error>([&] { load_index_mapped(dir / "bad.idx"); }, by_path));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

// Float graphs of every metric keep the layout they had before graphs had codecs: the
// length is the layout's alone, and the hashes pin the whole image of a one-thread build
// from fixed rows and seed (the codec arguments' defaults change nothing), so a change to
// the linking shows here and updates them on purpose.
TEST(IndexFile, FloatGraphFilesKeepTheirBytes) {
    // The order in which nodes are linked decides the bytes, and one thread keeps that order the
    // same from run to run.
    test::ThreadCount one(1);
    // A generator of its own, so the pinned hashes do not depend on test::random_floats. The
    // state's upper 24 bits are scaled by 2^-24 into [0, 1) and moved to [-0.5, 0.5). A float
    // holds 24 bits of precision, so the scaling loses nothing.
    const auto rows = [](std::size_t count, std::uint64_t state) {
        std::vector<float> out(count);
        for (float& x : out) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            x = static_cast<float>(state >> 40) * 0x1.0p-24f - 0.5f;
        }
        return out;
    };
    // Mixes in one byte at a time by xor and multiplication modulo 2^64, so both the values and
    // their order count. The bytes are read as unsigned, since a negative char would be
    // sign-extended and change the upper bits too.
    const auto fnv = [](const std::string& image) {
        std::uint64_t h = 1469598103934665603ULL;
        for (const unsigned char c : image) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        return h;
    };
    const struct {
        Metric metric;
        std::uint64_t hash;
    } cases[] = {{Metric::L2, 0x1ff5e0b0cf0d1623ULL},
                 {Metric::InnerProduct, 0x37602df8880fe32cULL},
                 {Metric::Cosine, 0x8476f2c9ed4bbbc2ULL}};
    for (const auto& c : cases) {
        // For plain float rows the keep argument must make no difference, so both values are held
        // to the same hash.
        for (const bool keep : {true, false}) {
            HNSWIndex index(7, 5, 20, 9, true, 11u, 0, c.metric, Codec::F32, keep);
            std::vector<std::int64_t> ids(300);
            for (std::size_t i = 0; i < ids.size(); ++i) {
                ids[i] = static_cast<std::int64_t>(3 * i + 1);
            }
            // The seed follows the metric's numeric value, so renumbering the metrics would change
            // the rows and with them the hashes.
            index.add_batch(rows(300 * 7, 5 + static_cast<int>(c.metric)), 300, ids.data());
            // Ids are 3i + 1, so these belong to rows 0, 33 and 100.
            const std::int64_t gone[] = {1, 100, 301};
            index.remove(gone);
            const std::string image = index_to_bytes(index);
            // The large blocks account for 24600 bytes: 8400 for 300 rows of 7 floats, 13200 for
            // level-0 blocks of 1 + 10 words, 2400 for ids, and 300 each for levels and deleted
            // flags. The remaining 1467 are header fields, counts and upper links.
            EXPECT_EQ(image.size(), 26067u);
            EXPECT_EQ(fnv(image), c.hash) << static_cast<int>(c.metric);
        }
    }
}

TEST(IndexFile, SameIdOnALiveAndADeletedSlotLoads) {
    // Deleted slot 1 (id 8) takes the id of live slot 0.
    std::string image = sample_image("FlatCustom");
    const ImageLayout layout = layout_of(image);
    put<std::int64_t>(image, layout["idmap.ids"] + 8, 7);
    const auto index = load_image(image);
    EXPECT_EQ(index->size(), 2u);
    const std::int64_t seven = 7;
    // Returns 1 for the live slot 0; the deleted slot with the same id must not count as a second
    // match.
    EXPECT_EQ(index->remove({&seven, 1}), 1u);
    EXPECT_EQ(index->size(), 1u);
}

// The block checks a load runs over rows and codes: one value with its exponent all ones
// anywhere, a block boundary or the last value included, fails the whole array, and
// the largest finite values, zeros and subnormals pass.
TEST(IndexFile, FiniteChecksFindEveryNonFiniteValue) {
    // The same kind of value as a 32-bit float and as a 16-bit half, with the answer that both
    // checks must give.
    struct Case {
        std::uint32_t float_bits;
        std::uint16_t half_bits;
        bool finite;
    };
    const Case cases[] = {
        {0x7FC00000u, 0x7E00u, false},  // NaN
        {0xFFFFFFFFu, 0xFFFFu, false},  // NaN with the sign and every payload bit
        {0x7F800000u, 0x7C00u, false},  // +inf
        {0xFF800000u, 0xFC00u, false},  // -inf
        {0x7F7FFFFFu, 0x7BFFu, true},   // largest finite
        {0x80000000u, 0x8000u, true},   // -0
        {0x00000001u, 0x0001u, true},   // smallest subnormal
    };
    // 4096 values end exactly where the positions below look for a boundary, 9000 leave a partial
    // rest after two times 4096, and 1 is the shortest array.
    for (const std::size_t n : {std::size_t{1}, std::size_t{4096}, std::size_t{9000}}) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, n - 1}) {
            // For n = 1 this leaves position 0, and for n = 4096 it drops position 4096, which is
            // one past the end.
            if (at >= n) continue;
            for (const Case& c : cases) {
                std::vector<float> rows(n, 1.5f);
                // Copies the bits as they are; there is no arithmetic that could change a NaN's
                // payload or sign.
                std::memcpy(&rows[at], &c.float_bits, sizeof(float));
                EXPECT_EQ(detail::all_finite(rows.data(), n), c.finite)
                    << std::hex << c.float_bits << std::dec << " at " << at << " of " << n;
                // Codes are kept as bytes, two per half, so value number at begins at byte 2 x at.
                std::vector<std::uint8_t> halves(2 * n, 0x3C);  // 0x3C3C: about 1.06
                std::memcpy(&halves[2 * at], &c.half_bits, sizeof(std::uint16_t));
                EXPECT_EQ(detail::all_finite_halves(halves.data(), n), c.finite)
                    << std::hex << c.half_bits << std::dec << " at " << at << " of " << n;
            }
        }
    }
}

// A level-0 block holds 2m slots; those past its count are not links, so whatever they
// hold (a missing node, the node itself) must not fail the load.
TEST(IndexFile, GraphSlotsPastTheLinkCountAreNotChecked) {
    const std::string image = sample_image("HnswCustom");  // m = 4: blocks of 1 + 8
    const ImageLayout layout = layout_of(image);
    const auto original = load_image(image);
    const auto n = test::get<std::uint64_t>(image, layout["levels.count"]);
    // Counts the patched slots, so the test cannot pass by finding nothing to patch.
    std::size_t patched = 0;
    for (std::uint32_t node = 0; node < n; ++node) {
        // Each block takes nine words, 36 bytes, so node 2 begins 72 bytes into the links.
        const std::size_t blk = layout["level0"] + node * 9 * sizeof(std::uint32_t);
        const auto count = test::get<std::uint32_t>(image, blk);
        // A full block has no unused slot; writing into it would damage a real link.
        if (count >= 8) continue;
        // Values that would be refused in a used slot: the first missing node, the node itself,
        // and a number with all bits set.
        for (const std::uint32_t junk : {static_cast<std::uint32_t>(n), node, 0xFFFFFFFFu}) {
            // The first unused slot and the last one of the block; they are the same when the
            // count is 7.
            for (const std::uint32_t slot : {count, std::uint32_t{7}}) {
                std::string bad = image;
                put<std::uint32_t>(bad, blk + (1 + slot) * sizeof(std::uint32_t), junk);
                const auto loaded = load_image(bad);
                const float q[3] = {0.1f, -0.2f, 0.3f};
                // Besides loading, the index must answer as before, so searches must not follow
                // links past the count either.
                EXPECT_TRUE(test::same_neighbors(loaded->query(q, 5), original->query(q, 5)))
                    << "node " << node << " slot " << slot << " junk " << junk;
                ++patched;
            }
        }
    }
    ASSERT_NE(patched, 0u);  // the sample must have a block with free slots
}

// Rows and level-0 links are checked in chunks as they arrive: a fault just before,
// on or after a chunk boundary, or in a link block that straddles one, is still found,
// by path, from memory and from a mapping alike.
TEST(IndexFile, GraphFaultsAtChunkBoundariesAreFound) {
    // 8000 rows of 16 floats are 128000 words. That is more than one chunk of 65536 and less than
    // two, so there is exactly one chunk boundary inside the rows.
    const std::size_t dim = 16, n = 8000, m = 4, width = 2 * m;  // rows: two 256 KiB chunks
    HNSWIndex graph(dim, m, 10, 8, false, 5u, 0);
    graph.add_batch(test::random_floats(n * dim, 91), n, nullptr);
    const std::string image = save_image(graph);
    const ImageLayout layout = layout_of(image);
    constexpr std::size_t kChunkWords = detail::kVisitChunkBytes / 4;
    // The links take 8000 x 9 = 72000 words. If the chunk size grew past that, no link block would
    // cross a boundary and the cases below would test nothing.
    ASSERT_GT(n * (1 + width), kChunkWords);
    // The node whose level-0 block holds the first word of the second chunk: its links
    // become eight other nodes, the last one past the chunk boundary.
    const std::size_t straddling = kChunkWords / (1 + width);
    const auto relink = [&](std::string& bad, std::uint32_t last) {
        const std::size_t blk = layout["level0"] + straddling * (1 + width) * 4;
        put<std::uint32_t>(bad, blk, static_cast<std::uint32_t>(width));
        for (std::uint32_t j = 0; j < width; ++j) {
            // Links 1 to 7 are valid nodes, and the eighth is the one under test, which falls in
            // the second chunk.
            put<std::uint32_t>(bad, blk + 4 * (1 + j), j + 1 == width ? last : j + 1);
        }
    };
    struct Fault {
        const char* what;
        std::function<void(std::string&)> patch;
        const char* message;
    };
    const auto nan_at = [&](std::size_t i) {
        // The position is captured by value because the returned patch outlives this call; the
        // layout belongs to the test and can be referred to.
        return [&, i](std::string& bad) { put<float>(bad, layout["data"] + 4 * i, std::nanf("")); };
    };
    const Fault faults[] = {
        {"NaN ending the first chunk", nan_at(kChunkWords - 1), "HNSWIndex vectors must be finite"},
        {"NaN starting the second chunk", nan_at(kChunkWords), "HNSWIndex vectors must be finite"},
        {"NaN last", nan_at(n * dim - 1), "HNSWIndex vectors must be finite"},
        {"link past the end across a chunk boundary",
         [&](std::string& bad) { relink(bad, static_cast<std::uint32_t>(n)); },
         "HNSWIndex link to a missing node"},
        {"self link across a chunk boundary",
         [&](std::string& bad) { relink(bad, static_cast<std::uint32_t>(straddling)); },
         "HNSWIndex node links to itself"},
        {"last node's count",
         [&](std::string& bad) {
             // Nine is one more than the eight links a block has room for, and this count is the
             // last one in the array.
             put<std::uint32_t>(bad, layout["level0"] + (n - 1) * (1 + width) * 4, 9);
         },
         "HNSWIndex link count too large"},
    };
    {
        std::string fine = image;
        // The control case: the same relinking with a valid last link loads, so the failures below
        // come from the bad value and not from the rewritten block.
        relink(fine, 0);  // eight valid links across the boundary load
        EXPECT_NO_THROW(load_image(fine));
    }
    // The process id keeps test processes that run at the same time from writing each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("lumo_chunk_faults_" + std::to_string(::getpid()) + ".idx");
    for (const Fault& f : faults) {
        std::string bad = image;
        f.patch(bad);
        const std::string want = std::string("corrupt file: ") + f.message;
        EXPECT_TRUE(throws<std::runtime_error>([&] { index_from_bytes(bad); }, want)) << f.what;
        {
            // The inner block closes the stream, so the bytes are in the file before it is opened
            // for loading.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bad.data(), static_cast<std::streamsize>(bad.size()));
        }
        EXPECT_TRUE(throws<std::runtime_error>([&] { load_index(path); }, want)) << f.what;
        EXPECT_TRUE(throws<std::runtime_error>([&] { load_index_mapped(path); }, want)) << f.what;
    }
    std::filesystem::remove(path);
}

// A PQ code byte names one of ksub centroids; a file whose code points past them cannot
// be scored without reading outside the tables, so it must be refused.
TEST(IndexFile, CodeByteBeyondTheCodebookIsRefused) {
    // With four centroids the valid codes are 0 to 3: 4 is the first one past them and 255 the
    // largest a byte can hold.
    for (std::uint8_t bad : {4, 255}) {
        for (const char* sample : {"IvfPqSdc", "RefineIvfPq"}) {
            std::string image = sample_image(sample);
            const ImageLayout layout = layout_of(image);
            const std::string prefix = std::string(sample) == "RefineIvfPq" ? "base." : "";
            std::size_t codes = 0;
            // Finds the first cluster that holds codes and stops there. Offset 0 is the magic, so
            // 0 can stand for not found yet.
            for (std::uint64_t c = 0; c < 100 && codes == 0; ++c) {
                const std::string list = prefix + "list" + std::to_string(c) + ".codes";
                if (test::get<std::uint64_t>(image, layout[list + ".count"]) != 0) {
                    codes = layout[list];
                }
            }
            ASSERT_NE(codes, 0u);
            // With two subspaces a vector has two code bytes, so this is the second code of the
            // cluster's first vector; a check of the first byte alone would miss it.
            image[codes + 1] = static_cast<char>(bad);
            try {
                const auto index = load_image(image);
                ADD_FAILURE() << sample << ": a code byte of " << int(bad)
                              << " with 4 centroids per subspace was accepted";
            } catch (const std::runtime_error& e) {
                // The test fixes just the "corrupt file: " at the front, not the rest of the text.
                EXPECT_EQ(std::string(e.what()).rfind("corrupt file: ", 0), 0u) << e.what();
            }
        }
    }
}

// ---- format version 1 ----

std::string as_version_1(const std::string& image) {
    // Version 1 had no id map, so the old image is made by cutting the maps out and rewriting the
    // version numbers.
    const ImageLayout layout = layout_of(image);
    std::string out;
    if (layout.at.count("base.magic") != 0) {
        // A wrapper holds two maps. Its base's map lies between the base's data and the wrapper's
        // vectors, and its own comes at the end, so the parts before and between them are joined.
        out = image.substr(0, layout["base.idmap.custom"]) +
              image.substr(layout["vectors.count"],
                           layout["idmap.custom"] - layout["vectors.count"]);
        // The base must carry the same version as its wrapper, or the load fails for that reason.
        // Both version fields lie before the first cut, so their offsets still hold in the
        // shortened image.
        put<std::uint32_t>(out, layout["base.version"], 1);
    } else {
        out = image.substr(0, layout["idmap.custom"]);
    }
    put<std::uint32_t>(out, layout["version"], 1);
    return out;
}

TEST(IndexFile, VersionOneFilesLoadWithSequentialLiveIds) {
    for (const char* name : {"FlatSequential", "FlatCustom", "IvfRaw", "RefineFlat"}) {
        const auto original = load_image(sample_image(name));
        const std::string v1 = as_version_1(sample_image(name));
        const auto index = load_image(v1);
        EXPECT_EQ(typeid(*index), typeid(*original)) << name;
        EXPECT_EQ(index->slots(), original->slots()) << name;
        // Deletions were kept in the id map, so without one each slot counts as live again:
        // FlatCustom comes back with 3 vectors instead of 2.
        EXPECT_EQ(index->size(), index->slots()) << name;
        EXPECT_FALSE(index->custom_ids()) << name;
        // Probing each cluster and asking for 100 neighbours, more than a sample here holds, must
        // return the whole index.
        if (auto* ivf = dynamic_cast<IVFIndex*>(index.get())) ivf->set_nprobe(ivf->nlist());
        const auto q = test::random_floats(index->dim(), 83);
        const auto hits = index->query(q, 100);
        EXPECT_EQ(hits.size(), index->slots()) << name;
        std::vector<bool> seen(index->slots(), false);
        for (const Neighbor& h : hits) {
            ASSERT_GE(h.id, 0);
            ASSERT_LT(static_cast<std::uint64_t>(h.id), index->slots());
            seen[h.id] = true;
        }
        // The number of hits equals the number of slots and each id was seen, so the ids are
        // exactly 0 to slots - 1 without repeats.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true),
                  static_cast<std::ptrdiff_t>(index->slots()));
        // Saving writes the current version: the id map is back.
        EXPECT_EQ(test::get<std::uint32_t>(save_image(*index), 4), detail::kFormatVersion);
    }
    // Every cut of a version-1 file is truncated as well.
    const std::string v1 = as_version_1(sample_image("RefineFlat"));
    for (std::size_t len = 0; len < v1.size(); ++len) {
        ASSERT_TRUE(throws<std::runtime_error>([&] { load_image(v1.substr(0, len)); },
                                               "truncated file"))
            << len;
    }
}

// ---- saving and opening files ----

// Saves that fail part-way: by throwing from the index, or by leaving the stream bad.
class BrokenSave : public FlatIndex {
public:
    explicit BrokenSave(bool throws) : FlatIndex(2, 0, false), throws_(throws) {}
    void write(detail::Writer& out) const override {
        // Some bytes go out before the failure, so there is a partly written temporary file to
        // clean up.
        out.bytes("LUMOjunk", 8);
        if (throws_) throw std::domain_error("disk on fire");
        // Returns as if nothing were wrong; the save can notice the failure just by checking the
        // stream afterwards.
        out.stream().setstate(std::ios::badbit);
    }

private:
    bool throws_;
};

TEST(SaveIndex, FailedSaveLeavesTheTargetAndNoTemporaryFile) {
    test::TempDir dir;
    const auto path = dir / "x.idx";
    const Built good = test::flat_seq();
    save_index(*good.index, path);
    const std::string before = read_file(path);

    // An exception from the index itself must come through with its own type and text, not wrapped
    // in a message about writing.
    EXPECT_TRUE(throws<std::domain_error>([&] { save_index(BrokenSave(true), path); },
                                          "disk on fire"));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(file_names(dir), std::vector<std::string>{"x.idx"});

    // Here the index reported nothing, so the save makes up the message and names its temporary
    // file in it.
    EXPECT_TRUE(throws_about_temporary<std::runtime_error>(
        [&] { save_index(BrokenSave(false), path); }, "failed to write ", path, ""));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(file_names(dir), std::vector<std::string>{"x.idx"});

    // A new file never appears either.
    const auto fresh = dir / "fresh.idx";
    // With no earlier file to protect, a failed save must leave nothing under the target's name.
    EXPECT_THROW(save_index(BrokenSave(true), fresh), std::domain_error);
    EXPECT_EQ(file_names(dir), std::vector<std::string>{"x.idx"});
}

TEST(SaveIndex, MissingDirectoryIsReportedWithTheTemporaryPath) {
    test::TempDir dir;
    const auto path = dir / "missing" / "x.idx";
    EXPECT_TRUE(throws_about_temporary<std::runtime_error>(
        [&] { save_index(*test::flat_seq().index, path); }, "cannot open ", path,
        " for writing"));
    // A save must report the missing directory and not create it.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SaveIndex, SavingOverAnIndexReplacesItCompletely) {
    test::TempDir dir;
    const auto path = dir / "x.idx";
    // The first index is the larger one, so bytes left over from it would show after the shorter
    // image.
    save_index(*test::refine_ivf_pq().index, path);
    const Built small = test::flat_seq();
    save_index(*small.index, path);
    EXPECT_EQ(read_file(path), save_image(*small.index));
    EXPECT_EQ(typeid(*load_index(path)), typeid(FlatIndex));
    EXPECT_EQ(file_names(dir), std::vector<std::string>{"x.idx"});
}

// A file that another saver is still writing under the plain temporary name is not
// this save's to truncate, rename or remove, whether the save succeeds or fails.
TEST(SaveIndex, AnotherSaversTemporaryFileIsLeftAlone) {
    test::TempDir dir;
    const auto path = dir / "x.idx";
    const auto other = dir / "x.idx.tmp";
    write_file(other, "half of another save");
    const Built good = test::flat_seq();
    save_index(*good.index, path);
    EXPECT_EQ(read_file(path), save_image(*good.index));
    // Both kinds of failure run the clean-up, which must remove the save's own temporary and not
    // the other saver's.
    EXPECT_THROW(save_index(BrokenSave(true), path), std::domain_error);
    EXPECT_THROW(save_index(BrokenSave(false), path), std::runtime_error);
    EXPECT_EQ(read_file(other), "half of another save");
    EXPECT_EQ(read_file(path), save_image(*good.index));
    EXPECT_EQ(file_names(dir), (std::vector<std::string>{"x.idx", "x.idx.tmp"}));
}

// Two savers, threads or processes, writing different indexes to one path: the file
// read at any moment, and the one left at the end, is one complete image, never a mix.
TEST(SaveIndex, ConcurrentSavesToOnePathLeaveOneCompleteFile) {
    test::TempDir dir;
    const auto path = dir / "x.idx";
    // The images differ in length, 20000 rows against 15000, and are about a megabyte each, so a
    // half-written file or a mixture would not equal either of them.
    FlatIndex a(16, 0, false), b(16, 0, false);
    a.add_batch(test::random_floats(20000 * 16, 90), 20000, nullptr);
    b.add_batch(test::random_floats(15000 * 16, 91), 15000, nullptr);
    const std::string image_a = save_image(a), image_b = save_image(b);
    // The file must exist before the reader starts, because read_file gives an empty string for a
    // missing one and that would count as mixed.
    save_index(a, path);
    constexpr int kRounds = 15;

    // The threads spin on this flag until all three exist, so their work overlaps from the first
    // round.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0}, savers{2}, mixed{0};
    const auto saver = [&go, &failures, &savers, &path](const Index* index) {
        while (!go) {
        }
        for (int round = 0; round < kRounds; ++round) {
            // An exception that leaves a thread's function ends the program, so failures are
            // counted here and checked after the join.
            try {
                save_index(*index, path);
            } catch (const std::exception&) {
                ++failures;
            }
        }
        --savers;
    };
    std::thread ta(saver, &a), tb(saver, &b);
    std::thread reader([&] {
        while (!go) {
        }
        while (savers > 0) {
            // Reads while both savers are at work; replacing the file by a rename lets a reader
            // that has it open finish the old image.
            const std::string got = read_file(path);
            if (got != image_a && got != image_b) ++mixed;
        }
    });
    go = true;
    ta.join();
    tb.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_TRUE(read_file(path) == image_a || read_file(path) == image_b);
    EXPECT_EQ(file_names(dir), std::vector<std::string>{"x.idx"});

    // Comes after the threads are joined: the child gets a copy of the calling thread alone, and a
    // lock held by another thread at that moment would stay locked in it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        for (int round = 0; round < kRounds; ++round) {
            try {
                save_index(a, path);
            } catch (...) {
                failed = 1;
            }
        }
        // Leaves without running destructors or exit handlers; otherwise the child would remove
        // the temporary directory the parent still uses and report test results of its own.
        _exit(failed);
    }
    for (int round = 0; round < kRounds; ++round) {
        save_index(b, path);
        // The parent checks the file after each of its saves, while the child may be replacing it
        // with the other image.
        const std::string got = read_file(path);
        EXPECT_TRUE(got == image_a || got == image_b) << "processes, round " << round;
    }
    int status = 0;
    // Waits for the child before the final checks, so no save is still running when the directory
    // is listed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(read_file(path) == image_a || read_file(path) == image_b);
    EXPECT_EQ(file_names(dir), std::vector<std::string>{"x.idx"});
}

std::uint32_t mode_of(const std::filesystem::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits together with set-user-id, set-group-id and sticky, and drops the
    // file type.
    return st.st_mode & 07777;
}

// A replaced file keeps its permission bits, whatever they are; a new one gets the
// umask's, as any file the process creates.
TEST(SaveIndex, ReplacedFileKeepsItsPermissionBits) {
    test::TempDir dir;
    const Built good = test::flat_seq();
    // A fixed mask makes the expected mode certain: 0666 without 022 is 0644. The old mask is put
    // back at the end, since it belongs to the whole process.
    const mode_t old_mask = ::umask(022);
    save_index(*good.index, dir / "new.idx");
    EXPECT_EQ(mode_of(dir / "new.idx"), 0644u);
    // 0400 has no write bit, yet the file can be replaced, as a rename needs write permission on
    // the directory and not on the file. 0664 has a group bit that the mask 022 would remove if
    // the file were simply created anew.
    for (const std::uint32_t mode : {0600u, 0640u, 0400u, 0664u}) {
        // Built in steps: GCC 12 warns (-Wrestrict) on "m" + to_string(...) + ".idx".
        std::string name = "m";
        name += std::to_string(mode);
        name += ".idx";
        const auto path = dir / name;
        save_index(*good.index, path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // Saves an index of another kind, so the type check below shows that the file was really
        // replaced and not left as it was.
        save_index(*test::refine_ivf_pq().index, path);
        EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
        EXPECT_EQ(typeid(*load_index(path)), typeid(RefineIndex));
    }
    ::umask(old_mask);
}

// Saving through a symbolic link (a chain of them, relative or absolute) replaces the
// file at its end and keeps every link; a link to nothing yet creates its target.
TEST(SaveIndex, SymbolicLinksAreFollowedAndKept) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "store");
    const auto real = dir / "store" / "real.idx";
    const Built good = test::flat_seq();
    save_index(*test::refine_ivf_pq().index, real);
    // A relative link is resolved from the directory it lies in, so this one leads to real.idx
    // whatever the working directory is.
    std::filesystem::create_symlink("store/real.idx", dir / "hop.idx");
    // The second link is absolute and points at the first, so a save has to follow both forms in
    // one chain.
    std::filesystem::create_symlink(dir / "hop.idx", dir / "link.idx");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);

    save_index(*good.index, dir / "link.idx");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.idx"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "hop.idx"));
    EXPECT_EQ(read_file(real), save_image(*good.index));
    EXPECT_EQ(mode_of(real), 0600u);
    // The listing also shows that no temporary file is left beside the links.
    EXPECT_EQ(file_names(dir), (std::vector<std::string>{"hop.idx", "link.idx", "store"}));

    // The target does not exist yet, so a save that looked for an existing file at the end of the
    // chain would fail here.
    std::filesystem::create_symlink("store/later.idx", dir / "dangling.idx");
    save_index(*good.index, dir / "dangling.idx");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.idx"));
    EXPECT_EQ(read_file(dir / "store" / "later.idx"), save_image(*good.index));
}

// Names up to the file system's limit save and load; the temporary name is cut to fit,
// still ends in ".tmp" and is still named in the message when it cannot be created.
TEST(SaveIndex, NamesUpToTheLimitSave) {
    test::TempDir dir;
    const Built good = test::flat_seq();
    // 255 bytes is the usual limit for one name, so at that length a suffix for the temporary file
    // fits only if the name is shortened.
    for (const std::size_t length : {200u, 250u, 255u}) {
        const auto path = dir / (std::string(length - 4, 'n') + ".idx");
        save_index(*good.index, path);
        EXPECT_EQ(read_file(path), save_image(*good.index)) << length;
        EXPECT_EQ(file_names(dir).size(), 1u) << length;
        // Removed so that the count of one holds again for the next length.
        std::filesystem::remove(path);
    }
    // 251 letters and ".idx" make a name of 255, the longest used above.
    const auto missing = dir / "missing" / (std::string(251, 'n') + ".idx");
    try {
        save_index(*good.index, missing);
        ADD_FAILURE() << "saved into a missing directory";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        // Just the first letters of the name are compared, because the temporary name is cut at a
        // length the test does not fix.
        const std::string head = "cannot open " + (dir / "missing").string() + "/nnnn";
        EXPECT_EQ(msg.compare(0, head.size(), head), 0) << msg;
        EXPECT_NE(msg.find(".tmp for writing"), std::string::npos) << msg;
    }
}

// A saver that stops for good inside index.save(), as a killed process does, in a
// child of its own: returns the child's pid once it is gone (or, with hold, while it
// still lives, until release() is called).
class ChildSaver {
public:
    ChildSaver(const std::filesystem::path& path, bool hold) {
        // One pipe lets the child report that its temporary file exists, the other keeps the child
        // waiting until the parent closes its end.
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        pid_ = fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            // Built after the fork, in the child alone, with the child's ends of the two pipes.
            Stopper stopper(to_child[0], from_child[1], hold);
            try {
                save_index(stopper, path);
            } catch (...) {
            }
            // Reached if the save returned or threw instead of stopping inside write(). Either way
            // the child must not go on into the rest of the parent's tests.
            _exit(1);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        release_ = to_child[1];
        char c = 0;
        // Blocks until the child has flushed its bytes. If the child ends before that, the pipe
        // closes, the read returns 0 and the expectation fails instead of hanging.
        EXPECT_EQ(::read(from_child[0], &c, 1), 1);  // the temporary file exists
        ::close(from_child[0]);
        // Without hold, the child is waited for here, so the caller gets the pid of a process that
        // is gone.
        if (!hold) release();
    }
    ~ChildSaver() { release(); }
    pid_t pid() const { return pid_; }
    // Closing the write end gives a waiting child end-of-file, and it exits. The waitpid matters
    // as much: an exited child that nobody has waited for still owns its pid and would look alive.
    void release() {
        // Makes a second call harmless, as the destructor calls this after an explicit release.
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    }

private:
    // An index whose write() never returns: it puts down a few bytes, tells the parent and ends
    // the process.
    class Stopper : public FlatIndex {
    public:
        Stopper(int wait_fd, int tell_fd, bool hold)
            : FlatIndex(2, 0, false), wait_fd_(wait_fd), tell_fd_(tell_fd), hold_(hold) {}
        void write(detail::Writer& out) const override {
            out.bytes("LUMO half", 9);
            // Pushes the bytes out of the stream's buffer before the parent is told, so the
            // temporary file is there with content.
            out.stream().flush();
            (void)::write(tell_fd_, "x", 1);
            char c;
            // Returns when the parent closes its end of the pipe; nothing is ever written to it.
            if (hold_) (void)::read(wait_fd_, &c, 1);
            // Ends the process in the middle of the save, so none of the save's clean-up runs and
            // the temporary file stays behind.
            _exit(0);
        }

    private:
        int wait_fd_, tell_fd_;
        bool hold_;
    };

    pid_t pid_ = -1;
    // The parent's write end of the waiting pipe; -1 once the child has been released.
    int release_ = -1;
};

// Temporaries of the same target whose writer died on this host are removed by the next
// save; a live writer's, another host's, another target's and names of other forms stay.
TEST(SaveIndex, StaleTemporariesOfDeadWritersAreRemoved) {
    test::TempDir dir;
    const auto path = dir / "x.idx";
    const Built good = test::flat_seq();
    save_index(*good.index, path);
    ChildSaver live(path, true);
    // The temporary object is destroyed at the end of the statement, but its child is already gone
    // by then, so the pid belongs to a dead process.
    const pid_t dead_pid = ChildSaver(path, false).pid();
    ChildSaver(dir / "y.idx", false);
    std::vector<std::string> names = file_names(dir);
    // These are x.idx, the temporaries of the live and the dead writer of x.idx, and the one left
    // by the dead writer of y.idx.
    ASSERT_EQ(names.size(), 4u);
    // x.idx.<host>.<pid>.<n>.tmp of the dead writer, copied as if another host's.
    const std::string dead_tag = "." + std::to_string(dead_pid) + ".";
    std::string dead;
    for (const std::string& n : names) {
        // Looks for the dead writer's pid between dots, so a pid that merely contains the same
        // digits does not match.
        if (n.rfind("x.idx.", 0) == 0 && n.find(dead_tag) != std::string::npos) dead = n;
    }
    ASSERT_FALSE(dead.empty());
    // Keeps the part from the pid onwards and replaces the host. The pid is dead here, but that
    // says nothing about a process on another host, so the file must stay.
    const std::string elsewhere = "x.idx.elsewhere" + dead.substr(dead.find(dead_tag));
    std::filesystem::copy_file(dir / dead, dir / elsewhere);
    write_file(dir / "x.idx.tmp", "not a save's");
    names = file_names(dir);

    save_index(*good.index, path);
    // Of the six names just the dead writer's temporary may disappear. The one for y.idx has a
    // dead writer too, but it belongs to another target.
    std::erase(names, dead);
    EXPECT_EQ(file_names(dir), names);
    EXPECT_EQ(read_file(path), save_image(*good.index));
    live.release();
}

TEST(LoadIndex, MissingFileIsReported) {
    test::TempDir dir;
    const auto path = dir / "none.idx";
    EXPECT_TRUE(throws<std::runtime_error>([&] { load_index(path); },
                                           "cannot open " + path.string() + " for reading"));
}

// ---- block counts that lie ----

std::string hostile(const std::function<void(std::ostream&)>& body) {
    // Lets a body write an image by hand, so a test can claim sizes that no real index could be
    // built with.
    std::ostringstream out(std::ios::binary);
    body(out);
    return out.str();
}

// Nine bytes in the version-2 form, which has no metric byte, so the body begins right after the
// kind.
void header(std::ostream& out, std::uint8_t kind) {
    out.write("LUMO", 4);
    detail::write_pod<std::uint32_t>(out, 2);
    detail::write_pod<std::uint8_t>(out, kind);
}

void u64(std::ostream& out, std::initializer_list<std::uint64_t> values) {
    for (std::uint64_t v : values) detail::write_pod<std::uint64_t>(out, v);
}

void u8(std::ostream& out, std::uint8_t v) { detail::write_pod<std::uint8_t>(out, v); }

// Ten bytes follow the false count, so a reader finds some data before it runs out and not an
// immediate end of file.
void tail(std::ostream& out) { out.write("0123456789", 10); }

// An image whose fields agree with each other but whose last count promises far more data than
// follows.
struct Lie {
    const char* name;
    std::function<void(std::ostream&)> body;
};

void PrintTo(const Lie& l, std::ostream* os) { *os << l.name; }

const std::uint64_t k2_40 = std::uint64_t{1} << 40;

const std::vector<Lie>& lies() {
    // Each count has to stay within the bound set by the fields before it; otherwise the load
    // would stop at a shape error and not reach the missing data. FlatWideRows, for example,
    // claims 2^20 dimensions and 2^20 rows, whose product is exactly the 2^40 floats it announces.
    static const std::vector<Lie> all = {
        {"FlatRows", [](std::ostream& o) { header(o, 1); u64(o, {1, k2_40, k2_40}); tail(o); }},
        {"FlatWideRows",
         [](std::ostream& o) { header(o, 1); u64(o, {1u << 20, 1u << 20, k2_40}); tail(o); }},
        {"IdMapIds",
         [](std::ostream& o) {
             header(o, 1);
             // An empty flat body of dimension 4. The false count then comes in the id map, which
             // claims 2^40 custom ids.
             u64(o, {4, 0, 0});
             u8(o, 1);
             u64(o, {k2_40, k2_40});
             tail(o);
         }},
        {"IvfCentroids",
         [](std::ostream& o) {
             header(o, 2);
             u64(o, {1u << 30, 100, 1, 0});
             u8(o, 0);
             u8(o, 0);
             u64(o, {std::uint64_t{1} << 36});  // within 100 x 2^30
             tail(o);
         }},
        {"IvfListSlots",
         [](std::ostream& o) {
             header(o, 2);
             // 2^32 - 1 is the largest number of slots an IVF image may claim; one more is refused
             // as an invalid shape.
             u64(o, {1, 100, 1, 4294967295u});
             u8(o, 1);
             u8(o, 0);
             // A complete block of 100 centroids for dimension 1, so the load passes it and
             // reaches the first cluster's slot count.
             detail::write_vec(o, std::vector<float>(100, 0.5f));
             u8(o, 0);
             // The first cluster claims all the slots, which agrees with the index's own total.
             u64(o, {4294967295u});
             tail(o);
         }},
        {"PqCentroids",
         [](std::ostream& o) {
             header(o, 2);
             u64(o, {1u << 30, 100, 1, 0});
             u8(o, 0);
             u8(o, 0);
             u64(o, {0});
             u8(o, 1);
             // One subspace of 2^30 dimensions with 256 centroids needs 2^38 values, which is the
             // count given.
             u64(o, {1u << 30, 1, 256, std::uint64_t{1} << 38});
             tail(o);
         }},
        {"RefineIdMapIds",
         [](std::ostream& o) {
             header(o, 3);
             u64(o, {2, 0});
             // A complete, valid base image, so the load gets through it to the wrapper's own id
             // map.
             o << sample_image("FlatEmpty");
             u64(o, {0});
             u8(o, 1);
             u64(o, {k2_40, k2_40});
             tail(o);
         }},
    };
    return all;
}

class LyingCount : public ::testing::TestWithParam<Lie> {};

// A count within its bound but beyond the file's length must end in "truncated file"
// having allocated no more than the bytes could fill, not what the count claims.
TEST_P(LyingCount, EndsTruncatedWithoutAHugeAllocation) {
    // The image is made before the watch begins, so what it took to build it is not counted.
    const std::string image = hostile(GetParam().body);
    test::AllocationWatch watch;
    EXPECT_TRUE(throws<std::runtime_error>([&] { load_image(image); }, "truncated file"));
    // 16 MiB leaves room for reading in pieces, while trusting a count of 2^40 ids would have
    // asked for 8 TiB.
    EXPECT_LT(watch.largest(), std::size_t{16} << 20);
}

// The same through an image in memory and a file, whose readers can tell how much is
// left: a lying count is still caught before anything is allocated for it.
TEST_P(LyingCount, EndsTruncatedFromBytesAndFilesToo) {
    const std::string image = hostile(GetParam().body);
    test::TempDir dir;
    write_file(dir / "x.idx", image);
    // The three loads share one watch, so the limit holds for the largest request among them.
    test::AllocationWatch watch;
    EXPECT_TRUE(throws<std::runtime_error>([&] { index_from_bytes(image); }, "truncated file"));
    EXPECT_TRUE(throws<std::runtime_error>([&] { load_index(dir / "x.idx"); }, "truncated file"));
    EXPECT_TRUE(
        throws<std::runtime_error>([&] { load_index_mapped(dir / "x.idx"); }, "truncated file"));
    EXPECT_LT(watch.largest(), std::size_t{16} << 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, LyingCount, ::testing::ValuesIn(lies()),
                         [](const auto& info) { return std::string(info.param.name); });

// A block that the file or image holds in full is read into one allocation of its exact
// size, not grown chunk by chunk (which would copy it and leave room to spare).
TEST(LoadIndex, AWholeBlockIsOneAllocation) {
    // The rows take 200000 x 16 x 4 = 12.8 million bytes, far more than the other blocks of the
    // index, so the largest request is certain to be the one for the rows.
    const std::size_t dim = 16, n = 200000;
    FlatIndex index(dim, 16, false);
    index.add_batch(test::random_floats(n * dim, 5), n, nullptr);
    const std::string image = save_image(index);
    test::TempDir dir;
    write_file(dir / "x.idx", image);
    for (int source = 0; source < 2; ++source) {
        std::unique_ptr<Index> loaded;
        {
            // The inner block ends the watch before the index is saved again below, as saving
            // makes large requests of its own.
            test::AllocationWatch watch;
            loaded = source == 0 ? index_from_bytes(image) : load_index(dir / "x.idx");
            // Equality, not a limit: a buffer grown in steps would end up larger than the rows,
            // and so would a copy of the whole image.
            EXPECT_EQ(watch.largest(), n * dim * sizeof(float)) << source;
        }
        EXPECT_EQ(save_image(*loaded), image) << source;
    }
}

// A count that no vector could hold is damage like any other, in both forms.
TEST(LoadIndex, CountBeyondAnyVectorIsCorrupt) {
    const std::string image = hostile([](std::ostream& o) {
        header(o, 1);
        // 2^31 x 2^31 is 2^62 elements, which still fits 64 bits, so the shape agrees with the
        // count. As floats they would need 2^64 bytes, more than a vector can have.
        u64(o, {std::uint64_t{1} << 31, std::uint64_t{1} << 31, std::uint64_t{1} << 62});
        tail(o);
    });
    const char* msg = "corrupt file: vector length too large to allocate";
    EXPECT_TRUE(throws<std::runtime_error>([&] { load_image(image); }, msg));
    test::TempDir dir;
    write_file(dir / "x.idx", image);
    EXPECT_TRUE(throws<std::runtime_error>([&] { load_index(dir / "x.idx"); }, msg));
}

// Sizes read from a file that no memory could hold are damage too when loading by path
// or from bytes: every 64-bit field of every sample set to a huge value either loads or
// fails with the loader's own message.
TEST(LoadIndex, ImpossibleSizesAreCorruptFiles) {
    for (const test::Sample& sample : test::samples()) {
        const std::string& image = sample_image(sample.name);
        const ImageLayout layout = layout_of(image);
        // The layout lists the offsets of the 64-bit fields, so a field the parser adds there is
        // covered without a new case here.
        for (const std::size_t at : layout.u64_fields) {
            // 2^62 overflows once it is multiplied by an element size or a small dimension; the
            // largest 64-bit value overflows as soon as 1 is added.
            for (const std::uint64_t huge : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
                std::string bad = image;
                put<std::uint64_t>(bad, at, huge);
                try {
                    index_from_bytes(bad);  // a few fields (a seed, ef_search) may be huge
                } catch (const std::runtime_error& e) {
                    const std::string msg = e.what();
                    // Accepts the loader's two forms of message and nothing else, so a
                    // runtime_error from another source fails the test.
                    EXPECT_TRUE(msg.rfind("corrupt file: ", 0) == 0 || msg == "truncated file")
                        << sample.name << " field at " << at << ": " << msg;
                } catch (const std::exception& e) {
                    // A bad_alloc, a length_error or an invalid_argument would land here: the
                    // loader must turn them into its own error when it reads from bytes.
                    ADD_FAILURE() << sample.name << " field at " << at << ": "
                                  << test::type_name(typeid(e)) << " \"" << e.what() << "\"";
                }
            }
        }
    }
}

// A directory is a fault of the file system and gives a runtime_error naming the path, while an
// empty path is a wrong argument and gives invalid_argument.
TEST(LoadIndex, DirectoryAndEmptyPathAreNamed) {
    test::TempDir dir;
    EXPECT_TRUE(throws<std::runtime_error>(
        [&] { load_index(dir.path()); },
        "cannot open " + dir.path().string() + " for reading: it is a directory"));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { load_index(""); }, "path is empty"));
    EXPECT_TRUE(throws<std::runtime_error>(
        [&] { load_index_mapped(dir.path()); },
        "cannot open " + dir.path().string() + " for reading: it is a directory"));
    EXPECT_TRUE(throws<std::invalid_argument>([&] { load_index_mapped(""); }, "path is empty"));
    EXPECT_TRUE(throws<std::invalid_argument>(
        [&] { save_index(*test::flat_seq().index, ""); }, "path is empty"));
    // None of the refused calls, the save included, may leave a file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- read-only serving from a mapping of the file ----

// A mapped load of a file cut anywhere fails as reading it would: "truncated file",
// including cuts inside the blocks it would use in place.
TEST(MappedLoad, CutShortFilesAreTruncated) {
    test::TempDir dir;
    const auto path = dir / "cut.idx";
    for (const test::Sample& s : test::samples()) {
        for (const std::string& name : {std::string(s.name), "Aligned" + std::string(s.name)}) {
            const std::string& image = sample_image(name);
            // Every cut near both ends, and a spread through the middle.
            for (std::size_t len = 0; len < image.size();
                 len += len < 64 || len + 64 > image.size() ? 1 : image.size() / 61 + 1) {
                // Each cut writes a file, so the middle is sampled: an image of 6100 bytes moves
                // in steps of 6100 / 61 + 1 = 101 there, and by single bytes in the first 64 and
                // near the end.
                write_file(path, image.substr(0, len));
                ASSERT_TRUE(throws<std::runtime_error>([&] { load_index_mapped(path); },
                                                       "truncated file"))
                    << name << " cut at " << len << " of " << image.size();
            }
        }
    }
}

// One row per change an index kind offers, refused on a mapped index.
struct Change {
    const char* name;
    std::function<void(Index&)> apply;
};

std::vector<Change> changes_of(Index& index) {
    const std::size_t dim = index.dim();
    // Shared pointers, because the functions built here are stored and called after this function
    // has returned, and several of them use the same rows.
    const auto rows = std::make_shared<std::vector<float>>(test::random_floats(40 * dim, 91));
    const auto ids = std::make_shared<std::vector<std::int64_t>>(40);
    // Ids from 5000 up are in none of the samples, so an add cannot be refused for a taken id.
    for (std::size_t i = 0; i < ids->size(); ++i) (*ids)[i] = 5000 + static_cast<std::int64_t>(i);
    const auto add_batch = [rows, ids](Index& x) {
        x.add_batch(*rows, 40, x.custom_ids() ? ids->data() : nullptr);
    };
    std::vector<Change> out = {
        {"add", [rows](Index& x) { x.add(std::span(rows->data(), x.dim())); }},
        {"add_batch", add_batch},
        {"remove", [](Index& x) {
             // For an empty index the list is empty, and the call must still be refused although
             // there is nothing to remove.
             const std::vector<std::int64_t> all = x.live_ids();
             x.remove(all);
         }},
    };
    if (dynamic_cast<IVFIndex*>(&index) != nullptr) {
        // On a trained index this would be refused anyway, and so would training with 40 rows. The
        // test compares the message, so the read-only check has to come first.
        out.push_back({"enable_pq", [](Index& x) { dynamic_cast<IVFIndex&>(x).enable_pq(1, 16); }});
        out.push_back({"train", [rows](Index& x) {
                           auto& ivf = dynamic_cast<IVFIndex&>(x);
                           ivf.train(*rows, 40, 2, 1u);
                       }});
    }
    if (dynamic_cast<HNSWIndex*>(&index) != nullptr) {
        out.push_back({"train", [rows](Index& x) { dynamic_cast<HNSWIndex&>(x).train(*rows, 40); }});
    }
    if (dynamic_cast<RefineIndex*>(&index) != nullptr) {
        // Goes to the base directly, without the wrapper, so the base of a mapped wrapper has to
        // be read-only itself.
        out.push_back({"base add", [rows](Index& x) {
                           Index& base = dynamic_cast<RefineIndex&>(x).base();
                           base.add_batch(*rows, 40, nullptr);
                       }});
    }
    return out;
}

class MappedLoad : public ::testing::TestWithParam<test::Sample> {};

// Every change of data is refused with the read-only message before anything else is
// checked, and the index still saves its file's bytes and answers as the file does.
// Search settings (nprobe, ef_search, k_factor) are not data: a served index takes them.
TEST_P(MappedLoad, EveryChangeIsRefusedAndChangesNothing) {
    const std::string& image = sample_image(GetParam().name);
    test::TempDir dir;
    const auto path = dir / "x.idx";
    write_file(path, image);
    // The same file loaded normally is the reference for the answers.
    const auto normal = load_index(path);
    const auto mapped = load_index_mapped(path);
    for (const Change& change : changes_of(*mapped)) {
        EXPECT_TRUE(throws<std::logic_error>([&] { change.apply(*mapped); },
                                             "index is read-only: loaded with mmap=True"))
            << change.name;
        // Compared after each change, so a refused call that had already altered something is
        // named in the failure.
        EXPECT_EQ(save_image(*mapped), image) << change.name;
    }
    expect_same_answers(*normal, *mapped);
    // A fresh wrapper cannot take a mapped base either: it would add through it.
    if (mapped->slots() == 0 && dynamic_cast<HNSWIndex*>(mapped.get()) == nullptr &&
        dynamic_cast<RefineIndex*>(mapped.get()) == nullptr) {
        EXPECT_TRUE(throws<std::logic_error>([&] { RefineIndex wrap(*mapped, 2, false); },
                                             "index is read-only: loaded with mmap=True"));
        // The failed wrapper must not have claimed the index.
        EXPECT_FALSE(mapped->wrapped_.load());
    }
}

// Batches over a mapped index give query()'s rows, and the normally loaded index's.
TEST_P(MappedLoad, BatchesEqualQueriesAndTheNormalLoad) {
    const std::string& image = sample_image(GetParam().name);
    test::TempDir dir;
    write_file(dir / "x.idx", image);
    const auto normal = load_index(dir / "x.idx");
    const auto mapped = load_index_mapped(dir / "x.idx");
    // Samples that need training first have no rows to compare, so the test ends early for them:
    // plain IVF, a wrapper over one, and an untrained graph.
    if (const auto* ivf = dynamic_cast<const IVFIndex*>(normal.get()); ivf && !ivf->trained()) return;
    if (const auto* r = dynamic_cast<const RefineIndex*>(normal.get())) {
        if (const auto* b = dynamic_cast<const IVFIndex*>(&r->base()); b && !b->trained()) return;
    }
    if (const auto* h = dynamic_cast<const HNSWIndex*>(normal.get()); h && !h->trained()) return;
    const std::size_t dim = normal->dim(), n = 7;
    const auto queries = test::random_floats(n * dim, 93);
    for (const std::size_t k : {1u, 5u}) {
        // The batch on the mapped index is compared with two references, the same batch on the
        // normal load and single queries on the mapped one.
        const auto want = normal->query_batch(queries, n, k);
        const auto got = mapped->query_batch(queries, n, k);
        for (std::size_t q = 0; q < n; ++q) {
            EXPECT_TRUE(test::same_neighbors(got[q], want[q])) << q;
            EXPECT_TRUE(test::same_neighbors(got[q], mapped->query(test::row(queries, dim, q), k)))
                << q;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MappedLoad, ::testing::ValuesIn(test::samples()),
                         [](const auto& info) { return std::string(info.param.name); });

// What is used in place: byte blocks always (codes), blocks of wider elements only
// where the file puts them on a multiple of their size. A Flat file's rows never are.
TEST(MappedLoadLifetime, ByteBlocksAreUsedInPlaceAndFlatRowsAreRead) {
    test::TempDir dir;
    for (const char* name : {"IvfPqSdc", "HnswSq8", "RefineIvfPq", "FlatSequential", "FlatCosine"}) {
        write_file(dir / "x.idx", sample_image(name));
        const auto mapped = load_index_mapped(dir / "x.idx");
        // The two Flat names start with F and must map nothing. Their rows begin at byte 33, after
        // 9 bytes of header and three 8-byte fields, or at 34 with the metric byte, and neither is
        // a multiple of the 4 bytes of a float.
        EXPECT_EQ(mapped->mapped_bytes() > 0, name[0] != 'F') << name;
        EXPECT_LE(mapped->mapped_bytes(), sample_image(name).size()) << name;
    }
}

// The mapping lives as long as the index: a later save renamed over the file, and the
// file's removal, leave the mapped index answering and saving as before.
TEST(MappedLoadLifetime, SurvivesTheFileBeingReplacedAndRemoved) {
    test::TempDir dir;
    const auto path = dir / "x.idx";
    const Built graph = test::hnsw_sq8();
    save_index(*graph.index, path);
    const std::string image = read_file(path);
    const auto mapped = load_index_mapped(path);
    EXPECT_GT(mapped->mapped_bytes(), 0u);  // the codes, bytes that sit anywhere
    // Puts another index under the same name. The mapped index must keep the old file's bytes,
    // which works because the save renames a new file into place and does not write into the old
    // one.
    save_index(*test::flat_seq().index, path);
    EXPECT_NE(read_file(path), image);
    // On POSIX systems a mapping keeps a file's data after its last name is removed.
    std::filesystem::remove(path);
    EXPECT_EQ(save_image(*mapped), image);
    expect_same_answers(*graph.index, *mapped);
}

// ---- aligned images ----

class AlignedImage : public ::testing::TestWithParam<test::Sample> {};

// A pad of 64 or more bytes, or one holding anything but zeros, is damage wherever it
// sits: in memory for every pad, through files (read and mapped) for the first and last.
TEST_P(AlignedImage, EveryPadIsChecked) {
    const std::string& image = sample_image("Aligned" + std::string(GetParam().name));
    const ImageLayout layout = layout_of(image);
    test::TempDir dir;
    const auto path = dir / "bad.idx";
    // Says whether a damaged image is refused with the padding message by each way of loading it.
    // Working through files is slower, so that part is limited to the first and the last pad.
    const auto refused = [&](const std::string& bad, std::size_t at) {
        const char* message = "corrupt file: invalid block padding";
        if (!throws<std::runtime_error>([&] { load_image(bad); }, message) ||
            !throws<std::runtime_error>([&] { index_from_bytes(bad); }, message)) {
            return false;
        }
        if (at != layout.pads.front() && at != layout.pads.back()) return true;
        write_file(path, bad);
        return throws<std::runtime_error>([&] { load_index(path); }, message) &&
               throws<std::runtime_error>([&] { load_index_mapped(path); }, message);
    };
    for (const std::size_t at : layout.pads) {
        const auto pad = static_cast<std::uint8_t>(image[at]);
        // 64 is the first length out of range, since 63 zeros are enough to reach the next
        // multiple, and 255 is the largest a byte can hold.
        for (const std::uint8_t length : {std::uint8_t{64}, std::uint8_t{255}}) {
            std::string bad = image;
            bad[at] = static_cast<char>(length);
            EXPECT_TRUE(refused(bad, at)) << "pad at " << at << " of length " << int(length);
        }
        for (const std::size_t i : {std::size_t{0}, std::size_t{pad} - 1}) {
            // Must come before i is used: with an empty pad the second position, 0 - 1, wraps to
            // the largest size_t. A pad of one byte is tried twice at the same place.
            if (pad == 0) break;
            std::string bad = image;
            // The pad's zeros start one byte after its length, so this sets its first or its last
            // byte.
            bad[at + 1 + i] = 1;
            EXPECT_TRUE(refused(bad, at)) << "pad at " << at << ", byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AlignedImage, ::testing::ValuesIn(test::samples()),
                         [](const auto& info) { return std::string(info.param.name); });

// A mapped load uses an aligned file's rows, codes and level-0 links in place: Flat rows,
// float graph rows and a Refine index's own rows too, which the older layout puts off
// their alignment.
TEST(MappedLoadLifetime, AlignedFilesLendRowsCodesAndLinksInPlace) {
    test::TempDir dir;
    // Size in bytes of one block: its stored count times the size of an element. Codes are counted
    // in bytes, rows and links in 4-byte words.
    const auto bytes = [](const std::string& image, const ImageLayout& layout,
                          const std::string& block, std::size_t elem) {
        return test::get<std::uint64_t>(image, layout[block + ".count"]) * elem;
    };
    for (const char* name : {"FlatSequential", "FlatCosine", "HnswCustom", "HnswCosine",
                             "HnswF16Ip", "HnswSq8", "IvfRaw", "IvfPqSdc", "RefineFlat"}) {
        const std::string& image = sample_image("Aligned" + std::string(name));
        const ImageLayout layout = layout_of(image);
        std::uint64_t want = 0;
        switch (name[0]) {
            case 'F':
                want = bytes(image, layout, "data", 4);
                break;
            case 'H':
                // A block the graph does not have counts as 0, such as the rows of HnswSq8, which
                // keeps just its codes.
                want = bytes(image, layout, "data", 4) + bytes(image, layout, "codes", 1) +
                       bytes(image, layout, "level0", 4);
                break;
            case 'I':
                for (std::uint64_t c : layout.filled_lists) {
                    const std::string list = "list" + std::to_string(c);
                    // The fourth letter separates IvfPqSdc, whose clusters hold codes, from
                    // IvfRaw, whose clusters hold vectors.
                    want += name[3] == 'P' ? bytes(image, layout, list + ".codes", 1)
                                           : bytes(image, layout, list + ".vectors", 4);
                }
                break;
            default:
                // A refine index lends two sets of rows, those of its flat base and its own.
                want = bytes(image, layout, "base.data", 4) + bytes(image, layout, "vectors", 4);
        }
        // Without this, a sample with empty blocks would pass by mapping nothing.
        ASSERT_GT(want, 0u) << name;
        write_file(dir / "x.idx", image);
        const auto mapped = load_index_mapped(dir / "x.idx");
        // Equality in both directions: each of these blocks is used in place, and nothing else,
        // such as ids or centroids, is counted as mapped.
        EXPECT_EQ(mapped->mapped_bytes(), want) << name;
        // The older layout maps no more; Flat rows and float graph rows it reads.
        write_file(dir / "old.idx", sample_image(name));
        const std::uint64_t old = load_index_mapped(dir / "old.idx")->mapped_bytes();
        EXPECT_LE(old, want) << name;
        if (name[0] == 'F' || std::string(name) == "HnswCustom") {
            // Their rows are read into memory in the older layout, so strictly fewer bytes are
            // mapped; for the other samples the two may be equal.
            EXPECT_LT(old, want) << name;
        }
    }
}

}  // namespace
}  // namespace tavrin
