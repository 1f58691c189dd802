#include "product_filter.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "distance.h"
#include "metric_policy.h"
#include "parallel.h"

namespace tavrin::detail {
namespace {

// The product filter of batch queries. For a row x and a query q (A = |x|^2, B = |q|^2,
// G = <x, q>, D = A + B - 2G, all real) it computes, in float32,
//   s = fl(a + (-2 g)),  a = |x|^2 summed in double and rounded once to float,
//   g = sum_t x[t] q[t], dim fused multiply-adds in index order,
// and proves s + B - D >= -c (A + B) - eta with c = gamma(dim) + 8u, u = 2^-24,
// gamma(m) = m u / (1 - m u):
//   |g - G| <= gamma(dim) sum |x[t] q[t]| <= gamma(dim) (A + B) / 2   (Cauchy-Schwarz),
//   |a - A| <= 1.01 u A,  |s - (a - 2g)| <= u (a + 2|g|) <= u (2.02 A + 1.01 B),
// so the error is at most (gamma(dim) + 4.04 u)(A + B); underflow adds at most 2^-150
// per rounding, all inside eta. The exact kernel sums (x[t] - q[t])^2, nonnegative terms
// with at most dim + 16 roundings each, so exact >= (1 - gamma(dim + 16)) D - eta.
// A row can change a full heap only when exact < top; it cannot when
//   s >= (top + eta) / (1 - gamma(dim + 16)) - B (1 - c) + c' max A + 2 eta,
// with max A over the row block, c' = c (1 + 2u). That threshold is evaluated in double
// with slack for its own roundings and rounded up to a float. Rows and queries whose
// squared norm is not finite or above 2^100 (where sums could overflow) skip the filter.
//
// Inner product: the filter gives s = fl(-1 * g) = -g exactly; the exact kernel sums the
// same products in another order, so |g - G| and |e - G| are each at most
// gamma(dim + 16) sum |x[t] q[t]| + eta <= gamma(dim + 16) sqrt(A B) + eta. The exact
// distance -e cannot beat top when s >= top + 2 gamma(dim + 16) sqrt(max A B) + 2 eta
// (the factor 1 + 2^-20 on it covers a and b being rounded).
//
// Cosine: the filter gives s = fl(g w), w = fl(-1 / nx), nx and nq the norm_avx2 of the
// row and the query, each within eps = gamma(dim + 16) of the true norms X and Q. Since
// |G| <= X Q, -G / (X Q) >= s / nq - (gamma(dim) + 3 eps + 4u), and the exact kernel's
// 1 - fl(e / fl(nx nq)) is within gamma(dim + 16) + 3 eps + 6u of 1 - G / (X Q); kappa
// below covers both with room to spare. So the exact distance cannot beat top when
// s >= (top - 1 + kappa) nq. Rows and queries whose norm lies outside [2^-16, 2^40] skip
// the filter: there the kernel's rule for tiny denominators, and underflow, would need
// bounds of their own.
constexpr double kUnit = 0x1p-24;
constexpr std::size_t kGroupRows = kFilterGroupRows;
constexpr std::size_t kGroupQueries = kFilterGroupQueries;

double gamma(double m) { return m * kUnit / (1.0 - m * kUnit); }

// The smallest float not below x (NaN stays NaN).
float round_up(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// Six consecutive rows against sixteen packed queries (qt[t * 16 + j] is value t of query
// j): per pair s = a + (-2 <x, q>) as in the L2 bound above, or with kScaled s = a <x, q>.
// masks[i] gets bit j set when !(s >= thr[j]), i.e. row i may still enter query j's heap
// (NaN never proves anything).
template <bool kScaled>
void filter_group(const float* rows, std::size_t dim, const float* qt, const float* a,
                  const float* thr, std::uint32_t masks[kGroupRows]) {
    __m256 acc[kGroupRows][2];
#pragma GCC unroll 6
    for (auto& r : acc) r[0] = r[1] = _mm256_setzero_ps();
    const float* r[kGroupRows];
    for (std::size_t i = 0; i < kGroupRows; ++i) r[i] = rows + i * dim;
    for (std::size_t t = 0; t < dim; ++t, qt += kGroupQueries) {
        const __m256 q0 = _mm256_loadu_ps(qt);
        const __m256 q1 = _mm256_loadu_ps(qt + 8);
        for (std::size_t i = 0; i < kGroupRows; ++i) {
            const __m256 x = _mm256_broadcast_ss(r[i] + t);
            acc[i][0] = _mm256_fmadd_ps(x, q0, acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(x, q1, acc[i][1]);
        }
    }
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    const __m256 thr0 = _mm256_loadu_ps(thr);
    const __m256 thr1 = _mm256_loadu_ps(thr + 8);
    // Unrolled, so the accumulators live in registers only: a rolled loop here makes the
    // compiler keep them in memory too and store all twelve on every step above.
#pragma GCC unroll 6
    for (std::size_t i = 0; i < kGroupRows; ++i) {
        const __m256 norm = _mm256_set1_ps(a[i]);
        const __m256 s0 = kScaled ? _mm256_mul_ps(norm, acc[i][0])
                                  : _mm256_add_ps(norm, _mm256_mul_ps(minus_two, acc[i][0]));
        const __m256 s1 = kScaled ? _mm256_mul_ps(norm, acc[i][1])
                                  : _mm256_add_ps(norm, _mm256_mul_ps(minus_two, acc[i][1]));
        masks[i] =
            static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(s0, thr0, _CMP_NGE_UQ))) |
            static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(s1, thr1, _CMP_NGE_UQ)))
                << 8;
    }
}

}  // namespace

std::size_t filter_tile(std::size_t n) {
    const std::size_t threads = std::max<std::size_t>(1, num_threads());
    const std::size_t per_thread = (n + threads - 1) / threads;
    return std::clamp<std::size_t>(
        (per_thread + kGroupQueries - 1) / kGroupQueries * kGroupQueries, kGroupQueries,
        kFilterTileQueries);
}

ProductFilterTile::ProductFilterTile(const MetricPolicy& policy, std::size_t dim,
                                     const float* const* queries, const double* norms,
                                     std::size_t m)
    : metric_(policy.metric()),
      squared_(policy.squared_l2()),
      dim_(dim),
      m_(m),
      groups_((m + kGroupQueries - 1) / kGroupQueries),
      c_(squared_ ? gamma(static_cast<double>(dim)) + 8 * kUnit
         : !policy.keeps_row_norms()
             ? 2 * gamma(static_cast<double>(dim) + 16) * (1 + 0x1p-20)
             : 8 * gamma(static_cast<double>(dim) + 16) + 64 * kUnit +
                   (static_cast<double>(dim) + 32) * 0x1p-60),
      c_max_(c_ * (1 + 2 * kUnit)),
      exact_(1.0 - gamma(static_cast<double>(dim) + 16)),
      eta_((static_cast<double>(dim) + 32) * 0x1p-140),
      b_(norms, norms + m),
      packed_(groups_ * kGroupQueries * dim, 0.0f),
      // Padding queries get -inf: every finite s passes it, so they never show as
      // candidates except against unbounded rows, which are masked off in collect().
      thr_(groups_ * kGroupQueries, -std::numeric_limits<float>::infinity()),
      candidates_(m) {
    for (std::size_t j = 0; j < m; ++j) {
        float* out = packed_.data() + (j / kGroupQueries) * kGroupQueries * dim + j % kGroupQueries;
        for (std::size_t t = 0; t < dim; ++t) out[t * kGroupQueries] = queries[j][t];
    }
}

float ProductFilterTile::prepare(const float* norms, std::uint64_t b, std::uint64_t e) {
    const MetricPolicy policy(metric_);
    float max_a = 0.0f;
    if (!policy.keeps_row_norms()) {
        for (std::uint64_t r = b; r < e; ++r) {
            if (norms[r] > max_a) max_a = norms[r];  // false for NaN
        }
    }
    if (squared_) return max_a;
    weights_.resize(e - b);
    for (std::uint64_t r = b; r < e; ++r) weights_[r - b] = policy.filter_row_weight(norms[r]);
    return max_a;
}

float ProductFilterTile::threshold(std::size_t j, float top, float max_a) const {
    const double t = static_cast<double>(top);
    const double b = b_[j];
    if (MetricPolicy(metric_).keeps_row_norms()) {
        const double thr = (t - 1.0 + c_) * b;  // b: the query's norm
        return round_up(thr + 0x1p-40 * std::fabs(thr) + 0x1p-100);
    }
    if (!squared_) {
        const double slack = c_ * std::sqrt(static_cast<double>(max_a) * b) + 2 * eta_;
        return round_up(t + slack + 0x1p-40 * (std::fabs(t) + slack));
    }
    // b is a double sum: B >= b (1 - 2^-30) for any width the filter takes.
    const double b_low = b * (1.0 - 0x1p-30);
    double thr = (t + eta_) / exact_ - b_low * (1.0 - c_) + c_max_ * max_a + 2 * eta_;
    thr += 0x1p-40 * (std::fabs(t) + b + max_a) + eta_;
    return round_up(thr);
}

void ProductFilterTile::collect(const float* rows, const float* a, std::uint64_t b,
                                std::uint64_t e) {
    std::uint64_t s = b;
    for (; s + kGroupRows <= e; s += kGroupRows) {
        const float* block = rows + s * dim_;
        for (std::size_t g = 0; g < groups_; ++g) {
            std::uint32_t masks[kGroupRows];
            const float* qt = packed_.data() + g * kGroupQueries * dim_;
            if (squared_) {
                filter_group<false>(block, dim_, qt, a + (s - b), thr_.data() + g * kGroupQueries,
                                    masks);
            } else {
                filter_group<true>(block, dim_, qt, a + (s - b), thr_.data() + g * kGroupQueries,
                                   masks);
            }
            const std::size_t live = std::min(kGroupQueries, m_ - g * kGroupQueries);
            const std::uint32_t valid = (std::uint32_t{1} << live) - 1;
            for (std::size_t i = 0; i < kGroupRows; ++i) {
                for (std::uint32_t bits = masks[i] & valid; bits != 0; bits &= bits - 1) {
                    candidates_[g * kGroupQueries + std::countr_zero(bits)].push_back(
                        static_cast<std::uint32_t>(s + i));
                }
            }
        }
    }
    // The last few rows of a block are scored exactly for every query.
    for (; s < e; ++s) {
        for (auto& c : candidates_) c.push_back(static_cast<std::uint32_t>(s));
    }
}

}  // namespace tavrin::detail
