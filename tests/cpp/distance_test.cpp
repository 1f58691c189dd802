/*
 * Checks the float distance kernels for L2, cosine and inner product by comparing results at
 * block-and-tail lengths. A table of metrics drives the parameterized tests: each entry pairs the
 * kernels with a double-precision reference for accuracy and with scalar models of the summation
 * order for exact bits. The plain tests then take the single-row AVX2 kernels, checked that way,
 * as the expected value for the four-row, bounded and kept-norm forms. A change to a kernel's
 * order of additions therefore has to be made in its model too.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "distance.h"
#include "metric_policy.h"
#include "test_util.h"

namespace tavrin {
namespace {

using Kernel = float (*)(const float*, const float*, std::size_t);

// Lengths that cover no block, exactly one block with every tail length, two blocks,
// and long vectors with and without a tail.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n <= 17; ++n) out.push_back(n);
    // 64 and 1000 are multiples of 8 and leave no tail; 1003 is 125 blocks plus a tail of 3.
    out.push_back(64);
    out.push_back(1000);
    out.push_back(1003);
    return out;
}

// Values spread over many binades so that a different summation order almost always
// rounds differently.
std::vector<float> spread(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exp(-8, 8);
    std::vector<float> v(n);
    // The exponent of -8 to 8 scales a value in [-1, 1), so magnitudes reach at most 256. Adding
    // terms of such different sizes loses low bits, and which bits are lost depends on the order.
    for (float& x : v) x = std::ldexp(mant(rng), exp(rng));
    return v;
}

// Each element is widened before the subtraction, so the difference itself is taken in double and
// carries no float rounding into the reference.
double l2_reference(const float* a, const float* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        s += d * d;
    }
    return s;
}

// Uses the same 1e-10 cut-off as the float versions. Without it, a pair with a zero row, or n = 0,
// would divide 0 by 0 instead of giving 1.
double cosine_reference(const float* a, const float* b, std::size_t n) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    const double denom = std::sqrt(na) * std::sqrt(nb);
    return denom < 1e-10 ? 1.0 : 1.0 - dot / denom;
}

// Folds eight lanes as (0+4, 1+5, 2+6, 3+7), then (t0 + t1) + (t2 + t3).
float fold(const float acc[8]) {
    // Lanes 1 to 8 give t0 = 6, t1 = 8, t2 = 10, t3 = 12, then 14 + 22 = 36. The grouping matters
    // because float addition is not associative: adding the lanes from left to right could end in
    // different bits.
    const float t0 = acc[0] + acc[4], t1 = acc[1] + acc[5], t2 = acc[2] + acc[6],
                t3 = acc[3] + acc[7];
    return (t0 + t1) + (t2 + t3);
}

// The AVX2 summation order written out in scalar float: one FMA per lane and block,
// the fold, then the tail in index order.
float l2_avx2_order(const float* a, const float* b, std::size_t n) {
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) {
            const float d = a[i + l] - b[i + l];
            // std::fma rounds once, after the addition, while a separate multiply and add round
            // twice. Replacing it with d * d + acc[l] would change the expected bits.
            acc[l] = std::fma(d, d, acc[l]);
        }
    }
    float s = fold(acc);
    // i carries on from the last full block: for n = 11 the block takes 0 to 7 and this loop takes
    // 8, 9 and 10. These terms join the folded sum, not the lanes, and are written as a multiply
    // and an add, not as std::fma.
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

// The model for the scalar kernel: one running sum from the first element to the last. It also
// shows whether the test data can tell this order from the AVX2 one.
float l2_index_order(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        s = s + d * d;
    }
    return s;
}

// The roots are taken separately and then multiplied, since the root of na * nb could round
// differently or underflow. A NaN sum makes the comparison with 1e-10f false, so it goes on to the
// division and comes out as NaN, not as 1. For (3, 4) and (-3, -4), dot is -25 and denom is 5 * 5,
// which gives 2.
float cosine_finish(float dot, float na, float nb) {
    const float denom = std::sqrt(na) * std::sqrt(nb);
    if (denom < 1e-10f) return 1.0f;
    return 1.0f - dot / denom;
}

// The dot product and both sums of squares are built in one pass, but each has its own eight
// lanes, fold and tail, so the rounding of one never affects another.
float cosine_avx2_order(const float* a, const float* b, std::size_t n) {
    float dot[8] = {}, na[8] = {}, nb[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) {
            dot[l] = std::fma(a[i + l], b[i + l], dot[l]);
            na[l] = std::fma(a[i + l], a[i + l], na[l]);
            nb[l] = std::fma(b[i + l], b[i + l], nb[l]);
        }
    }
    float sd = fold(dot), sa = fold(na), sb = fold(nb);
    for (; i < n; ++i) {
        sd += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
    }
    return cosine_finish(sd, sa, sb);
}

float cosine_index_order(const float* a, const float* b, std::size_t n) {
    // The same value would come from cosine_finish, where three zero sums give a denominator of 0,
    // below the cut-off.
    if (n == 0) return 1.0f;
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return cosine_finish(dot, na, nb);
}

// The dot product is negated so that a larger product means a smaller distance.
double ip_reference(const float* a, const float* b, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return -s;
}

// The sign is flipped once, after the tail. Negation is exact, so it adds no rounding, but it
// turns the zero sum of an empty input into -0.0f.
float ip_avx2_order(const float* a, const float* b, std::size_t n) {
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; ++l) acc[l] = std::fma(a[i + l], b[i + l], acc[l]);
    }
    float s = fold(acc);
    for (; i < n; ++i) s += a[i] * b[i];
    return -s;
}

float ip_index_order(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return -s;
}

// One row of the parameter table. Within this unnamed namespace the name Metric means this struct,
// so the library's own type has to be written tavrin::Metric.
struct Metric {
    // Also becomes the test name suffix, so it must be unique and hold just letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    Kernel scalar, avx2, neon;
    float (*avx2_order)(const float*, const float*, std::size_t);
    float (*index_order)(const float*, const float*, std::size_t);
    double (*reference)(const float*, const float*, std::size_t);
};

// The entries are positional, and the first five function pointers share one type. Swapping two of
// them would still compile and would test a kernel against the wrong expectation.
const Metric kMetrics[] = {
    {"l2", l2_distance_scalar, l2_distance_avx2, l2_distance_neon, l2_avx2_order, l2_index_order,
     l2_reference},
    {"cosine", cosine_distance_scalar, cosine_distance_avx2, cosine_distance_neon,
     cosine_avx2_order, cosine_index_order, cosine_reference},
    {"inner_product", inner_product_distance_scalar, inner_product_distance_avx2,
     inner_product_distance_neon, ip_avx2_order, ip_index_order, ip_reference},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Metric.
// Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const Metric& m, std::ostream* os) { *os << m.name; }

// The instantiation registers these tests under the prefix Metrics/, which keeps them apart from
// the plain TEST cases that use the same suite name.
class DistanceKernel : public ::testing::TestWithParam<Metric> {};

TEST_P(DistanceKernel, AgreesWithDoublePrecisionReference) {
    const Metric& m = GetParam();
    for (std::size_t n : lengths()) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            const auto a = test::random_floats(n, seed);
            // The offset of 100 gives b a different seed from a; equal seeds would compare a row
            // with itself.
            const auto b = test::random_floats(n, seed + 100);
            const double ref = m.reference(a.data(), b.data(), n);
            // float32 sums of n terms: error grows at most linearly with n.
            const double tol = 1e-6 * static_cast<double>(n + 1) * std::max(1.0, std::fabs(ref));
            for (Kernel k : {m.scalar, m.avx2, m.neon}) {
                EXPECT_NEAR(k(a.data(), b.data(), n), ref, tol) << m.name << " n=" << n;
            }
        }
    }
}

TEST_P(DistanceKernel, Avx2AddsBlocksFoldsLanesThenTailBitForBit) {
    const Metric& m = GetParam();
    bool orders_differ = false;
    for (std::size_t n : lengths()) {
        // The bits are compared on spread() data, because values of similar size would hide a
        // changed order more often.
        for (std::uint32_t seed = 1; seed <= 5; ++seed) {
            const auto a = spread(n, seed);
            const auto b = spread(n, seed + 50);
            const float want = m.avx2_order(a.data(), b.data(), n);
            EXPECT_TRUE(test::same_bits(m.avx2(a.data(), b.data(), n), want))
                << m.name << " n=" << n << " seed=" << seed;
            EXPECT_TRUE(test::same_bits(m.scalar(a.data(), b.data(), n),
                                        m.index_order(a.data(), b.data(), n)))
                << m.name << " n=" << n << " seed=" << seed;
            // Lengths below 8 have no block: the fold yields 0 and the tail adds in index order,
            // so both models agree there. Longer inputs have to supply the difference.
            orders_differ |= !test::same_bits(want, m.index_order(a.data(), b.data(), n));
        }
    }
    // Guards the data: if both orders always agreed, the checks above would prove nothing.
    EXPECT_TRUE(orders_differ);
}

TEST_P(DistanceKernel, NeonEntryPointReturnsTheScalarResult) {
    const Metric& m = GetParam();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t n : lengths()) {
        auto a = spread(n, 7);
        auto b = spread(n, 8);
        EXPECT_TRUE(test::same_bits(m.neon(a.data(), b.data(), n), m.scalar(a.data(), b.data(), n)))
            << m.name << " n=" << n;
        // An empty row has no element to overwrite. With b all zero, the case also meets a NaN
        // norm beside a zero norm: their product is NaN, which is not below the cosine cut-off.
        if (n > 0) {
            std::fill(b.begin(), b.end(), 0.0f);
            a[n / 2] = nan;
            EXPECT_TRUE(
                test::same_bits(m.neon(a.data(), b.data(), n), m.scalar(a.data(), b.data(), n)))
                << m.name << " n=" << n;
        }
    }
}

TEST_P(DistanceKernel, NaNAnywhereGivesNaN) {
    const Metric& m = GetParam();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Positions in the only element, a block, and the tail after a block.
    for (auto [n, pos] : {std::pair<std::size_t, std::size_t>{1, 0}, {5, 4}, {9, 3}, {9, 8},
                          {20, 17}}) {
        auto a = test::random_floats(n, 3);
        const auto b = test::random_floats(n, 4);
        a[pos] = nan;
        for (Kernel k : {m.scalar, m.avx2, m.neon}) {
            EXPECT_TRUE(std::isnan(k(a.data(), b.data(), n))) << m.name << " n=" << n;
            // The NaN is tried on either side, since the kernels must pass it on whichever
            // argument holds it.
            EXPECT_TRUE(std::isnan(k(b.data(), a.data(), n))) << m.name << " n=" << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, DistanceKernel, ::testing::ValuesIn(kMetrics),
                         [](const auto& info) { return std::string(info.param.name); });

// The four-row forms share loads and lane folds across rows and queries; each of their
// results must be exactly the single-row kernel's, for every block and tail length.
TEST(DistanceKernel, FourRowL2FormsEqualSingleRowCallsBitForBit) {
    for (std::size_t n : lengths()) {
        // With a stride of n + 3, three filler values lie between the rows. A kernel that stepped
        // by n instead would read them and give other results.
        for (std::size_t stride : {n, n + 3}) {
            const auto rows = spread(4 * stride, 40 + n);
            const auto q = spread(n, 41 + n);
            const auto q1 = spread(n, 42 + n);
            // Squared distances cannot be negative, so -1 reveals a slot that the kernel left
            // unwritten.
            float out[4] = {-1, -1, -1, -1};
            float out0[4] = {-1, -1, -1, -1}, out1[4] = {-1, -1, -1, -1};
            float scattered[4] = {-1, -1, -1, -1};
            // Rows in any order and place: here backwards.
            const float* backwards[4] = {rows.data() + 3 * stride, rows.data() + 2 * stride,
                                         rows.data() + stride, rows.data()};
            l2_distance_avx2_x4(rows.data(), stride, q.data(), n, out);
            l2_distance_avx2_rows4(backwards, q.data(), n, scattered);
            l2_distance_avx2_2x4(rows.data(), stride, q.data(), q1.data(), n, out0, out1);
            for (std::size_t r = 0; r < 4; ++r) {
                const float* row = rows.data() + r * stride;
                const float expected = l2_distance_avx2(row, q.data(), n);
                EXPECT_TRUE(test::same_bits(out[r], expected))
                    << "n=" << n << " stride=" << stride << " row " << r;
                // backwards[0] points at row 3, so the result for row r is found at 3 - r.
                EXPECT_TRUE(test::same_bits(scattered[3 - r], expected))
                    << "scattered rows: n=" << n << " stride=" << stride << " row " << r;
                EXPECT_TRUE(test::same_bits(out0[r], expected))
                    << "two queries, first: n=" << n << " stride=" << stride << " row " << r;
                EXPECT_TRUE(test::same_bits(out1[r], l2_distance_avx2(row, q1.data(), n)))
                    << "two queries, second: n=" << n << " stride=" << stride << " row " << r;
            }
        }
    }
}

// No bounds are tried for the inner product: squares can only raise a running L2 sum, but signed
// products can move a dot product either way, so a partial sum says nothing about the final one.
TEST(DistanceKernel, FourRowInnerProductFormsEqualSingleRowCallsBitForBit) {
    for (std::size_t n : lengths()) {
        for (std::size_t stride : {n, n + 3}) {
            const auto rows = spread(4 * stride, 140 + n);
            const auto q = spread(n, 141 + n);
            const auto q1 = spread(n, 142 + n);
            float out[4] = {-1, -1, -1, -1};
            float out0[4] = {-1, -1, -1, -1}, out1[4] = {-1, -1, -1, -1};
            float scattered[4] = {-1, -1, -1, -1};
            const float* backwards[4] = {rows.data() + 3 * stride, rows.data() + 2 * stride,
                                         rows.data() + stride, rows.data()};
            inner_product_distance_avx2_x4(rows.data(), stride, q.data(), n, out);
            inner_product_distance_avx2_rows4(backwards, q.data(), n, scattered);
            inner_product_distance_avx2_2x4(rows.data(), stride, q.data(), q1.data(), n, out0,
                                            out1);
            for (std::size_t r = 0; r < 4; ++r) {
                const float* row = rows.data() + r * stride;
                const float expected = inner_product_distance_avx2(row, q.data(), n);
                EXPECT_TRUE(test::same_bits(out[r], expected)) << "n=" << n << " row " << r;
                EXPECT_TRUE(test::same_bits(scattered[3 - r], expected))
                    << "scattered rows: n=" << n << " row " << r;
                EXPECT_TRUE(test::same_bits(out0[r], expected)) << "n=" << n << " row " << r;
                EXPECT_TRUE(
                    test::same_bits(out1[r], inner_product_distance_avx2(row, q1.data(), n)))
                    << "n=" << n << " row " << r;
            }
        }
    }
}

// With bounds, the two-query form may give up halfway, but only when every distance
// of the group would reach its query's bound; when it goes on, its results are exact.
TEST(DistanceKernel, BoundedFourRowL2StopsOnlyWhenEveryDistanceReachesItsBound) {
    // A NaN bound stands for no bound, because no sum compares greater than or equal to NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t n : lengths()) {
        const auto rows = spread(4 * n, 70 + n);
        const auto q0 = spread(n, 71 + n);
        const auto q1 = spread(n, 72 + n);
        float exact0[4], exact1[4];
        for (std::size_t r = 0; r < 4; ++r) {
            exact0[r] = l2_distance_avx2(rows.data() + r * n, q0.data(), n);
            exact1[r] = l2_distance_avx2(rows.data() + r * n, q1.data(), n);
        }
        // The smallest of the eight distances is the highest common bound that they all reach, so
        // with it a stop is permitted but not required.
        const float lowest = std::min(*std::min_element(exact0, exact0 + 4),
                                      *std::min_element(exact1, exact1 + 4));
        // The sets cover no bounds, one open query, bounds that any sum reaches, bounds at or
        // below the nearest pair, and bounds out of reach. Values here are at most 256 in
        // magnitude, so 1003 squared differences of up to 512 sum to about 2.6e8, far below 1e30.
        const float bound_sets[][2] = {{nan, nan}, {0.0f, nan}, {0.0f, 0.0f},
                                       {lowest, lowest}, {lowest * 0.5f, lowest * 0.5f},
                                       {1e30f, 1e30f}};
        for (const auto& bounds : bound_sets) {
            float out0[4] = {-1, -1, -1, -1}, out1[4] = {-1, -1, -1, -1};
            const bool computed = l2_distance_avx2_2x4(rows.data(), n, q0.data(), q1.data(), n,
                                                       out0, out1, bounds);
            // Both outcomes are accepted, as long as a stop was justified. After a stop the
            // outputs are not looked at.
            if (!computed) {
                for (std::size_t r = 0; r < 4; ++r) {
                    EXPECT_GE(exact0[r], bounds[0]) << "n=" << n << " row " << r;
                    // A comparison with NaN is false, so this also fails if the kernel stops
                    // although the second query has no bound.
                    EXPECT_GE(exact1[r], bounds[1]) << "n=" << n << " row " << r;
                }
                continue;
            }
            for (std::size_t r = 0; r < 4; ++r) {
                EXPECT_TRUE(test::same_bits(out0[r], exact0[r])) << "n=" << n << " row " << r;
                EXPECT_TRUE(test::same_bits(out1[r], exact1[r])) << "n=" << n << " row " << r;
            }
        }
        // The one-query form follows the same rule with its single bound.
        for (const auto& bounds : bound_sets) {
            float out[4] = {-1, -1, -1, -1};
            // The bound is passed by address here, and just the first of the pair is used.
            if (!l2_distance_avx2_x4(rows.data(), n, q0.data(), n, out, &bounds[0])) {
                for (std::size_t r = 0; r < 4; ++r) EXPECT_GE(exact0[r], bounds[0]) << "n=" << n;
                EXPECT_FALSE(std::isnan(bounds[0]));
                continue;
            }
            for (std::size_t r = 0; r < 4; ++r) {
                EXPECT_TRUE(test::same_bits(out[r], exact0[r])) << "n=" << n << " row " << r;
            }
        }
        // So does the form over rows anywhere in memory (here backwards).
        const float* backwards[4] = {rows.data() + 3 * n, rows.data() + 2 * n, rows.data() + n,
                                     rows.data()};
        for (const auto& bounds : bound_sets) {
            float out[4] = {-1, -1, -1, -1};
            // This form takes its bound by value, and its results follow the order of the
            // pointers, hence 3 - r below.
            if (!l2_distance_avx2_rows4_bounded(backwards, q0.data(), n, out, bounds[0])) {
                for (std::size_t r = 0; r < 4; ++r) EXPECT_GE(exact0[r], bounds[0]) << "n=" << n;
                EXPECT_FALSE(std::isnan(bounds[0]));
                continue;
            }
            for (std::size_t r = 0; r < 4; ++r) {
                EXPECT_TRUE(test::same_bits(out[3 - r], exact0[r])) << "n=" << n << " row " << r;
            }
        }
        // Zero bounds are reached by any sum, so from two blocks on it always stops;
        // without a bound for a query it never does.
        float out0[4], out1[4];
        const float zero[2] = {0.0f, 0.0f}, open[2] = {0.0f, nan};
        // At n = 15 there is one block and a tail of seven, and the kernel runs to the end; at n =
        // 16 it stops.
        EXPECT_EQ(l2_distance_avx2_2x4(rows.data(), n, q0.data(), q1.data(), n, out0, out1, zero),
                  n < 16);
        // The first query's bound of zero is reached at once, but the open second query must keep
        // the whole group going.
        EXPECT_TRUE(
            l2_distance_avx2_2x4(rows.data(), n, q0.data(), q1.data(), n, out0, out1, open));
    }
}

// Indexes keep row norms and score cosine from a dot product; that must be exactly the
// one-pass kernel, or the same pair would get two distances.
TEST(DistanceKernel, CosineFromKeptNormsEqualsTheCosineKernelBitForBit) {
    for (std::size_t n : lengths()) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            auto a = spread(n, seed + 300);
            const auto b = spread(n, seed + 400);
            // The last seed makes a a zero row, so the zero-norm result of 1 is compared across
            // the forms as well.
            if (seed == 4) std::fill(a.begin(), a.end(), 0.0f);
            // Undoing the negation is exact, so this is the dot product to the last bit.
            const float dot = -inner_product_distance_avx2(a.data(), b.data(), n);
            const float got =
                cosine_from_norms(dot, norm_avx2(a.data(), n), norm_avx2(b.data(), n));
            EXPECT_TRUE(test::same_bits(got, cosine_distance_avx2(a.data(), b.data(), n)))
                << "n=" << n << " seed=" << seed;
            // The two cosine kernels treat a nonzero norm product below 1e-10 differently, so this
            // equality relies on spread() data staying clear of that range.
            EXPECT_TRUE(
                test::same_bits(got, cosine_direction_distance_avx2(a.data(), b.data(), n)));
            // Each row is passed with its own norm right after it.
            EXPECT_TRUE(test::same_bits(
                got, tavrin::MetricPolicy(tavrin::Metric::Cosine)
                         .distance(a.data(), norm_avx2(a.data(), n), b.data(),
                                   norm_avx2(b.data(), n), n)));
        }
    }
}

struct Exact {
    const char* name;
    std::vector<float> a, b;
    // Compared with EXPECT_EQ, so they must be the exact float results. The sign of a zero is not
    // checked, because 0.0f equals -0.0f.
    float l2, cosine, inner_product;
};

// axis must be below n. It also chooses the code path: in a row of 9, axis 8 falls in the tail.
std::vector<float> unit(std::size_t n, std::size_t axis, float value = 1.0f) {
    std::vector<float> v(n, 0.0f);
    v[axis] = value;
    return v;
}

// Takes its own copy, so the caller's row keeps its values.
std::vector<float> scaled(std::vector<float> v, float s) {
    for (float& x : v) x *= s;
    return v;
}

TEST(DistanceKernel, ExactValuesOfDegenerateAndAlignedRows) {
    // Small integers: every sum is exact in any order, so all variants must agree.
    const std::vector<float> r3 = {1, -2, 3};
    // Holds 1 to 11, whose squares sum to 506, the L2 distance expected from the zero row.
    std::vector<float> r11(11);
    for (std::size_t i = 0; i < r11.size(); ++i) r11[i] = static_cast<float>(i + 1);
    std::vector<float> v34(9, 0.0f);
    v34[0] = 3.0f;
    v34[8] = 4.0f;  // |v| = 5, its second component sits in the tail
    // The numbers are the L2, cosine and inner product distances, in that order. For v34 against
    // its negative, the differences are 6 and 8, so L2 is 36 + 64 = 100; the dot product is -25,
    // so cosine is 1 + 25 / 25 = 2 and inner product is 25.
    const std::vector<Exact> cases = {
        {"empty", {}, {}, 0.0f, 1.0f, -0.0f},
        {"zero row short", {0, 0, 0}, r3, 14.0f, 1.0f, 0.0f},
        {"zero row with block", std::vector<float>(11, 0.0f), r11, 506.0f, 1.0f, 0.0f},
        {"both zero", std::vector<float>(9, 0.0f), std::vector<float>(9, 0.0f), 0.0f, 1.0f, 0.0f},
        // Parallel but with a norm product of 1e-12, under the 1e-10 cut-off.
        {"norms too small", {1e-6f}, {1e-6f}, 0.0f, 1.0f, -1e-6f * 1e-6f},
        {"norms too small with block", unit(9, 8, 1e-6f), unit(9, 8, 1e-6f), 0.0f, 1.0f,
         -1e-6f * 1e-6f},
        {"orthogonal short", unit(2, 0), unit(2, 1), 2.0f, 1.0f, 0.0f},
        {"orthogonal with block", unit(12, 3), unit(12, 10), 2.0f, 1.0f, 0.0f},
        {"opposite short", {3, 4}, {-3, -4}, 100.0f, 2.0f, 25.0f},
        {"opposite with block", v34, scaled(v34, -1.0f), 100.0f, 2.0f, 25.0f},
        {"identical unit", unit(10, 0), unit(10, 0), 0.0f, 0.0f, -1.0f},
    };
    for (const Exact& c : cases) {
        // b must be as long as a. In the empty case data() may be null, and the kernels are called
        // with n = 0.
        const std::size_t n = c.a.size();
        for (Kernel k : {l2_distance_scalar, l2_distance_avx2, l2_distance_neon}) {
            EXPECT_EQ(k(c.a.data(), c.b.data(), n), c.l2) << c.name;
        }
        for (Kernel k : {cosine_distance_scalar, cosine_distance_avx2, cosine_distance_neon}) {
            EXPECT_EQ(k(c.a.data(), c.b.data(), n), c.cosine) << c.name;
            EXPECT_EQ(k(c.b.data(), c.a.data(), n), c.cosine) << c.name;
        }
        for (Kernel k : {inner_product_distance_scalar, inner_product_distance_avx2,
                         inner_product_distance_neon}) {
            EXPECT_EQ(k(c.a.data(), c.b.data(), n), c.inner_product) << c.name;
            EXPECT_EQ(k(c.b.data(), c.a.data(), n), c.inner_product) << c.name;
        }
    }
}

// The indexes score a tiny row or query by its direction, however small the product
// of the norms (even where it underflows float), and only a zero norm scores 1;
// lumo.cosine_distance keeps its threshold of 1e-10 on that product.
TEST(DistanceKernel, IndexCosineScoresTinyRowsByDirection) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // No block, exactly one block, and two blocks with a tail of five.
    for (std::size_t n : {3u, 8u, 21u}) {
        std::vector<float> a0(n), b0(n);
        for (float& x : a0) x = value(rng);
        for (float& x : b0) x = value(rng);
        double dot = 0, na = 0, nb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            dot += double{a0[i]} * b0[i];
            na += double{a0[i]} * a0[i];
            nb += double{b0[i]} * b0[i];
        }
        // Computed once from the unscaled rows: a positive scale changes a row's length but not
        // its direction, so the same value holds for all nine scale pairs.
        const double want = 1.0 - dot / std::sqrt(na * nb);
        // At 1e-15 a sum of squares is near 1e-30, which float still holds, but the product of two
        // such sums, near 1e-60, would become zero. The roots must therefore be taken before
        // multiplying.
        for (float sa : {1.0f, 1e-6f, 1e-15f}) {
            for (float sb : {1.0f, 1e-6f, 1e-15f}) {
                SCOPED_TRACE(::testing::Message() << "n=" << n << " " << sa << " " << sb);
                const std::vector<float> a = scaled(a0, sa), b = scaled(b0, sb);
                const float na_f = norm_avx2(a.data(), n), nb_f = norm_avx2(b.data(), n);
                const float got = cosine_direction_distance_avx2(a.data(), b.data(), n);
                EXPECT_NEAR(got, want, 1e-6);
                EXPECT_TRUE(test::same_bits(
                    got, cosine_from_norms(-inner_product_distance_avx2(a.data(), b.data(), n),
                                           na_f, nb_f)));
                const float pair = cosine_distance_avx2(a.data(), b.data(), n);
                // Scales of 1 and 1e-6 give a product near 1e-6 and keep the direction; 1e-6 twice
                // gives about 1e-12, and the pairwise kernels return 1.
                if (na_f * nb_f < 1e-10f) {
                    EXPECT_EQ(pair, 1.0f);
                    EXPECT_EQ(cosine_distance_scalar(a.data(), b.data(), n), 1.0f);
                } else {
                    EXPECT_TRUE(test::same_bits(pair, got));
                }
            }
        }
        const std::vector<float> zero(n, 0.0f);
        EXPECT_EQ(cosine_direction_distance_avx2(zero.data(), b0.data(), n), 1.0f);
        // A zero norm has to be caught before the division, or 0 / 0 would give NaN.
        EXPECT_EQ(cosine_from_norms(0.0f, 0.0f, 1e-15f), 1.0f);
        // A NaN norm must not be taken for a zero norm, which would hide it behind a distance of
        // 1.
        EXPECT_TRUE(std::isnan(cosine_from_norms(1.0f, NAN, 1.0f)));
    }
}

}  // namespace
}  // namespace tavrin
