#include "fast_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ivf_index.h"
#include "test_util.h"

namespace tavrin {
namespace {

using detail::FastFinish;
using detail::FastTable;
using test::row;
using test::same_neighbors;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- the bound itself ----

// Tables that stress the quantization: a large common offset (entries differ only in
// their last bits), ranges near the limits of what the filter takes, subnormal entries,
// tables of equal entries, and one wide table beside many narrow ones.
enum class Tables { Random, LargeOffset, HugeRange, TinyRange, Subnormal, Equal, OneWide };

struct BoundCase {
    Tables kind;
    std::size_t m;
};

std::string table_name(Tables kind) {
    static const char* names[] = {"Random",    "LargeOffset", "HugeRange", "TinyRange",
                                  "Subnormal", "Equal",       "OneWide"};
    return names[static_cast<int>(kind)];
}

class FastBound : public ::testing::TestWithParam<BoundCase> {};

std::vector<float> make_table(Tables kind, std::size_t m, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> t(m * 16);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const float x = u(rng);
        switch (kind) {
            case Tables::Random: t[i] = x; break;
            case Tables::LargeOffset: t[i] = 1e6f + 0.05f * x; break;
            case Tables::HugeRange: t[i] = 1e27f * x; break;
            case Tables::TinyRange: t[i] = 1e-35f * x; break;
            case Tables::Subnormal: t[i] = 1e-41f * x; break;
            case Tables::Equal: t[i] = 0.75f; break;
            case Tables::OneWide: t[i] = i < 16 ? 1e4f * x : 1e-3f * x; break;
        }
    }
    return t;
}

float finish_of(FastFinish f, float tc, float s) {
    if (f == FastFinish::Sum) return s;
    const float dot = tc + s;
    return f == FastFinish::NegDot ? -dot : 1.0f - dot;
}

// Every code whose exact distance is below a threshold must be in the scan's mask, for
// thresholds at every code's own distance (ties), one step either side, and the
// infinities; with a threshold at the median, the filter must also leave codes out
// where the table is well conditioned (else it proves nothing).
TEST_P(FastBound, NoCodeBelowTheThresholdIsLeftOut) {
    const auto [kind, m] = GetParam();
    std::mt19937 rng(static_cast<std::uint32_t>(m * 31 + static_cast<int>(kind)));
    constexpr std::size_t kN = 77;  // two full blocks and a partial one
    for (int round = 0; round < 4; ++round) {
        const auto table = make_table(kind, m, rng);
        std::vector<std::uint8_t> codes(kN * m);
        for (auto& c : codes) c = static_cast<std::uint8_t>(rng() % 16);
        // Equal codes give equal distances.
        std::copy(codes.begin(), codes.begin() + m, codes.begin() + 40 * m);
        const auto packed = detail::fast_pack_all(codes.data(), kN, m);
        for (bool negate : {false, true}) {
            FastTable fast;
            ASSERT_TRUE(fast.build(table.data(), m, negate));
            const auto finishes =
                negate ? std::vector<FastFinish>{FastFinish::NegDot, FastFinish::OneMinusDot}
                       : std::vector<FastFinish>{FastFinish::Sum};
            for (const FastFinish f : finishes) {
                for (const float tc : {0.0f, -3.5f, 1e5f}) {
                    std::vector<float> d(kN);
                    for (std::size_t j = 0; j < kN; ++j) {
                        float s = 0.0f;
                        for (std::size_t i = 0; i < m; ++i) s += table[i * 16 + codes[j * m + i]];
                        d[j] = finish_of(f, tc, s);
                    }
                    std::vector<float> thresholds = {kInf, -kInf};
                    for (float x : d) {
                        thresholds.push_back(x);
                        thresholds.push_back(std::nextafter(x, kInf));
                        thresholds.push_back(std::nextafter(x, -kInf));
                    }
                    for (const float t : thresholds) {
                        const std::int64_t limit = fast.limit(t, f, tc);
                        for (std::size_t j = 0; j < kN; ++j) {
                            if (!(d[j] < t)) continue;
                            ASSERT_GE(limit, 0) << "code " << j << " t " << t;
                            if (limit >= 65535) continue;
                            const std::uint32_t mask = fast.block_mask(
                                packed.data() + j / 32 * detail::fast_packed_size(1, m), limit);
                            ASSERT_TRUE(mask >> (j % 32) & 1)
                                << "code " << j << " d " << d[j] << " t " << t << " round "
                                << round << " finish " << static_cast<int>(f) << " tc " << tc;
                        }
                    }
                    if (kind == Tables::Random && f == FastFinish::Sum) {
                        std::vector<float> sorted = d;
                        std::nth_element(sorted.begin(), sorted.begin() + kN / 2, sorted.end());
                        const std::int64_t limit = fast.limit(sorted[kN / 2], f, tc);
                        ASSERT_GE(limit, 0);
                        ASSERT_LT(limit, 65535);
                        std::size_t kept = 0;
                        for (std::size_t b = 0; b < kN; b += 32) {
                            std::uint32_t mask = fast.block_mask(
                                packed.data() + b / 32 * detail::fast_packed_size(1, m), limit);
                            if (kN - b < 32) mask &= (std::uint32_t{1} << (kN - b)) - 1;
                            kept += static_cast<std::size_t>(std::popcount(mask));
                        }
                        EXPECT_LT(kept, kN * 3 / 4) << "round " << round;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FastBound,
    ::testing::Values(BoundCase{Tables::Random, 1}, BoundCase{Tables::Random, 3},
                      BoundCase{Tables::Random, 32}, BoundCase{Tables::Random, 256},
                      BoundCase{Tables::LargeOffset, 16}, BoundCase{Tables::HugeRange, 32},
                      BoundCase{Tables::TinyRange, 8}, BoundCase{Tables::Subnormal, 5},
                      BoundCase{Tables::Equal, 6}, BoundCase{Tables::OneWide, 64},
                      BoundCase{Tables::OneWide, 13}, BoundCase{Tables::Random, 13},
                      BoundCase{Tables::LargeOffset, 256}),
    [](const auto& info) {
        return table_name(info.param.kind) + "M" + std::to_string(info.param.m);
    });

// Tables whose sums the bound cannot cover are refused, so the plain scan takes them.
// Re-scored codes must get exactly the plain scan's sums: added from 0 in subspace order.
// Entries of mixed magnitude make any other order show in the last bits; subsets of a
// block cover partial groups of lanes and both nibbles of a byte.
TEST(FastTable, CodeSumsAreThePlainScansSumsBitForBit) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const std::size_t m : {1u, 3u, 8u, 13u}) {
        std::vector<float> table(m * 16);
        for (std::size_t i = 0; i < table.size(); ++i) {
            table[i] = u(rng) * (i % 3 == 0 ? 1e7f : 1.0f);
        }
        table[5] = -0.0f;
        std::vector<std::uint8_t> codes(32 * m);
        for (auto& c : codes) c = static_cast<std::uint8_t>(rng() % 16);
        const auto packed = detail::fast_pack_all(codes.data(), 32, m);
        std::vector<std::vector<std::uint32_t>> subsets = {{}, {0}, {16}, {31, 15}};
        subsets.emplace_back();
        for (std::uint32_t v = 0; v < 32; ++v) subsets.back().push_back(v);
        subsets.emplace_back();
        for (std::uint32_t v = 1; v < 32; v += 3) subsets.back().push_back(v);
        for (const auto& vs : subsets) {
            std::vector<float> got(vs.size(), -1.0f);
            detail::fast_code_sums(packed.data(), m, table.data(), vs.data(), vs.size(),
                                   got.data());
            for (std::size_t j = 0; j < vs.size(); ++j) {
                float want = 0.0f;
                for (std::size_t i = 0; i < m; ++i) want += table[i * 16 + codes[vs[j] * m + i]];
                EXPECT_TRUE(test::same_bits(got[j], want))
                    << "m " << m << " code " << vs[j] << " of " << vs.size();
            }
        }
    }
}

// Tables are read eight at a time and the rest one by one: a bad entry is found in both.
TEST(FastTable, RefusesTablesItCannotBound) {
    struct Place {
        std::size_t m, at;
    };
    for (const Place p : {Place{4, 37}, Place{12, 37}, Place{12, 16 * 7 + 15}, Place{12, 16 * 10 + 5}}) {
        for (const float bad : {kNaN, kInf, -kInf, 1e31f}) {
            std::vector<float> table(p.m * 16, 0.5f);
            table[p.at] = bad;
            FastTable fast;
            EXPECT_FALSE(fast.build(table.data(), p.m, false)) << bad << " m " << p.m << " at " << p.at;
            EXPECT_FALSE(fast.build(table.data(), p.m, true)) << bad << " m " << p.m << " at " << p.at;
        }
    }
    EXPECT_FALSE(detail::fast_scan_fits(257, 16));
    EXPECT_FALSE(detail::fast_scan_fits(8, 256));
    EXPECT_TRUE(detail::fast_scan_fits(256, 16));
}

// ---- the index: the filtered scan against the plain one ----

struct ScanCase {
    Metric metric;
    std::size_t dim, m;
};

std::string metric_name(Metric metric) {
    static const char* names[] = {"L2", "InnerProduct", "Cosine"};
    return names[static_cast<int>(metric)];
}

class FastIVF : public ::testing::TestWithParam<ScanCase> {};

// Every search path with the 4-bit filter against the same index scanning every code,
// bit for bit: single queries, batches at 1 and 2 threads, allow-lists shared and per
// row, after removals, and after a save and load (whose file must not change). The data
// holds duplicate rows (ties at the threshold), a far cluster with a large offset, and a
// NaN and an infinite row; queries add NaN and infinite ones, and k runs from 1 past
// the size of the probed lists and of the index.
TEST_P(FastIVF, FilteredScansEqualPlainScans) {
    const auto [metric, dim, m] = GetParam();
    constexpr std::size_t kNlist = 100, kN = 2500;
    const auto train = test::random_floats(600 * dim, 70);
    auto data = test::random_floats(kN * dim, 71);
    for (std::size_t r = 100; r < 200; ++r) {
        std::copy_n(data.begin() + 7 * dim, dim, data.begin() + r * dim);
    }
    for (std::size_t r = 200; r < 300; ++r) {
        for (std::size_t t = 0; t < dim; ++t) {
            data[r * dim + t] = 300.0f + 1e-3f * data[r * dim + t];
        }
    }
    data[300 * dim] = kNaN;
    data[301 * dim + 1] = kInf;
    IVFIndex index(dim, kNlist, 6, false, metric);
    index.enable_pq(m, 16);
    index.train(train, 600, 4, 3u);
    index.add_batch(std::span<const float>(data.data(), 2000 * dim), 2000, nullptr);
    for (std::size_t r = 2000; r < kN; ++r) index.add(row(data, dim, r));
    index.remove(std::vector<std::int64_t>{7, 100, 150, 1999, 2000});

    auto queries = test::random_floats(12 * dim, 72);
    std::copy_n(data.begin() + 7 * dim, dim, queries.begin());
    for (std::size_t t = 0; t < dim; ++t) queries[dim + t] = 300.0f + 1e-3f * queries[t];
    queries[2 * dim] = kNaN;
    queries[3 * dim + 2] = -kInf;
    std::vector<std::int64_t> some;
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(kN); id += 3) some.push_back(id);
    const std::vector<std::int64_t> few = {8, 101, 102, 250, 2400};
    const std::vector<std::span<const std::int64_t>> shared = {some};
    std::vector<std::span<const std::int64_t>> per_row;
    for (std::size_t r = 0; r < 12; ++r) {
        per_row.push_back(r % 2 ? std::span(some) : std::span(few));
    }

    const std::string image = test::save_image(index);
    const auto loaded = test::load_image(image);
    EXPECT_EQ(test::save_image(*loaded), image);
    auto& reloaded = dynamic_cast<IVFIndex&>(*loaded);

    for (const std::size_t nprobe : {1u, 6u, 100u}) {
        index.set_nprobe(nprobe);
        reloaded.set_nprobe(nprobe);
        for (const std::size_t k : {1u, 10u, 300u, 3000u}) {
            std::vector<std::vector<Neighbor>> plain, plain_some, plain_rows;
            index.fast_scan_ = false;
            for (std::size_t r = 0; r < 12; ++r) {
                plain.push_back(index.query(row(queries, dim, r), k));
                plain_some.push_back(index.query_filtered(row(queries, dim, r), k, some));
                plain_rows.push_back(index.query_filtered(row(queries, dim, r), k, per_row[r]));
            }
            index.fast_scan_ = true;
            for (const std::uint64_t threads : {1u, 2u}) {
                test::ThreadCount scope(threads);
                const auto batch = test::batch_both_ways(index, queries, 12, k);
                const auto batch_some = test::batch_both_ways(index, queries, 12, k, shared);
                const auto batch_rows = test::batch_both_ways(index, queries, 12, k, per_row);
                const auto batch_loaded = reloaded.query_batch(queries, 12, k);
                for (std::size_t r = 0; r < 12; ++r) {
                    const auto q = row(queries, dim, r);
                    SCOPED_TRACE("nprobe " + std::to_string(nprobe) + " k " + std::to_string(k) +
                                 " threads " + std::to_string(threads) + " row " +
                                 std::to_string(r));
                    EXPECT_TRUE(same_neighbors(index.query(q, k), plain[r]));
                    EXPECT_TRUE(same_neighbors(batch[r], plain[r]));
                    EXPECT_TRUE(same_neighbors(index.query_filtered(q, k, some), plain_some[r]));
                    EXPECT_TRUE(same_neighbors(batch_some[r], plain_some[r]));
                    EXPECT_TRUE(same_neighbors(batch_rows[r], plain_rows[r]));
                    EXPECT_TRUE(same_neighbors(reloaded.query(q, k), plain[r]));
                    EXPECT_TRUE(same_neighbors(batch_loaded[r], plain[r]));
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, FastIVF,
    ::testing::Values(ScanCase{Metric::L2, 16, 8}, ScanCase{Metric::L2, 12, 3},
                      ScanCase{Metric::L2, 8, 8}, ScanCase{Metric::InnerProduct, 16, 8},
                      ScanCase{Metric::InnerProduct, 12, 3}, ScanCase{Metric::Cosine, 16, 8},
                      ScanCase{Metric::Cosine, 12, 3}),
    [](const auto& info) {
        return metric_name(info.param.metric) + "Dim" + std::to_string(info.param.dim) + "M" +
               std::to_string(info.param.m);
    });

}  // namespace
}  // namespace tavrin
