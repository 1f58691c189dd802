/*
 * Gives every index kind its default batch, filtered and read-only behaviour on top of the virtual
 * single-row calls. A batch call wraps its destination in a BatchOut and hands it to a virtual row
 * loop, which by default answers each row on its own in parallel. So a kind that overrides the
 * single-row query or the row loop changes both the nested and the flat-array forms at once. Spans
 * are sliced by dim() without a length check, so data must hold n * dim() floats.
 */
#include "index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "big_array.h"
#include "parallel.h"

namespace tavrin {

Index::~Index() = default;

// A null mapping still makes the index read-only; check_mapping() then has nothing to test.
void Index::make_read_only(std::shared_ptr<const detail::FileMapping> mapping,
                           std::uint64_t in_place) {
    mapping_ = std::move(mapping);
    read_only_ = true;
    mapped_bytes_ = in_place;
}

void Index::check_mapping() const {
    if (mapping_) mapping_->check_unchanged();
}

void Index::refuse_if_read_only() const {
    if (read_only_) throw std::logic_error("index is read-only: loaded with mmap=True");
}

std::vector<std::int64_t> Index::live_ids() const {
    throw std::logic_error("this index cannot list its ids");
}

// Rows go in one at a time with no rollback: if add() throws at row i, the i rows before it stay
// stored.
void Index::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    if (ids != nullptr) {
        throw std::invalid_argument(
            "Index::add_batch: ids require an index created with custom_ids=true");
    }
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) add(std::span<const float>(data.data() + i * d, d));
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> data, std::size_t n,
                                                      std::size_t k) const {
    // Sized before the workers start, so each one assigns its own element and the outer vector
    // never reallocates.
    std::vector<std::vector<Neighbor>> results(n);
    batch_rows(data, n, k, detail::BatchOut(results));
    return results;
}

void check_query_range(std::span<const float> data, std::size_t n, std::size_t dim) {
    for (std::size_t i = 0; i < n; ++i) {
        // In double, where no float's square overflows: |x - q|^2 <= (|x| + |q|)^2, and
        // |<x, q>| <= |x| |q|, stay below FLT_MAX / 2 for rows and queries under the limit.
        double squares = 0;
        const float* q = data.data() + i * dim;
        for (std::size_t j = 0; j < dim; ++j) squares += static_cast<double>(q[j]) * q[j];
        // A sum that is not finite can only come from a NaN or infinite component, and such a
        // query passes.
        if (std::isfinite(squares) && squares > kQueryNormLimit) {
            throw std::invalid_argument(
                (n == 1 ? std::string("query") : "query row " + std::to_string(i)) +
                " is too large: its distances would overflow float32 (squared norm above "
                "FLT_MAX / 8)");
        }
    }
}

void Index::query_batch_into(std::span<const float> data, std::size_t n, std::size_t k,
                             std::int64_t* ids, float* dists) const {
    const detail::BatchOut out(n, k, ids, dists);
    batch_rows(data, n, k, out);
    // Reached only when batch_rows() returns normally; if it throws, rows not yet written keep
    // what the caller's arrays held.
    out.finish();
}

void Index::batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                       const detail::BatchOut& out) const {
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::uint64_t i) {
        out.put(i, query(std::span<const float>(data.data() + i * d, d), k));
    });
}

std::vector<Neighbor> Index::query_filtered(std::span<const float> vec, std::size_t k,
                                            const Allowed& allowed) const {
    std::vector<std::int64_t> wanted(allowed.ids().begin(), allowed.ids().end());
    // binary_search needs ascending ids, so a list without a prepared form is sorted here, in the
    // local copy.
    if (allowed.prepared() == nullptr) std::sort(wanted.begin(), wanted.end());
    const auto is_allowed = [&](std::int64_t id) {
        return std::binary_search(wanted.begin(), wanted.end(), id);
    };
    std::vector<Neighbor> kept;
    if (k == 0 || wanted.empty()) return kept;
    // With k = 10 and 1000 live vectors, fetch runs 10, 40, 160, 640, 1000. Each round queries
    // afresh from the nearest hit, hence the clear() below.
    for (std::uint64_t fetch = k;; fetch = std::min<std::uint64_t>(size(), fetch * 4)) {
        const std::vector<Neighbor> hits = query(vec, fetch);
        kept.clear();
        for (const Neighbor& h : hits) {
            if (is_allowed(h.id) && kept.size() < k) kept.push_back(h);
        }
        // A short answer means query() has no more to give, and fetch >= size() that all live
        // vectors were asked for; without these tests a filter matching fewer than k would loop
        // forever.
        if (kept.size() == k || hits.size() < fetch || fetch >= size()) return kept;
    }
}

std::vector<std::vector<Neighbor>> Index::query_batch_filtered(
    std::span<const float> data, std::size_t n, std::size_t k,
    const BatchAllowed& allowed) const {
    std::vector<std::vector<Neighbor>> results(n);
    batch_rows_filtered(data, n, k, allowed, detail::BatchOut(results));
    return results;
}

void Index::query_batch_filtered_into(std::span<const float> data, std::size_t n, std::size_t k,
                                      const BatchAllowed& allowed,
                                      std::int64_t* ids, float* dists) const {
    const detail::BatchOut out(n, k, ids, dists);
    batch_rows_filtered(data, n, k, allowed, out);
    out.finish();
}

void Index::batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                const BatchAllowed& allowed,
                                const detail::BatchOut& out) const {
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::uint64_t i) {
        // Unless allowed holds exactly one list, it must hold one per row, since i indexes it
        // directly.
        out.put(i, query_filtered(std::span<const float>(data.data() + i * d, d), k,
                                  allowed[allowed.size() == 1 ? 0 : i]));
    });
}

}  // namespace tavrin
