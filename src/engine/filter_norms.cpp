/*
 * Sums each row's squares in double, then narrows the sum to a float norm, with NaN marking a row
 * whose sum fails the limit. The single-row and bulk paths add in the same order and share one
 * cutoff, so they agree. The two closing predicates are both false for NaN.
 */
#include "filter_norms.h"

#include <limits>

namespace tavrin::detail {
namespace {

// Above these the product filter's sums could overflow, and below the Cosine window its
// kernel's rule for tiny denominators and underflow would need bounds of their own (see
// the proof in product_filter.cpp).
constexpr double kNormLimit = 0x1p100;
constexpr float kCosineLow = 0x1p-16f;
constexpr float kCosineHigh = 0x1p40f;

}  // namespace

double filter_squared_norm(const float* x, std::size_t dim) {
    double s = 0.0;
    // Widening before the multiply keeps each product exact: 1e30f squared is about 1e60, beyond
    // float but not double.
    for (std::size_t t = 0; t < dim; ++t) s += static_cast<double>(x[t]) * x[t];
    return s;
}

float filter_norm(const float* x, std::size_t dim) {
    const double s = filter_squared_norm(x, dim);
    // An infinite or NaN sum fails this comparison too; a sum that passes is at most 2^100, so the
    // cast cannot overflow.
    return s <= kNormLimit ? static_cast<float>(s) : std::numeric_limits<float>::quiet_NaN();
}

void filter_norms_into(const float* data, std::size_t n, std::size_t dim, float* out) {
    const auto finish = [](double s) {
        return s <= kNormLimit ? static_cast<float>(s) : std::numeric_limits<float>::quiet_NaN();
    };
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) {
        const float* x0 = data + r * dim;
        const float* x1 = x0 + dim;
        const float* x2 = x1 + dim;
        const float* x3 = x2 + dim;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t t = 0; t < dim; ++t) {
            s0 += static_cast<double>(x0[t]) * x0[t];
            s1 += static_cast<double>(x1[t]) * x1[t];
            s2 += static_cast<double>(x2[t]) * x2[t];
            s3 += static_cast<double>(x3[t]) * x3[t];
        }
        out[r] = finish(s0);
        out[r + 1] = finish(s1);
        out[r + 2] = finish(s2);
        out[r + 3] = finish(s3);
    }
    // Takes the n % 4 rows left: for n = 10, rows 8 and 9.
    for (; r < n; ++r) out[r] = filter_norm(data + r * dim, dim);
}

std::vector<float> filter_norms(const float* data, std::size_t n, std::size_t dim) {
    std::vector<float> norms(n);
    filter_norms_into(data, n, dim, norms.data());
    return norms;
}

bool filter_takes_squared_norm(double squared_norm) { return squared_norm <= kNormLimit; }

bool filter_takes_norm(double norm) { return norm >= kCosineLow && norm <= kCosineHigh; }

}  // namespace tavrin::detail
