#include "residual_bound.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "parallel.h"

namespace tavrin::detail {
namespace {

// The bound. Slice i of the query q, of the list centroid c and of the residual r =
// fl(q - c) (as the scan computes it), and codeword p of subspace i, all of sd values;
// u = 2^-24, gamma(n) = n u / (1 - n u). In exact arithmetic, with d = r - (q - c),
//   E = sum (r_t - p_t)^2 = R + N + 2C - 2G - 2D,
// R = |r|^2, N = |p|^2, C = <c, p>, G = <q, p>, D = <d, p>.
// The exact entry e is summed from 0 by fused multiply-adds of fl(r_t - p_t)^2, all
// terms >= 0, so e >= (1 - gamma(sd + 2)) E, and the exact sum s of a code's m entries
// (again terms >= 0) is s >= (1 - gamma(m)) (1 - gamma(sd + 2)) sum E = F sum E.
// The cheap entry is a = fl(fl(Rf + T) - 2 Gf) (or one fused rounding) with
//   Rf = fl(R) from a double sum:      |Rf - R| <= 1.01 u R,
//   T = fl(N + 2C) from double sums:    |T - (N + 2C)| <= 1.01 u W,
//   Gf, the query's table entry:        |Gf - G| <= gamma(sd) |q| |p|,
//   |d_t| <= u |q_t - c_t|:             |2D| <= 2u (1 + 2u) |r| |p|,
// W >= N + 2 sum |c_t p_t| (so W >= |T|) kept per list and subspace, P >= |p| per subspace.
// With the two roundings of a, each at most u (Rf + W + 2|Gf|) and |Gf| <= (1 +
// gamma(sd)) |q| P:
//   |a - E| <= err = 5u (Rf + W) + 2 (gamma(sd) + 3u) |q| P + 3u |r| P,
// plus 2^-100 for products that underflow (each loses under 2^-149). The cheap sum x
// of a code, in any order, is within gamma(m) sum A of the exact sum of its a's, A =
// (Rf + W + 2 (1 + gamma(sd)) |q| P)(1 + 2u) >= |a|. So
//   s >= F (x - Err) - 2^-100,   Err = sum err + gamma(m) sum A,
// and x >= (t + 2^-100) / F + Err implies s >= t. Every double sum here is taken with
// room 2^-40 of its magnitudes, far above the double roundings it stands for. Values
// up to 2^100 keep every float partial sum finite; beyond that the list is not bounded.
constexpr double kUnit = 0x1p-24;
constexpr double kTiny = 0x1p-100;
constexpr double kMaxValue = 0x1p100;
constexpr double kRoom = 1 + 0x1p-40;

double gamma(double n) { return n * kUnit / (1.0 - n * kUnit); }

}  // namespace

ResidualBound ResidualBound::build(const PQCodebook& pq, const float* centroids,
                                   std::size_t nlist) {
    ResidualBound bound;
    const std::size_t m = pq.num_subspaces(), ksub = pq.centroids_per_subspace();
    const std::size_t sd = pq.subspace_dim(), dim = pq.dim();
    if (nlist == 0 || m * ksub > kMaxTerms / nlist) return bound;
    std::vector<float> terms(nlist * m * ksub);
    std::vector<double> mags(nlist * m), pnorm(m, 0.0);
    bool finite = true;
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < ksub; ++j) {
            const float* p = pq.centroid(i, j);
            double n = 0;
            for (std::size_t t = 0; t < sd; ++t) n += static_cast<double>(p[t]) * p[t];
            finite = finite && n <= kMaxValue;
            pnorm[i] = std::max(pnorm[i], std::sqrt(n) * kRoom);
        }
    }
    if (!finite) return bound;
    std::atomic<bool> bounded{true};
    parallel_for(nlist, [&](std::uint64_t c) {
        const float* centroid = centroids + c * dim;
        for (std::size_t i = 0; i < m; ++i) {
            const float* cs = centroid + i * sd;
            float* row = terms.data() + (c * m + i) * ksub;
            double mag = 0;
            for (std::size_t j = 0; j < ksub; ++j) {
                const float* p = pq.centroid(i, j);
                double n = 0, dot = 0, abs_dot = 0;
                for (std::size_t t = 0; t < sd; ++t) {
                    const double pt = p[t], ct = cs[t];
                    n += pt * pt;
                    dot += ct * pt;
                    abs_dot += std::fabs(ct * pt);
                }
                row[j] = static_cast<float>(n + 2 * dot);
                // |N + 2C| <= whole, so |T| <= whole (1 + u). NaN fails the test too.
                const double whole = n + 2 * abs_dot;
                if (!(whole <= kMaxValue)) bounded = false;
                mag = std::max(mag, whole);
            }
            mags[c * m + i] = mag * (1 + 2 * kUnit) * kRoom;
        }
    });
    if (!bounded) return bound;
    bound.m_ = m;
    bound.ksub_ = ksub;
    bound.sd_ = sd;
    bound.terms_ = std::move(terms);
    bound.mags_ = std::move(mags);
    bound.pnorm_ = std::move(pnorm);
    return bound;
}

void ResidualBound::prepare(const PQCodebook& pq, const float* q, Query& out) const {
    out.ip.resize(m_ * ksub_);
    out.norms.resize(m_);
    pq.compute_ip_table(std::span<const float>(q, m_ * sd_), out.ip);
    for (std::size_t i = 0; i < m_; ++i) {
        double n = 0;
        for (std::size_t t = 0; t < sd_; ++t) n += static_cast<double>(q[i * sd_ + t]) * q[i * sd_ + t];
        out.norms[i] = std::sqrt(n) * kRoom;
    }
}

bool ResidualBound::list_table(const Query& query, std::size_t c, const float* r, float* table,
                               Limit& limit) const {
    const float* terms = terms_.data() + c * m_ * ksub_;
    const double g_sd = gamma(static_cast<double>(sd_));
    double err = 0, abs_sum = 0;
    for (std::size_t i = 0; i < m_; ++i) {
        double rr = 0;
        for (std::size_t t = 0; t < sd_; ++t) rr += static_cast<double>(r[i * sd_ + t]) * r[i * sd_ + t];
        const float rf = static_cast<float>(rr);
        const double rd = rf, w = mags_[c * m_ + i], p = pnorm_[i], qn = query.norms[i];
        const double rn = std::sqrt(rd * (1 + 4 * kUnit)) * kRoom;
        err += 5 * kUnit * (rd + w) + 2 * (g_sd + 3 * kUnit) * qn * p + 3 * kUnit * rn * p + kTiny;
        abs_sum += (rd + w + 2 * (1 + g_sd) * qn * p) * (1 + 2 * kUnit);
        const float* t_row = terms + i * ksub_;
        const float* g_row = query.ip.data() + i * ksub_;
        float* out = table + i * ksub_;
        for (std::size_t j = 0; j < ksub_; ++j) out[j] = (rf + t_row[j]) - 2.0f * g_row[j];
    }
    // NaN fails the test too.
    if (!(abs_sum <= kMaxValue)) return false;
    const double m = static_cast<double>(m_);
    const double f = (1 - gamma(m)) * (1 - gamma(static_cast<double>(sd_) + 2));
    limit.inv_scale = kRoom / f;
    limit.add = (err + gamma(m) * abs_sum) * kRoom * kRoom + kTiny / f * kRoom;
    return true;
}

float ResidualBound::Limit::of(float t) const {
    if (std::isnan(t) || t == std::numeric_limits<float>::infinity()) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (t <= 0) return -std::numeric_limits<float>::infinity();
    const double x = (static_cast<double>(t) * inv_scale + add) * kRoom;
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

void ResidualBound::prefetch(std::size_t c) const {
    const char* p = reinterpret_cast<const char*>(terms_.data() + c * m_ * ksub_);
    const std::size_t bytes = m_ * ksub_ * sizeof(float);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
}

}  // namespace tavrin::detail
