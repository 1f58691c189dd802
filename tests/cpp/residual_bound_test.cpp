#include "residual_bound.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "serialize.h"
#include "test_util.h"

namespace tavrin {
namespace {

using detail::ResidualBound;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

PQCodebook codebook_of(std::size_t dim, std::size_t m, std::size_t ksub,
                       const std::vector<float>& centroids) {
    std::ostringstream out(std::ios::binary);
    detail::write_pod<std::uint64_t>(out, dim);
    detail::write_pod<std::uint64_t>(out, m);
    detail::write_pod<std::uint64_t>(out, ksub);
    detail::write_vec(out, centroids);
    std::istringstream in(out.str(), std::ios::binary);
    return PQCodebook::load(in);
}

// Codewords and list centroids that stress the bound: residuals far smaller than the
// centroids (the cheap entries then cancel large terms), values whose squares are
// subnormal, codewords all equal (every code ties), and plain random ones.
enum class Data { Random, LargeOffset, Tiny, Equal };

struct BoundCase {
    Data kind;
    std::size_t dim, m, ksub;
};

std::string data_name(Data kind) {
    static const char* names[] = {"Random", "LargeOffset", "Tiny", "Equal"};
    return names[static_cast<int>(kind)];
}

class Bound : public ::testing::TestWithParam<BoundCase> {};

// For every list and query, every code whose exact ADC sum is below a threshold must
// have a cheap sum below the threshold's limit, for thresholds at each code's own sum
// (ties), one step either side, zero and the infinities. With random data and the
// median as threshold, the limit must also leave codes out (else it proves nothing).
TEST_P(Bound, NoCodeBelowTheThresholdIsLeftOut) {
    const auto [kind, dim, m, ksub] = GetParam();
    constexpr std::size_t kLists = 3, kQueries = 4, kCodes = 97;
    const float scale = kind == Data::Tiny ? 1e-21f : 1.0f;
    auto words = test::random_floats(ksub * dim, 80, -scale, scale);
    if (kind == Data::Equal) words.assign(words.size(), 0.25f);
    const PQCodebook pq = codebook_of(dim, m, ksub, words);
    auto centroids = test::random_floats(kLists * dim, 81, -scale, scale);
    if (kind == Data::LargeOffset) {
        for (float& x : centroids) x = 3e4f + x;
    }
    const ResidualBound bound = ResidualBound::build(pq, centroids.data(), kLists);
    ASSERT_FALSE(bound.empty());

    std::mt19937 rng(82);
    std::vector<std::uint8_t> codes(kCodes * m);
    for (auto& c : codes) c = static_cast<std::uint8_t>(rng() % ksub);
    std::copy_n(codes.begin(), m, codes.begin() + 50 * m);  // equal codes tie
    const auto noise = test::random_floats(kQueries * dim, 83, -scale, scale);
    ResidualBound::Query query;
    std::vector<float> r(dim), cheap(m * ksub), exact(m * ksub);
    std::size_t left_out = 0, offered = 0;
    for (std::size_t qi = 0; qi < kQueries; ++qi) {
        for (std::size_t c = 0; c < kLists; ++c) {
            // Queries near list c: residuals of the codewords' size.
            std::vector<float> q(dim);
            for (std::size_t t = 0; t < dim; ++t) q[t] = centroids[c * dim + t] + noise[qi * dim + t];
            bound.prepare(pq, q.data(), query);
            for (std::size_t t = 0; t < dim; ++t) r[t] = q[t] - centroids[c * dim + t];
            ResidualBound::Limit limit;
            ASSERT_TRUE(bound.list_table(query, c, r.data(), cheap.data(), limit));
            pq.compute_adc_table(r, exact);
            std::vector<float> s(kCodes), x(kCodes);
            for (std::size_t j = 0; j < kCodes; ++j) {
                const std::span<const std::uint8_t> code(&codes[j * m], m);
                s[j] = pq.distance_adc(exact, code);
                x[j] = pq.distance_adc(cheap, code);
            }
            std::vector<float> thresholds = {kInf, -kInf, 0.0f, kNaN};
            for (const float v : s) {
                thresholds.push_back(v);
                thresholds.push_back(std::nextafter(v, kInf));
                thresholds.push_back(std::nextafter(v, -kInf));
            }
            for (const float t : thresholds) {
                const float cut = limit.of(t);
                for (std::size_t j = 0; j < kCodes; ++j) {
                    if (!(s[j] < t)) continue;
                    ASSERT_FALSE(x[j] >= cut) << "list " << c << " query " << qi << " code " << j
                                              << " exact " << s[j] << " cheap " << x[j]
                                              << " t " << t << " cut " << cut;
                }
            }
            std::vector<float> sorted = s;
            std::nth_element(sorted.begin(), sorted.begin() + kCodes / 2, sorted.end());
            const float cut = limit.of(sorted[kCodes / 2]);
            for (std::size_t j = 0; j < kCodes; ++j) left_out += x[j] >= cut;
            offered += kCodes;
        }
    }
    if (kind == Data::Random) {
        EXPECT_GT(left_out, offered / 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, Bound,
    ::testing::Values(BoundCase{Data::Random, 16, 4, 256}, BoundCase{Data::Random, 48, 2, 40},
                      BoundCase{Data::Random, 9, 9, 17}, BoundCase{Data::LargeOffset, 96, 4, 64},
                      BoundCase{Data::LargeOffset, 16, 16, 256}, BoundCase{Data::Tiny, 24, 3, 32},
                      BoundCase{Data::Equal, 12, 3, 20}),
    [](const auto& info) {
        const auto& p = info.param;
        return data_name(p.kind) + "D" + std::to_string(p.dim) + "M" + std::to_string(p.m) +
               "K" + std::to_string(p.ksub);
    });

// Codewords or centroids too large or not finite leave the bound unbuilt, and queries
// whose terms cannot be bounded leave a list to the plain scan.
TEST(Bound, RefusesWhatItCannotBound) {
    constexpr std::size_t kDim = 8, kM = 2, kKsub = 20;
    const auto words = test::random_floats(kKsub * kDim, 84);
    const auto centroids = test::random_floats(2 * kDim, 85);
    for (const float bad : {kNaN, kInf, 1e32f}) {
        auto bad_words = words;
        bad_words[kKsub * kDim - 1] = bad;
        EXPECT_TRUE(ResidualBound::build(codebook_of(kDim, kM, kKsub, bad_words), centroids.data(), 2)
                        .empty())
            << bad;
        auto bad_centroids = centroids;
        bad_centroids[kDim + 3] = bad;
        EXPECT_TRUE(ResidualBound::build(codebook_of(kDim, kM, kKsub, words), bad_centroids.data(), 2)
                        .empty())
            << bad;
    }
    const PQCodebook pq = codebook_of(kDim, kM, kKsub, words);
    const ResidualBound bound = ResidualBound::build(pq, centroids.data(), 2);
    ASSERT_FALSE(bound.empty());
    std::vector<float> table(kM * kKsub);
    for (const float bad : {kNaN, -kInf, 1e32f}) {
        std::vector<float> q(centroids.begin(), centroids.begin() + kDim), r(kDim, 0.0f);
        q[kDim - 1] = bad;
        r[kDim - 1] = bad;
        ResidualBound::Query query;
        bound.prepare(pq, q.data(), query);
        ResidualBound::Limit limit;
        EXPECT_FALSE(bound.list_table(query, 0, r.data(), table.data(), limit)) << bad;
    }
}

}  // namespace
}  // namespace tavrin
