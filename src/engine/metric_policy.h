// The metric rule: for each metric, the norm kept beside a stored row, the kernel that
// scores one pair, the grouped kernels that score four rows at once, the finish of an
// inner product into a distance (rows, codes, the product filter's rows), and the norms
// the product filter bounds with. Every kind, the codecs and the filter hold one policy,
// chosen when they are built, and ask it; nothing else switches on the metric. The
// members are inline and their switches are on a value fixed for the index's life, so
// hot loops stay direct calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "distance.h"
#include "filter_norms.h"

namespace tavrin {

class MetricPolicy {
public:
    // A kernel on raw rows, for kinds that keep no row norms.
    using PairFn = float (*)(const float*, const float*, std::size_t);
    using Rows4Fn = void (*)(const float* const[4], const float*, std::size_t, float[4]);

    constexpr explicit MetricPolicy(Metric metric = Metric::L2) : metric_(metric) {}

    constexpr Metric metric() const { return metric_; }

    // L2 is the one metric scored by differences; the others finish an inner product,
    // so tables of products (PQ codes), shared-load product kernels and the metric's own
    // nearest centroid serve them, where L2 takes the k-means assignment instead.
    constexpr bool squared_l2() const { return metric_ == Metric::L2; }
    // Cosine reads norm_avx2 of every stored row; the kinds keep it beside the row.
    constexpr bool keeps_row_norms() const { return metric_ == Metric::Cosine; }
    // Cosine clusters and codes directions: k-means and codebooks see unit rows.
    constexpr bool unit_rows() const { return metric_ == Metric::Cosine; }

    // The norm the exact distance reads for a row or query: norm_avx2 under Cosine,
    // 0 (never read) otherwise.
    float norm(const float* x, std::size_t n) const {
        return keeps_row_norms() ? norm_avx2(x, n) : 0.0f;
    }
    // The norm an exact scan stores per row, serving both the exact distance and the
    // product filter: norm_avx2 under Cosine, the filter norm otherwise.
    void stored_norms(const float* rows, std::size_t count, std::size_t n, float* out) const {
        if (!keeps_row_norms()) return detail::filter_norms_into(rows, count, n, out);
        for (std::size_t r = 0; r < count; ++r) out[r] = norm_avx2(rows + r * n, n);
    }

    // One stored row against a query; the norms are norm() of each.
    float distance(const float* row, float row_norm, const float* q, float q_norm,
                   std::size_t n) const {
        switch (metric_) {
            case Metric::InnerProduct:
                return inner_product_distance_avx2(row, q, n);
            case Metric::Cosine:
                return cosine_from_norms(-inner_product_distance_avx2(row, q, n), row_norm,
                                         q_norm);
            case Metric::L2:
                break;
        }
        return l2_distance_avx2(row, q, n);
    }

    // distance() of rows + r * stride (norm row_norms[r], read for Cosine only) for
    // r = 0..3, bit for bit. Given a bound (L2 only, NaN for none) it may return false,
    // out unwritten, when none of the four can come below it.
    bool distance4(const float* rows, std::size_t stride, const float* q, std::size_t n,
                   const float* row_norms, float q_norm, float out[4],
                   const float* bound = nullptr) const {
        if (squared_l2()) return l2_distance_avx2_x4(rows, stride, q, n, out, bound);
        inner_product_distance_avx2_x4(rows, stride, q, n, out);
        finish4(out, row_norms, q_norm);
        return true;
    }

    // The same for two queries at once (q_norms and bounds one per query), bit for bit.
    bool distance2x4(const float* rows, std::size_t stride, const float* q0, const float* q1,
                     std::size_t n, const float* row_norms, const float q_norms[2], float out0[4],
                     float out1[4], const float* bounds = nullptr) const {
        if (squared_l2()) return l2_distance_avx2_2x4(rows, stride, q0, q1, n, out0, out1, bounds);
        inner_product_distance_avx2_2x4(rows, stride, q0, q1, n, out0, out1);
        finish4(out0, row_norms, q_norms[0]);
        finish4(out1, row_norms, q_norms[1]);
        return true;
    }

    // distance() of four rows anywhere in memory; norm_of(r) gives row r's norm and is
    // called under Cosine only. The bound works as in distance4 (L2 only).
    template <typename NormOf>
    bool distance_rows4(const float* const rows[4], const float* q, std::size_t n,
                        NormOf&& norm_of, float q_norm, float out[4], float bound) const {
        if (squared_l2()) return l2_distance_avx2_rows4_bounded(rows, q, n, out, bound);
        inner_product_distance_avx2_rows4(rows, q, n, out);
        if (keeps_row_norms()) {
            for (std::size_t r = 0; r < 4; ++r) {
                out[r] = cosine_from_norms(-out[r], norm_of(r), q_norm);
            }
        }
        return true;
    }

    // A coded row's distance from its estimated inner product with the query (for the
    // metrics other than L2; under Cosine both sides are unit rows).
    float from_unit_dot(float dot) const { return unit_rows() ? 1.0f - dot : -dot; }
    // A distance from the inner product of a query with a row (the metrics other than
    // L2), as distance() finishes it: Cosine divides by the two norms.
    float from_dot(float dot, float row_norm, float q_norm) const {
        return keeps_row_norms() ? cosine_from_norms(dot, row_norm, q_norm) : -dot;
    }

    // The kernels on raw rows for kinds that keep no norms: Cosine computes both norms
    // each time (cosine_direction_distance_avx2), which equals the norm-keeping form bit
    // for bit. Chosen once per index.
    PairFn raw_kernel() const {
        switch (metric_) {
            case Metric::InnerProduct:
                return &inner_product_distance_avx2;
            case Metric::Cosine:
                return &cosine_direction_distance_avx2;
            case Metric::L2:
                break;
        }
        return &l2_distance_avx2;
    }
    // Whether raw_kernel4 loads the query once for its four rows (so a short group padded
    // with repeats costs about one row) or scores row by row.
    constexpr bool raw_kernel4_shares_query() const { return metric_ != Metric::Cosine; }
    Rows4Fn raw_kernel4() const {
        switch (metric_) {
            case Metric::InnerProduct:
                return &inner_product_distance_avx2_rows4;
            case Metric::Cosine:
                return &one_by_one<cosine_direction_distance_avx2>;
            case Metric::L2:
                break;
        }
        return &l2_distance_avx2_rows4;
    }

    // The product filter's view: a query's norm, whether the filter can take it, and
    // which stored norms it bounds rows with (Cosine: the exact norms, else the filter's).
    double filter_query_norm(const float* q, std::size_t n) const {
        return keeps_row_norms() ? norm_avx2(q, n) : detail::filter_squared_norm(q, n);
    }
    bool filter_takes(double norm) const {
        return keeps_row_norms() ? detail::filter_takes_norm(norm)
                                 : detail::filter_takes_squared_norm(norm);
    }
    // The filter's finish of a row's product, other than L2 (whose row term is its filter
    // norm): the product's weight, -1 for the inner product, -1 / norm under Cosine; NaN
    // for a row the filter cannot bound, which then stays a candidate for every query.
    float filter_row_weight(float norm) const {
        constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
        if (!keeps_row_norms()) return norm == norm ? -1.0f : kNaN;
        return detail::filter_takes_norm(norm) ? -1.0f / norm : kNaN;
    }
    const float* filter_row_norms(const float* exact, const float* filter) const {
        return keeps_row_norms() ? exact : filter;
    }

private:
    // The four-row form for metrics without a shared-load raw kernel: one row at a time,
    // the same bits.
    template <float (*Kernel)(const float*, const float*, std::size_t)>
    static void one_by_one(const float* const rows[4], const float* q, std::size_t n,
                           float out[4]) {
        for (std::size_t r = 0; r < 4; ++r) out[r] = Kernel(rows[r], q, n);
    }

    // Negated products into the metric's distances (a no-op unless Cosine).
    void finish4(float d[4], const float* row_norms, float q_norm) const {
        if (!keeps_row_norms()) return;
        for (std::size_t r = 0; r < 4; ++r) d[r] = cosine_from_norms(-d[r], row_norms[r], q_norm);
    }

    Metric metric_;
};

}  // namespace tavrin
