#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flat_index.h"
#include "ivf_index.h"
#include "refine_index.h"
#include "sample_indexes.h"
#include "serialize.h"
#include "test_util.h"

namespace tavrin {
namespace {

// Damages a valid image in one of several ways, reproducibly from the engine's state.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    std::string mutate(const std::string& image, const test::ImageLayout& layout,
                       const std::string& donor) {
        std::string out = image;
        switch (pick(7)) {
            case 0:  // a few bytes anywhere
                for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) {
                    out[pick(out.size())] = static_cast<char>(pick(256));
                }
                break;
            case 1:  // one bit
                out[pick(out.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 2: {  // a count or size field takes a telling value
                const std::size_t at = layout.u64_fields[pick(layout.u64_fields.size())];
                const auto old = test::get<std::uint64_t>(out, at);
                const std::uint64_t values[] = {0,
                                                1,
                                                2,
                                                old + 1,
                                                old - 1,
                                                old * 2,
                                                4294967295u,
                                                std::uint64_t{1} << 32,
                                                std::uint64_t{1} << 40,
                                                std::uint64_t{1} << 62,
                                                std::numeric_limits<std::uint64_t>::max(),
                                                rng_(),
                                                (std::uint64_t{rng_()} << 32) | rng_()};
                test::put<std::uint64_t>(out, at, values[pick(std::size(values))]);
                break;
            }
            case 3:  // cut short
                out.resize(pick(out.size()));
                break;
            case 4: {  // bytes inserted or appended
                std::string extra(1 + pick(16), '\0');
                for (char& c : extra) c = static_cast<char>(pick(256));
                out.insert(pick(out.size() + 1), extra);
                break;
            }
            case 5:  // a field that is sound alone but not with the rest
                if (!mutate_id_map(out, layout)) out[pick(out.size())] ^= 1;
                break;
            default: {  // a piece of another index written over this one
                const std::size_t len = 1 + pick(std::min<std::size_t>(64, donor.size()));
                const std::size_t from = pick(donor.size() - len + 1);
                const std::size_t to = pick(out.size() - std::min(len, out.size()) + 1);
                out.replace(to, len, donor, from, len);
                break;
            }
        }
        return out;
    }

private:
    // In one of the image's id maps (a wrapper has two): a deleted flag turned over, or
    // one slot's id given to another. False when the maps hold nothing to change.
    bool mutate_id_map(std::string& out, const test::ImageLayout& layout) {
        std::vector<std::string> maps;
        for (const std::string p : {"", "base."}) {
            if (layout.at.count(p + "idmap.flags") != 0) maps.push_back(p + "idmap.");
        }
        if (maps.empty()) return false;
        const std::string& p = maps[pick(maps.size())];
        const auto slots = test::get<std::uint64_t>(out, layout[p + "flags.count"]);
        const auto ids = test::get<std::uint64_t>(out, layout[p + "ids.count"]);
        if (ids >= 2 && pick(2) == 0) {
            const std::string id = out.substr(layout[p + "ids"] + 8 * pick(ids), 8);
            out.replace(layout[p + "ids"] + 8 * pick(ids), 8, id);
            return true;
        }
        if (slots == 0) return false;
        out[layout[p + "flags"] + pick(slots)] ^= 1;
        return true;
    }

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::mt19937 rng_;
};

bool queryable(const Index& index) {
    if (index.dim() > 4096) return false;
    if (const auto* ivf = dynamic_cast<const IVFIndex*>(&index)) return ivf->trained();
    if (const auto* refine = dynamic_cast<const RefineIndex*>(&index)) {
        return index.size() == 0 || queryable(refine->base());
    }
    return true;
}

// What the API promises of one result row: at most min(k, size()) hits, no NaN distance,
// ascending distances with ties in slot order (the id order where ids are slots, and
// always for IVF), ids non-negative, unique, within the slots when sequential, and none
// of the removed ones.
::testing::AssertionResult sound_row(const Index& index, const std::vector<Neighbor>& row,
                                     std::size_t k, const std::vector<std::int64_t>& removed) {
    if (row.size() > std::min<std::uint64_t>(k, index.size())) {
        return ::testing::AssertionFailure() << row.size() << " hits for k " << k << " of "
                                             << index.size() << " live vectors";
    }
    const bool ties_by_id =
        !index.custom_ids() || dynamic_cast<const IVFIndex*>(&index) != nullptr;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const Neighbor& hit = row[i];
        auto fail = [&] { return ::testing::AssertionFailure() << "hit " << i << " (" << hit.id
                                                               << ", " << hit.distance << "): "; };
        if (std::isnan(hit.distance)) return fail() << "NaN distance";
        if (hit.id < 0) return fail() << "negative id";
        if (!index.custom_ids() && static_cast<std::uint64_t>(hit.id) >= index.slots()) {
            return fail() << "id past the slots";
        }
        if (std::find(removed.begin(), removed.end(), hit.id) != removed.end()) {
            return fail() << "removed id";
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (row[j].id == hit.id) return fail() << "repeats hit " << j;
        }
        if (i > 0) {
            const Neighbor& prev = row[i - 1];
            if (prev.distance > hit.distance) return fail() << "out of order";
            if (ties_by_id && prev.distance == hit.distance && prev.id > hit.id) {
                return fail() << "tie out of id order";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Asks index every way (single, batch as rows and as arrays, filtered) and checks every
// row; batch rows must equal the single queries bit for bit. Returns the single rows.
std::vector<std::vector<Neighbor>> checked_answers(const Index& index,
                                                   const std::vector<float>& queries,
                                                   std::size_t k,
                                                   const std::vector<std::int64_t>& removed) {
    const std::size_t d = index.dim();
    const std::size_t nq = queries.size() / d;
    std::vector<std::vector<Neighbor>> rows(nq);
    for (std::size_t q = 0; q < nq; ++q) {
        rows[q] = index.query(test::row(queries, d, q), k);
        EXPECT_TRUE(sound_row(index, rows[q], k, removed)) << "query " << q;
    }
    const auto batch = test::batch_both_ways(index, queries, nq, k);
    for (std::size_t q = 0; q < nq; ++q) {
        EXPECT_TRUE(test::same_neighbors(batch[q], rows[q])) << "batch row " << q;
    }
    // Filtered to the first query's hits and a few other ids: only those may come back.
    std::vector<std::int64_t> allowed = {0, 2, 7, 101};
    for (const Neighbor& hit : rows[0]) allowed.push_back(hit.id);
    const auto filtered = index.query_filtered(test::row(queries, d, 1), k, allowed);
    EXPECT_TRUE(sound_row(index, filtered, k, removed)) << "filtered";
    for (const Neighbor& hit : filtered) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), hit.id), allowed.end())
            << "filtered hit " << hit.id << " not allowed";
    }
    return rows;
}

// A loaded index is used as any other: queried, changed (a removal, an add that may be
// refused but then changes nothing), saved and loaded again, checking what the API
// promises at every step.
void use_loaded(Index& index, std::size_t round) {
    const std::string image = test::save_image(index);
    std::unique_ptr<Index> again;
    ASSERT_NO_THROW(again = index_from_bytes(image));
    EXPECT_EQ(test::save_image(*again), image);
    if (!queryable(index)) return;

    // One thread mostly, for speed; every eighth case spreads its batches over two.
    test::ThreadCount threads(round % 8 == 0 ? 2 : 1);
    const std::size_t d = index.dim();
    auto queries = test::random_floats(3 * d, 90 + round % 7);
    if (round % 5 == 0) queries[2 * d] = std::numeric_limits<float>::quiet_NaN();
    const std::size_t k = 1 + round % 6;
    std::vector<std::int64_t> removed;
    const auto first = checked_answers(index, queries, k, removed);

    removed = {1, 8, 12, 62, 117};
    if (!first[0].empty()) removed.push_back(first[0][0].id);
    const std::uint64_t size = index.size(), slots = index.slots();
    const std::uint64_t count = index.remove(removed);
    EXPECT_LE(count, removed.size());
    EXPECT_EQ(index.size(), size - count);
    EXPECT_EQ(index.slots(), slots);

    const std::string before_add = test::save_image(index);
    const auto row = test::random_floats(d, 91);
    const std::int64_t fresh = (std::int64_t{1} << 40) + static_cast<std::int64_t>(round);
    try {
        index.add_batch(row, 1, index.custom_ids() ? &fresh : nullptr);
        EXPECT_EQ(index.size(), size - count + 1);
        EXPECT_EQ(index.slots(), slots + 1);
        // The new row's sequential id may be one that was removed before it existed.
        if (!index.custom_ids()) std::erase(removed, static_cast<std::int64_t>(slots));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        EXPECT_EQ(test::save_image(index), before_add) << "a refused add changed the index";
    }

    const auto changed = checked_answers(index, queries, k + 2, removed);
    // Every id returned is live: removing it takes exactly one vector, and it is gone.
    for (const auto& hits : changed) {
        for (const Neighbor& hit : hits) {
            if (std::find(removed.begin(), removed.end(), hit.id) != removed.end()) continue;
            EXPECT_EQ(index.remove({&hit.id, 1}), 1u) << "returned id " << hit.id;
            removed.push_back(hit.id);
        }
    }
    checked_answers(index, queries, k + 2, removed);
    const std::string saved = test::save_image(index);
    ASSERT_NO_THROW(again = index_from_bytes(saved));
    EXPECT_EQ(test::save_image(*again), saved);
    for (std::size_t q = 0; q < changed.size(); ++q) {
        EXPECT_TRUE(test::same_neighbors(again->query(test::row(queries, d, q), k + 2),
                                         index.query(test::row(queries, d, q), k + 2)))
            << "reloaded, query " << q;
    }
}

class LoadRobustness : public ::testing::TestWithParam<std::size_t> {};

// Each sample's image, then each sample's aligned image.
std::string sample_name(std::size_t i) {
    const std::size_t count = test::samples().size();
    return (i < count ? "" : "Aligned") + std::string(test::samples()[i % count].name);
}

// Thousands of seeded damaged images of each sample (over 100,000 in all): loading from
// memory either gives an index or throws the loader's own std::runtime_error (sizes no
// memory could hold and arguments a constructor refuses included), never anything else, never a crash, and never an allocation the image could not
// justify. Every image that loads gives an index that keeps every promise of the API
// while it is queried, changed, saved and loaded again.
TEST_P(LoadRobustness, DamagedImagesLoadOrFailCleanly) {
    const std::size_t kPerSample = 6250;
    const std::string name = sample_name(GetParam());
    const std::string donor = test::sample_image("RefineIvfPq");
    const std::string& image = test::sample_image(name);
    const test::ImageLayout layout = test::layout_of(image);
    Mutator mutator(1000 + static_cast<std::uint32_t>(GetParam()));
    std::size_t loaded = 0, refused = 0;
    for (std::size_t round = 0; round < kPerSample; ++round) {
        const std::string bad = mutator.mutate(image, layout, donor);
        std::unique_ptr<Index> index;
        {
            test::AllocationWatch watch;
            try {
                index = index_from_bytes(bad);
            } catch (const std::runtime_error&) {
            } catch (const std::exception& e) {
                FAIL() << "round " << round << ": unexpected " << test::type_name(typeid(e))
                       << " \"" << e.what() << "\"";
            }
            ASSERT_LT(watch.largest(), std::size_t{64} << 20) << "round " << round;
        }
        if (index == nullptr) {
            ++refused;
            continue;
        }
        ++loaded;
        SCOPED_TRACE("round " + std::to_string(round));
        use_loaded(*index, round);
        if (HasFatalFailure()) return;
    }
    // Both outcomes must actually occur, or the mutations test nothing.
    EXPECT_GT(loaded, kPerSample / 50);
    EXPECT_GT(refused, kPerSample / 2);
}

INSTANTIATE_TEST_SUITE_P(Samples, LoadRobustness,
                         ::testing::Range<std::size_t>(0, 2 * test::samples().size()),
                         [](const auto& info) { return sample_name(info.param); });

}  // namespace
}  // namespace tavrin
