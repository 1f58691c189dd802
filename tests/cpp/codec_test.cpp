#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "codec.h"
#include "test_util.h"

namespace tavrin {
namespace {

// Codes and query values for n dimensions, reproducible from seed.
struct KernelCase {
    std::vector<std::uint8_t> bytes[4];
    std::vector<std::uint16_t> halves[4];
    std::vector<float> q, scale;
};

KernelCase kernel_case(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    KernelCase c;
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            c.bytes[r].push_back(static_cast<std::uint8_t>(byte(rng)));
            // Any finite half, subnormals included: exponent 0..30.
            std::uint16_t h;
            do {
                h = static_cast<std::uint16_t>(rng());
            } while (((h >> 10) & 0x1F) == 0x1F);
            c.halves[r].push_back(h);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        c.q.push_back(value(rng));
        c.scale.push_back(std::ldexp(value(rng), -6));
    }
    return c;
}

class CodeKernels : public ::testing::TestWithParam<std::size_t> {};

// Every vector kernel equals its scalar reference bit for bit at every length (no
// block, every tail, long rows with and without a tail), the four-row forms equal
// the one-row form row by row, and the four-query forms (one code, four queries) equal
// it pair by pair. The references themselves agree with the plain formula
// computed in double.
TEST_P(CodeKernels, VectorFormsEqualTheScalarReference) {
    const std::size_t n = GetParam();
    const KernelCase c = kernel_case(n, 100 + static_cast<std::uint32_t>(n));
    const float* q = c.q.data();
    const float* scale = c.scale.data();
    const std::uint8_t* b4[4] = {c.bytes[0].data(), c.bytes[1].data(), c.bytes[2].data(),
                                 c.bytes[3].data()};
    const std::uint16_t* h4[4] = {c.halves[0].data(), c.halves[1].data(), c.halves[2].data(),
                                  c.halves[3].data()};
    float sq8_l2[4], sq8_dot[4], f16_l2[4], f16_dot[4];
    sq8_l2_avx2_rows4(b4, q, scale, n, sq8_l2);
    sq8_dot_avx2_rows4(b4, q, n, sq8_dot);
    f16_l2_avx2_rows4(h4, q, n, f16_l2);
    f16_dot_avx2_rows4(h4, q, n, f16_dot);
    // Four distinct queries: the case's own and three made from it, one of them a
    // repeat, as a short group pads with.
    std::vector<float> others[2];
    for (std::size_t j = 0; j < 2; ++j) {
        for (std::size_t i = 0; i < n; ++i) others[j].push_back(q[(i + j + 1) % n] * 0.5f + j);
    }
    const float* q4[4] = {q, others[0].data(), others[1].data(), others[1].data()};
    for (std::size_t r = 0; r < 4; ++r) {
        float sq8_l2_q[4], sq8_dot_q[4], f16_l2_q[4], f16_dot_q[4];
        sq8_l2_avx2_queries4(b4[r], q4, scale, n, sq8_l2_q);
        sq8_dot_avx2_queries4(b4[r], q4, n, sq8_dot_q);
        f16_l2_avx2_queries4(h4[r], q4, n, f16_l2_q);
        f16_dot_avx2_queries4(h4[r], q4, n, f16_dot_q);
        for (std::size_t j = 0; j < 4; ++j) {
            SCOPED_TRACE("code " + std::to_string(r) + ", query " + std::to_string(j));
            EXPECT_TRUE(test::same_bits(sq8_l2_q[j], sq8_l2_scalar(b4[r], q4[j], scale, n)));
            EXPECT_TRUE(test::same_bits(sq8_dot_q[j], sq8_dot_scalar(b4[r], q4[j], n)));
            EXPECT_TRUE(test::same_bits(f16_l2_q[j], f16_l2_scalar(h4[r], q4[j], n)));
            EXPECT_TRUE(test::same_bits(f16_dot_q[j], f16_dot_scalar(h4[r], q4[j], n)));
        }
    }
    for (std::size_t r = 0; r < 4; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_TRUE(test::same_bits(sq8_l2_avx2(b4[r], q, scale, n),
                                    sq8_l2_scalar(b4[r], q, scale, n)));
        EXPECT_TRUE(test::same_bits(sq8_l2[r], sq8_l2_scalar(b4[r], q, scale, n)));
        EXPECT_TRUE(test::same_bits(sq8_dot_avx2(b4[r], q, n), sq8_dot_scalar(b4[r], q, n)));
        EXPECT_TRUE(test::same_bits(sq8_dot[r], sq8_dot_scalar(b4[r], q, n)));
        EXPECT_TRUE(test::same_bits(f16_l2_avx2(h4[r], q, n), f16_l2_scalar(h4[r], q, n)));
        EXPECT_TRUE(test::same_bits(f16_l2[r], f16_l2_scalar(h4[r], q, n)));
        EXPECT_TRUE(test::same_bits(f16_dot_avx2(h4[r], q, n), f16_dot_scalar(h4[r], q, n)));
        EXPECT_TRUE(test::same_bits(f16_dot[r], f16_dot_scalar(h4[r], q, n)));

        double l2 = 0, dot = 0, hl2 = 0, hdot = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = double{q[i]} - double{scale[i]} * b4[r][i];
            l2 += d * d;
            dot += double{q[i]} * b4[r][i];
            const double h = half_to_float(h4[r][i]);
            hl2 += (q[i] - h) * (q[i] - h);
            hdot += q[i] * h;
        }
        const double tol = 1e-5 * (n + 1);
        EXPECT_NEAR(sq8_l2_scalar(b4[r], q, scale, n), l2, tol * (1 + l2));
        EXPECT_NEAR(sq8_dot_scalar(b4[r], q, n), dot, tol * 256 * (1 + n));
        EXPECT_NEAR(f16_l2_scalar(h4[r], q, n), hl2, tol * (1 + hl2));
        EXPECT_NEAR(f16_dot_scalar(h4[r], q, n), hdot, tol * (1 + std::fabs(hdot)) * 70000);
    }
}

// Given a bound, the L2 kernels either give the unbounded bits or stop only when every
// one of their four distances reaches the bound; a bound at zero stops every kernel that
// has two blocks or more, a NaN or infinite bound none.
TEST_P(CodeKernels, BoundsStopOnlyWhenEveryPairReachesThem) {
    const std::size_t n = GetParam();
    const KernelCase c = kernel_case(n, 200 + static_cast<std::uint32_t>(n));
    const float* q = c.q.data();
    const float* scale = c.scale.data();
    const std::uint8_t* b4[4] = {c.bytes[0].data(), c.bytes[1].data(), c.bytes[2].data(),
                                 c.bytes[3].data()};
    const std::uint16_t* h4[4] = {c.halves[0].data(), c.halves[1].data(), c.halves[2].data(),
                                  c.halves[3].data()};
    std::vector<float> other(n);
    for (std::size_t i = 0; i < n; ++i) other[i] = -q[i];
    const float* q4[4] = {q, other.data(), q, other.data()};
    // Each kernel with a bound, next to what it must equal without one.
    using Bounded = std::function<bool(const float*, float*)>;
    struct Form {
        const char* name;
        Bounded run;
        std::array<float, 4> exact;
    };
    std::vector<Form> forms;
    const auto add = [&](const char* name, Bounded run, std::array<float, 4> exact) {
        forms.push_back({name, std::move(run), exact});
    };
    add("sq8 rows4", [&](const float* b, float* o) { return sq8_l2_avx2_rows4(b4, q, scale, n, o, b); },
        {sq8_l2_scalar(b4[0], q, scale, n), sq8_l2_scalar(b4[1], q, scale, n),
         sq8_l2_scalar(b4[2], q, scale, n), sq8_l2_scalar(b4[3], q, scale, n)});
    add("sq8 queries4",
        [&](const float* b, float* o) { return sq8_l2_avx2_queries4(b4[1], q4, scale, n, o, b); },
        {sq8_l2_scalar(b4[1], q4[0], scale, n), sq8_l2_scalar(b4[1], q4[1], scale, n),
         sq8_l2_scalar(b4[1], q4[2], scale, n), sq8_l2_scalar(b4[1], q4[3], scale, n)});
    add("f16 rows4", [&](const float* b, float* o) { return f16_l2_avx2_rows4(h4, q, n, o, b); },
        {f16_l2_scalar(h4[0], q, n), f16_l2_scalar(h4[1], q, n), f16_l2_scalar(h4[2], q, n),
         f16_l2_scalar(h4[3], q, n)});
    add("f16 queries4",
        [&](const float* b, float* o) { return f16_l2_avx2_queries4(h4[2], q4, n, o, b); },
        {f16_l2_scalar(h4[2], q4[0], n), f16_l2_scalar(h4[2], q4[1], n),
         f16_l2_scalar(h4[2], q4[2], n), f16_l2_scalar(h4[2], q4[3], n)});
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        const auto [lo, hi] = std::minmax_element(f.exact.begin(), f.exact.end());
        const float bounds[] = {0.0f, *lo, (*lo + *hi) / 2, *hi, 2 * *hi + 1, INFINITY, NAN};
        for (const float bound : bounds) {
            SCOPED_TRACE("bound " + std::to_string(bound));
            float out[4] = {-1, -1, -1, -1};
            if (f.run(&bound, out)) {
                for (std::size_t r = 0; r < 4; ++r) EXPECT_TRUE(test::same_bits(out[r], f.exact[r]));
            } else {
                for (std::size_t r = 0; r < 4; ++r) EXPECT_GE(f.exact[r], bound);
                EXPECT_EQ(out[0], -1.0f);
            }
        }
        float out[4];
        const float zero = 0.0f, inf = INFINITY, nan = NAN;
        EXPECT_EQ(f.run(&zero, out), n < 16);
        EXPECT_TRUE(f.run(&inf, out));
        EXPECT_TRUE(f.run(&nan, out));
        EXPECT_TRUE(f.run(nullptr, out));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CodeKernels,
                         ::testing::Values(0, 1, 3, 7, 8, 9, 13, 15, 16, 17, 31, 64, 128, 384,
                                           1003));

// Every finite half decodes to its value through the codec's conversion (the bit
// trick) and encodes back to itself; a float between two halves goes to the nearer
// one; magnitudes beyond the largest half are clamped to it.
TEST(F16Codec, ConversionIsExactAndClamps) {
    VectorCodec codec(Codec::F16, 1, Metric::L2);
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        if (((h >> 10) & 0x1F) == 0x1F) continue;
        const float x = half_to_float(static_cast<std::uint16_t>(h));
        std::uint8_t code[2];
        codec.encode(&x, code);
        float back;
        codec.decode(code, &back);
        ASSERT_TRUE(test::same_bits(back, x)) << "half " << h;
        std::uint16_t again;
        std::memcpy(&again, code, 2);
        // +0 and -0 keep their signs too.
        ASSERT_EQ(again, h);
    }
    const struct {
        float in, out;
    } cases[] = {{1.0f + 0x1.0p-11f, 1.0f},                   // a tie: to the even half
                 {1.0f + 3 * 0x1.0p-11f, 1.0f + 0x1.0p-9f},   // a tie: up to the even half
                 {1.0f + 0x1.0p-11f + 0x1.0p-20f, 1.0f + 0x1.0p-10f},
                 {0x1.0p-25f, 0.0f},                          // half the smallest subnormal
                 {0x1.8p-25f, 0x1.0p-24f},
                 {65519.0f, 65504.0f},
                 {1e30f, 65504.0f},
                 {-3e38f, -65504.0f}};
    for (const auto& c : cases) {
        std::uint8_t code[2];
        codec.encode(&c.in, code);
        float back;
        codec.decode(code, &back);
        EXPECT_EQ(back, c.out) << c.in;
    }
}

// SQ8 learns each dimension's range; values inside decode within half a step, values
// outside are clamped to the ends, and a constant dimension decodes exactly.
TEST(Sq8Codec, TrainsRangesAndClamps) {
    VectorCodec codec(Codec::SQ8, 3, Metric::L2);
    EXPECT_FALSE(codec.trained());
    const std::vector<float> rows = {-1.0f, 5.0f, 2.0f,  //
                                     1.0f,  7.0f, 2.0f,  //
                                     0.5f,  6.0f, 2.0f};
    codec.train(rows, 3);
    ASSERT_TRUE(codec.trained());
    EXPECT_EQ(codec.offset(), (std::vector<float>{-1.0f, 5.0f, 2.0f}));
    EXPECT_FLOAT_EQ(codec.scale()[0], 2.0f / 255);
    EXPECT_EQ(codec.scale()[2], 0.0f);
    const struct {
        float in[3];
        float out[3];
    } cases[] = {{{-9.0f, 100.0f, 2.0f}, {-1.0f, 7.0f, 2.0f}},   // clamped to the ends
                 {{1.0f, 5.0f, -4.0f}, {1.0f, 5.0f, 2.0f}},      // constant dimension
                 {{-1e30f, 1e30f, 1e30f}, {-1.0f, 7.0f, 2.0f}}};
    for (const auto& c : cases) {
        std::uint8_t code[3];
        codec.encode(c.in, code);
        float back[3];
        codec.decode(code, back);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c.out[i], 1e-6) << i;
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> inside(-1.0f, 1.0f);
    for (int t = 0; t < 1000; ++t) {
        const float x[3] = {inside(rng), 6.0f, 2.0f};
        std::uint8_t code[3];
        codec.encode(x, code);
        float back[3];
        codec.decode(code, back);
        EXPECT_LE(std::fabs(back[0] - x[0]), 1.0f / 255 + 1e-6f);
    }
}

// From 32,768 rows on, the most extreme values (one in 32,768 at each end) are left out
// of the range, so a few outliers do not coarsen every other value's steps; the rows
// just below that count keep the whole range.
TEST(Sq8Codec, RangeLeavesOutTheRarestExtremes) {
    const struct {
        std::size_t n;
        float lo, hi;
    } cases[] = {{32767, -50.0f, 90.0f}, {32768, -40.0f, 80.0f}, {65536, -1.0f, 1.0f}};
    for (const auto& c : cases) {
        // One dimension spread over [-1, 1], with two outliers at each end placed at
        // scattered rows; the other dimension is constant.
        std::vector<float> rows(2 * c.n);
        for (std::size_t r = 0; r < c.n; ++r) {
            rows[2 * r] = -1.0f + 2.0f * static_cast<float>((r * 7919) % c.n) / (c.n - 1);
            rows[2 * r + 1] = 3.0f;
        }
        rows[2 * 11] = -40.0f;
        rows[2 * 5000] = -50.0f;
        rows[2 * 7] = 80.0f;
        rows[2 * 30000] = 90.0f;
        VectorCodec codec(Codec::SQ8, 2, Metric::L2);
        codec.train(rows, c.n);
        EXPECT_EQ(codec.offset()[0], c.lo) << c.n;
        EXPECT_FLOAT_EQ(codec.scale()[0], (c.hi - c.lo) / 255) << c.n;
        EXPECT_EQ(codec.offset()[1], 3.0f);
        EXPECT_EQ(codec.scale()[1], 0.0f);
        // An outlier left out decodes to the nearest end of the range.
        const float far[2] = {90.0f, 3.0f};
        std::uint8_t code[2];
        codec.encode(far, code);
        float back[2];
        codec.decode(code, back);
        EXPECT_NEAR(back[0], c.hi, 1e-4f) << c.n;
    }
}

TEST(Sq8Codec, RefusesBadTrainingAndRanges) {
    VectorCodec codec(Codec::SQ8, 2, Metric::L2);
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        const std::vector<float> rows = {0.0f, 1.0f, bad, 2.0f};
        EXPECT_TRUE(test::throws<std::invalid_argument>([&] { codec.train(rows, 2); },
                                                        "training vectors must be finite"));
        EXPECT_FALSE(codec.trained());
    }
    EXPECT_TRUE(test::throws<std::invalid_argument>([&] { codec.train({}, 0); },
                                                    "train() needs at least one vector"));
    EXPECT_FALSE(codec.set_range({0.0f}, {1.0f}));
    EXPECT_FALSE(codec.set_range({0.0f, NAN}, {1.0f, 1.0f}));
    EXPECT_FALSE(codec.set_range({0.0f, 0.0f}, {1.0f, -1.0f}));
    EXPECT_FALSE(codec.trained());
    EXPECT_TRUE(codec.set_range({0.0f, 0.0f}, {1.0f, 0.0f}));
    EXPECT_TRUE(codec.trained());
}

struct DistanceCase {
    Codec codec;
    Metric metric;
};

class CodecDistance : public ::testing::TestWithParam<DistanceCase> {};

// The codec's distance is the metric against the decoded row (to float rounding), and
// the four-code and four-query forms equal it bit for bit (finishing included: each
// query's own base and norm, the code's norm).
TEST_P(CodecDistance, IsTheMetricOfTheDecodedRow) {
    const auto [kind, metric] = GetParam();
    const std::size_t dim = 37, n = 40;
    VectorCodec codec(kind, dim, metric);
    const std::vector<float> rows = test::random_floats(n * dim, 7);
    codec.train(rows, n);
    std::vector<std::uint8_t> codes(n * codec.code_bytes());
    std::vector<float> norms(n), decoded(dim), scratch;
    for (std::size_t r = 0; r < n; ++r) {
        codec.encode(rows.data() + r * dim, codes.data() + r * codec.code_bytes());
        norms[r] = codec.code_norm(codes.data() + r * codec.code_bytes(), scratch);
    }
    const std::vector<float> q = test::random_floats(dim, 8);
    CodedQuery cq;
    codec.prepare(q.data(), cq);
    // Three more queries: other rows' decodings, as neighbour selection makes them.
    CodedQuery more[3];
    for (std::size_t j = 0; j < 3; ++j) {
        codec.decode(codes.data() + (j + 1) * codec.code_bytes(), decoded.data());
        codec.prepare(decoded.data(), more[j]);
    }
    const CodedQuery* q4[4] = {&cq, &more[0], &more[1], &more[2]};
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint8_t* c = codes.data() + r * codec.code_bytes();
        float out[4], bounded[4];
        codec.distance_queries4(c, norms[r], q4, out);
        const float zero = 0.0f, inf = INFINITY;
        EXPECT_EQ(codec.distance_queries4(c, norms[r], q4, bounded, &zero), metric != Metric::L2);
        ASSERT_TRUE(codec.distance_queries4(c, norms[r], q4, bounded, &inf));
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_TRUE(test::same_bits(out[j], codec.distance(c, norms[r], *q4[j])))
                << "row " << r << ", query " << j;
            EXPECT_TRUE(test::same_bits(bounded[j], out[j])) << "row " << r << ", query " << j;
        }
    }
    for (std::size_t r = 0; r + 4 <= n; r += 4) {
        const std::uint8_t* four[4];
        for (std::size_t t = 0; t < 4; ++t) four[t] = codes.data() + (r + t) * codec.code_bytes();
        float out[4], bounded[4];
        codec.distance4(four, norms.data() + r, cq, out);
        // A bound stops only L2 (37 values: two blocks before the check), and a bound
        // that is never reached changes no bit.
        const float zero = 0.0f, inf = INFINITY;
        EXPECT_EQ(codec.distance4(four, norms.data() + r, cq, bounded, &zero),
                  metric != Metric::L2);
        ASSERT_TRUE(codec.distance4(four, norms.data() + r, cq, bounded, &inf));
        for (std::size_t t = 0; t < 4; ++t) {
            const float d = codec.distance(four[t], norms[r + t], cq);
            EXPECT_TRUE(test::same_bits(out[t], d));
            EXPECT_TRUE(test::same_bits(bounded[t], d));
            codec.decode(four[t], decoded.data());
            float exact = l2_distance_scalar(decoded.data(), q.data(), dim);
            if (metric == Metric::InnerProduct) {
                exact = inner_product_distance_scalar(decoded.data(), q.data(), dim);
            } else if (metric == Metric::Cosine) {
                exact = cosine_distance_scalar(decoded.data(), q.data(), dim);
            }
            EXPECT_NEAR(d, exact, 1e-4 * (1 + std::fabs(exact))) << "row " << r + t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CodecDistance,
    ::testing::Values(DistanceCase{Codec::F16, Metric::L2},
                      DistanceCase{Codec::F16, Metric::InnerProduct},
                      DistanceCase{Codec::F16, Metric::Cosine},
                      DistanceCase{Codec::SQ8, Metric::L2},
                      DistanceCase{Codec::SQ8, Metric::InnerProduct},
                      DistanceCase{Codec::SQ8, Metric::Cosine}),
    [](const auto& info) {
        const char* codec = info.param.codec == Codec::F16 ? "F16" : "SQ8";
        const char* metric = info.param.metric == Metric::L2            ? "L2"
                             : info.param.metric == Metric::InnerProduct ? "Ip"
                                                                          : "Cosine";
        return std::string(codec) + metric;
    });

}  // namespace
}  // namespace tavrin
