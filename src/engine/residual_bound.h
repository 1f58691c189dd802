#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pq_codebook.h"

// The residual-table bound: L2 ADC tables of a list's residual q - c rebuilt cheaply
// from terms kept per list (||p||^2 + 2 <c, p> for every codeword p) and one inner-
// product table of the query, with a proven margin, so that a code whose cheap sum
// reaches a limit provably has an exact ADC sum at or above the scan's threshold. Only
// the codes that pass are scored with the exact entries.
namespace tavrin::detail {

class ResidualBound {
  public:
    // The terms of nlist lists of centroids (dim floats each) under codebook pq. Left
    // empty (the bound unused) when they would take more than kMaxTerms floats, or a
    // term or codeword is too large to bound.
    static ResidualBound build(const PQCodebook& pq, const float* centroids, std::size_t nlist);
    static constexpr std::size_t kMaxTerms = std::size_t{1} << 24;

    bool empty() const { return terms_.empty(); }

    // One query's part: the inner products of its slices with every codeword, and the
    // slices' norms.
    struct Query {
        std::vector<float> ip;
        std::vector<double> norms;
    };
    void prepare(const PQCodebook& pq, const float* q, Query& out) const;

    // Turns a scan threshold t into the cheap-sum limit of one list.
    struct Limit {
        double inv_scale = 0, add = 0;
        // A code whose cheap sum is >= the result has an exact sum >= t (or NaN). NaN
        // (no code left out) for t NaN or +inf; -inf for t <= 0, as exact sums are >= 0.
        float of(float t) const;
    };
    // The cheap table of list c for the residual r (dim floats) into table (m * ksub
    // floats). False when the margin cannot be bounded (huge or non-finite values):
    // then the list is scored the plain way.
    bool list_table(const Query& query, std::size_t c, const float* r, float* table,
                    Limit& limit) const;

    // Asks for list c's terms ahead of its scan.
    void prefetch(std::size_t c) const;

  private:
    std::size_t m_ = 0, ksub_ = 0, sd_ = 0;
    std::vector<float> terms_;    // [list][subspace][codeword]
    std::vector<double> mags_;    // [list][subspace]: bound of |term| and of its parts
    std::vector<double> pnorm_;   // [subspace]: largest codeword norm
};

}  // namespace tavrin::detail
