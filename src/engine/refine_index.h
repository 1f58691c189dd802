// Exact re-ranking over an approximate base, which this wrapper keeps aligned slot for slot.
#pragma once

#include <memory>

#include "big_array.h"
#include "built_once.h"
#include "id_map.h"
#include "index.h"

namespace tavrin {

// Exact re-ranking over an approximate base: keeps a float copy of every vector added
// through it, asks the base for k * k_factor candidates and re-scores them exactly.
// Adds and removals go through the wrapper so base slot s is wrapper slot s.
class RefineIndex : public Index {
public:
    // Wraps base, which must be empty, use sequential ids, not be wrapped already and be
    // a FlatIndex or an IVFIndex; k_factor >= 1. Marks the base wrapped. Does not own base.
    // Throws std::invalid_argument for each of these, in that order.
    RefineIndex(Index& base, std::size_t k_factor, bool custom_ids);
    ~RefineIndex() override;

    void add(std::span<const float> vec) override;
    void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    // Exact k best of min(k * k_factor, size()) base candidates, in (distance, slot) order.
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override;
    // The base's filtered candidates (its ids are this index's slots), re-ranked exactly.
    std::vector<Neighbor> query_filtered(std::span<const float> vec, std::size_t k,
                                         const Allowed& allowed) const override;
    std::uint64_t remove(std::span<const std::int64_t> ids) override;
    void write(detail::Writer& out) const override;
    std::uint64_t slots() const override { return ids_.slots(); }
    bool custom_ids() const override { return ids_.custom_ids(); }
    std::uint64_t size() const override { return ids_.live(); }
    std::vector<std::int64_t> live_ids() const override { return ids_.live_ids(); }
    std::uint64_t dim() const override { return base_->dim(); }
    // The base's metric, which the exact re-ranking uses too.
    Metric metric() const override { return base_->metric(); }

    std::size_t k_factor() const { return k_factor_; }
    // A search setting, so a read-only index takes it too. Throws std::invalid_argument
    // "k_factor must be >= 1".
    void set_k_factor(std::size_t k_factor);
    static void check_k_factor(std::size_t k_factor);
    Index& base() const { return *base_; }
    // The base refuses changes too, and holds the mapping as well.
    void make_read_only(std::shared_ptr<const detail::FileMapping> mapping,
                        std::uint64_t in_place = 0) override;

    // Reads a Refine body (the header already consumed); the result owns its base.
    static std::unique_ptr<RefineIndex> load_body(detail::Reader& in, Metric metric);

protected:
    // query() row by row, with the base asked for the whole batch at once.
    void batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                    const detail::BatchOut& out) const override;
    void batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                             const BatchAllowed& allowed,
                             const detail::BatchOut& out) const override;

private:
    // Adds n rows with their ids here and, through add_to_base(rows), the copy kept here
    // to the base.
    template <typename AddToBase>
    void store(const float* data, std::size_t n, const std::int64_t* ids, AddToBase&& add_to_base);
    std::uint64_t fetch_count(std::size_t k) const;
    // The k best candidates by exact distance to q, in (distance, slot) order.
    std::vector<Neighbor> rerank(const float* q, const std::vector<Neighbor>& candidates,
                                 std::size_t k) const;
    RefineIndex(std::unique_ptr<Index> owned_base, std::size_t k_factor,
                detail::FillVector<float> vectors);
    // norm_avx2 of each of n rows for Cosine, else nothing.
    std::vector<float> norms_of(const float* rows, std::size_t n) const;

    std::unique_ptr<Index> owned_base_;
    Index* base_;
    std::size_t k_factor_;
    // The float rows; a mapped load of an aligned file uses the file's block in place.
    detail::FillVector<float> vectors_;
    // Cosine: norm_avx2 of every row of vectors_; a loaded index builds them at its first
    // call that reads or adds rows, so that a mapped load leaves the rows on disk.
    mutable std::vector<float> norms_;
    detail::BuiltOnce norms_built_;
    void need_norms() const {
        norms_built_.ensure([&] { norms_ = norms_of(vectors_.data(), vectors_.size() / dim()); });
    }
    detail::IdMap ids_;
};

}  // namespace tavrin
