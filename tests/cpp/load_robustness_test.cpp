#include <cstdint>
#include <limits>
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
        switch (pick(6)) {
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

// Thousands of seeded damaged images of every kind: loading either gives an index or
// throws one of the loader's three exception types, never anything else, never a crash,
// and never an allocation the image could not justify. A loaded index must answer a
// query and survive a save and a reload unchanged.
TEST(LoadRobustness, DamagedImagesLoadOrFailCleanly) {
    const std::size_t kPerSample = 2000;
    const std::string donor = test::sample_image("RefineIvfPq");
    std::size_t loaded = 0, refused = 0;
    std::uint32_t seed = 1000;
    for (const test::Sample& sample : test::samples()) {
        const std::string& image = test::sample_image(sample.name);
        const test::ImageLayout layout = test::layout_of(image);
        Mutator mutator(seed++);
        for (std::size_t round = 0; round < kPerSample; ++round) {
            const std::string bad = mutator.mutate(image, layout, donor);
            std::unique_ptr<Index> index;
            {
                test::AllocationWatch watch;
                try {
                    index = test::load_image(bad);
                } catch (const std::runtime_error&) {
                } catch (const std::invalid_argument&) {
                } catch (const std::length_error&) {
                } catch (const std::exception& e) {
                    FAIL() << sample.name << " round " << round << ": unexpected "
                           << test::type_name(typeid(e)) << " \"" << e.what() << "\"";
                }
                ASSERT_LT(watch.largest(), std::size_t{64} << 20)
                    << sample.name << " round " << round;
            }
            if (index == nullptr) {
                ++refused;
                continue;
            }
            ++loaded;
            const std::string saved = test::save_image(*index);
            std::unique_ptr<Index> again;
            ASSERT_NO_THROW(again = test::load_image(saved)) << sample.name << " round " << round;
            EXPECT_EQ(test::save_image(*again), saved) << sample.name << " round " << round;
            if (queryable(*index)) {
                const auto q = test::random_floats(2 * index->dim(), 90);
                std::vector<Neighbor> hits;
                ASSERT_NO_THROW(hits = index->query({q.data(), index->dim()}, 5))
                    << sample.name << " round " << round;
                EXPECT_LE(hits.size(), std::min<std::uint64_t>(5, index->size()));
                ASSERT_NO_THROW(index->query_batch(q, 2, 3)) << sample.name << " round " << round;
            }
        }
    }
    // Both outcomes must actually occur, or the mutations test nothing.
    EXPECT_GT(loaded, 100u);
    EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace tavrin
