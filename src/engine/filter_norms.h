// The norms the product filter bounds rows and queries with, and the ranges of norms it
// takes; MetricPolicy chooses among them for its metric.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrin::detail {

// Sum of x[t]^2 in double.
double filter_squared_norm(const float* x, std::size_t dim);
// A row's filter norm under L2 and inner product: its squared norm rounded to float, or
// NaN for a row the filter cannot bound (then it is always scored exactly). Under Cosine
// a row's filter norm is its norm_avx2, the one its exact distance uses.
float filter_norm(const float* x, std::size_t dim);
std::vector<float> filter_norms(const float* data, std::size_t n, std::size_t dim);
// filter_norm of each of n rows into out, bit for bit: four rows at a time, each summed
// in its own order, so the four sums' additions overlap.
void filter_norms_into(const float* data, std::size_t n, std::size_t dim, float* out);
// Whether the filter can take a row or query of this squared norm (L2, inner product),
// or of this norm (Cosine, the scaled filter). MetricPolicy asks for the metric's one.
bool filter_takes_squared_norm(double squared_norm);
bool filter_takes_norm(double norm);

}  // namespace tavrin::detail
