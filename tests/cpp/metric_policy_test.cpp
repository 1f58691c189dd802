// Every form of the policy's distance agrees with its single-pair kernel bit for bit,
// so a kind may score rows one, four or eight at a time and return the same values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "metric_policy.h"
#include "test_util.h"

namespace tavrin {
namespace {

using test::random_floats;
using test::same_bits;

class MetricPolicyForms : public ::testing::TestWithParam<Metric> {};

TEST_P(MetricPolicyForms, GroupedAndRawFormsMatchTheSinglePair) {
    const MetricPolicy policy(GetParam());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::size_t n : {1u, 7u, 16u, 33u, 130u}) {
        std::vector<float> rows = random_floats(4 * n, 3);
        std::fill(rows.begin() + n, rows.begin() + 2 * n, 0.0f);  // a zero row
        const std::vector<float> qs = random_floats(2 * n, 4);
        const float* q[2] = {qs.data(), qs.data() + n};
        std::vector<float> stored(4);
        policy.stored_norms(rows.data(), 4, n, stored.data());
        float exact_norms[4], q_norms[2] = {policy.norm(q[0], n), policy.norm(q[1], n)};
        for (std::size_t r = 0; r < 4; ++r) exact_norms[r] = policy.norm(rows.data() + r * n, n);
        const float* row_ptrs[4];
        float want[2][4];
        for (std::size_t r = 0; r < 4; ++r) {
            row_ptrs[r] = rows.data() + r * n;
            for (std::size_t j = 0; j < 2; ++j) {
                want[j][r] = policy.distance(row_ptrs[r], exact_norms[r], q[j], q_norms[j], n);
            }
        }
        // A scan keeps stored_norms; the exact distance reads them as its row norms.
        const float* norms = policy.keeps_row_norms() ? stored.data() : exact_norms;

        float one[4], two[2][4], gathered[4], raw4[4];
        ASSERT_TRUE(policy.distance4(rows.data(), n, q[0], n, norms, q_norms[0], one));
        ASSERT_TRUE(policy.distance2x4(rows.data(), n, q[0], q[1], n, norms, q_norms, two[0],
                                       two[1]));
        ASSERT_TRUE(policy.distance_rows4(
            row_ptrs, q[0], n, [&](std::size_t r) { return norms[r]; }, q_norms[0], gathered,
            nan));
        policy.raw_kernel4()(row_ptrs, q[0], n, raw4);
        for (std::size_t r = 0; r < 4; ++r) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " row " << r);
            EXPECT_TRUE(same_bits(one[r], want[0][r]));
            EXPECT_TRUE(same_bits(two[0][r], want[0][r]));
            EXPECT_TRUE(same_bits(two[1][r], want[1][r]));
            EXPECT_TRUE(same_bits(gathered[r], want[0][r]));
            EXPECT_TRUE(same_bits(policy.raw_kernel()(row_ptrs[r], q[0], n), want[0][r]));
            EXPECT_TRUE(same_bits(raw4[r], want[0][r]));
        }

        // Against a bound a group is either scored exactly or could not come below it.
        const float lowest = *std::min_element(want[0], want[0] + 4);
        for (const float bound : {lowest, 0.5f * lowest}) {
            float d[4], g[4];
            const bool kept = policy.distance4(rows.data(), n, q[0], n, norms, q_norms[0], d, &bound);
            const bool kept_rows = policy.distance_rows4(
                row_ptrs, q[0], n, [&](std::size_t r) { return norms[r]; }, q_norms[0], g, bound);
            for (std::size_t r = 0; r < 4; ++r) {
                SCOPED_TRACE(::testing::Message() << "n=" << n << " bound " << bound);
                EXPECT_TRUE(!kept || same_bits(d[r], want[0][r]));
                EXPECT_TRUE(!kept_rows || same_bits(g[r], want[0][r]));
                EXPECT_TRUE((kept && kept_rows) || want[0][r] >= bound);
            }
            // Only L2's kernels stop early; the product kernels always score the group.
            EXPECT_TRUE(policy.squared_l2() || (kept && kept_rows)) << "n=" << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Metrics, MetricPolicyForms,
                         ::testing::Values(Metric::L2, Metric::InnerProduct, Metric::Cosine),
                         [](const auto& info) {
                             return std::string(info.param == Metric::L2             ? "L2"
                                                : info.param == Metric::InnerProduct ? "IP"
                                                                                     : "Cosine");
                         });

}  // namespace
}  // namespace tavrin
