// The exact kind: every row in one array, scanned in full for each query.
#pragma once

#include <memory>

#include "allow_list.h"
#include "big_array.h"
#include "built_once.h"
#include "codec.h"
#include "coded_rows.h"
#include "id_map.h"
#include "index.h"
#include "metric_policy.h"

namespace tavrin {

// Exact index: every vector in one row-major array, queries scan all live rows.
class FlatIndex : public Index {
public:
    // Reserves room for capacity vectors. Throws std::invalid_argument "dim must be >= 1"
    // and std::length_error when capacity * dim cannot be reserved.
    // With codec F16 or SQ8 only each row's code is kept, and every answer is exact in the
    // codec's distance (VectorCodec::distance: the metric against the decoded row).
    FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids, Metric metric = Metric::L2,
              Codec codec = Codec::F32);

    // Learns the codec's parameters from n rows, as HNSWIndex::train (SQ8; the other codecs
    // learn nothing). Same refusals; nothing changes then.
    void train(std::span<const float> data, std::size_t n);
    Codec codec() const { return coded_.codec().codec(); }
    // False only for an SQ8 index before train().
    bool trained() const { return coded_.codec().trained(); }

    void add(std::span<const float> vec) override;
    // A coded index refuses rows before train() (std::logic_error "train() has not be run
    // yet") and rows that are not finite ("vectors must be finite").
    void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    // Exact k nearest live vectors in (distance, slot) order: ties go to the earlier vector,
    // rows at NaN distance are skipped and infinite distances keep their place.
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override;
    // Exact k nearest allowed vectors, scoring only the allowed rows (in slot order, so
    // ties fall as in query()).
    std::vector<Neighbor> query_filtered(std::span<const float> vec, std::size_t k,
                                         const Allowed& allowed) const override;
    std::uint64_t remove(std::span<const std::int64_t> ids) override;
    void write(detail::Writer& out) const override;
    std::uint64_t slots() const override { return ids_.slots(); }
    bool custom_ids() const override { return ids_.custom_ids(); }
    std::uint64_t size() const override { return ids_.live(); }
    std::vector<std::int64_t> live_ids() const override { return ids_.live_ids(); }
    std::uint64_t dim() const override { return dim_; }
    Metric metric() const override { return policy_.metric(); }
    // Whether slot s (< slots()) was deleted; a wrapper's file must agree with it.
    bool is_deleted(std::uint64_t s) const { return ids_.is_deleted(s); }

    // Reads a Flat body (the header already consumed).
    static std::unique_ptr<FlatIndex> load_body(detail::Reader& in, Metric metric);

protected:
    // Same answers as query() row by row, but scans the data once per tile of queries
    // with a cache-sized block of rows, so memory traffic falls by the tile size.
    void batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                    const detail::BatchOut& out) const override;
    void batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                             const BatchAllowed& allowed,
                             const detail::BatchOut& out) const override;

private:
    // allowed, when given (with its mask), holds the only slots that may be returned; the
    // rows the filter cannot take are then scored from its slot list.
    void batch_rows_bounded(std::span<const float> data, std::size_t n, std::size_t k,
                            const detail::BatchOut& out,
                            const detail::AllowedSlots* allowed = nullptr) const;
    void scan(const float* q0, const float* q1, std::uint64_t start, std::uint64_t end,
              detail::BoundedMaxHeap<std::uint64_t>* heap0,
              detail::BoundedMaxHeap<std::uint64_t>* heap1, const float q_norms[2]) const;

    bool coded() const { return coded_.coded(); }
    // Makes norms_ hold every float row's norm. A loaded index computes them here, at its
    // first call that reads them, once, whichever thread gets there first; a call that
    // fails or is cancelled meanwhile leaves them to the next one. Codes need none: their
    // store keeps Cosine's norms from the start.
    // filter: whether the caller bounds rows with the product filter (Cosine's exact
    // distance always reads them).
    void need_norms(bool filter) const {
        if (coded() || !(filter || policy_.keeps_row_norms())) return;
        norms_built_.ensure([&] { compute_norms(); });
    }
    void compute_norms() const;
    void add_codes(std::span<const float> data, std::size_t n, const std::int64_t* ids);
    // Codes: the k best of the given live slots (ascending), or of every live slot when
    // slots is null, four codes per kernel call in slot order.
    std::vector<Neighbor> scan_codes(const float* q, std::size_t k,
                                     const std::vector<std::uint32_t>* slots) const;
    // The k best of the given live slots (ascending) for q.
    std::vector<Neighbor> scan_slots(const float* q, std::size_t k,
                                     const std::vector<std::uint32_t>& slots) const;
    // The exact distance of slot s to q; q_norm is read for Cosine only.
    float distance(std::uint64_t s, const float* q, float q_norm) const {
        return policy_.distance(data_.data() + s * dim_, norms_.empty() ? 0.0f : norms_[s], q,
                                q_norm, dim_);
    }

    std::size_t dim_;
    MetricPolicy policy_;
    detail::FillVector<float> data_;
    // Per row, the policy's stored norm (Cosine: norm_avx2; L2 and inner product: the
    // batch filter's). Derived from the rows, never saved; a load leaves them to the
    // first call that needs them (see need_norms), so that loading costs what reading
    // costs. Once ready they change only under the caller's exclusive lock (adds).
    mutable std::vector<float> norms_;
    detail::BuiltOnce norms_built_;
    detail::CodedRows coded_;  // F16 / SQ8: the rows' codes in place of data_
    detail::IdMap ids_;
};

}  // namespace tavrin
