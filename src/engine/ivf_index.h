// The inverted-file kind: its states, entry points and the parts it is built from.
#pragma once

#include <memory>
#include <optional>

#include "allow_list.h"
#include "built_once.h"
#include "coarse_quantizer.h"
#include "fast_scan.h"
#include "id_map.h"
#include "inverted_lists.h"
#include "index.h"
#include "pq_codebook.h"

namespace tavrin {
namespace detail {
enum class Content : std::uint8_t;  // format_io.h
}  // namespace detail

enum class PQDistance : std::int32_t { ADC = 0, SDC = 1 };

// Inverted file over nlist k-means centroids. Lists hold raw vectors, or PQ codes once
// enable_pq() was called before training: of residuals to the list's centroid, or of the
// rows themselves (direct codes, one table per query for every list). Deletion is by
// tombstone.
// Operations in the wrong state throw std::logic_error.
// Other metrics than L2 train the same k-means (Cosine on normalised rows), then assign
// and probe lists by the metric; PQ mode codes residuals of the rows (Cosine: of the
// normalised rows) and scores them as <q, centroid> + <q, decoded residual>; direct
// codes are scored as the distance to the decoded row.
class IVFIndex : public Index {
public:
    // Throws std::invalid_argument for nlist outside [100, 65535], dim 0, or nprobe
    // outside [1, nlist], checked in that order.
    IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
             Metric metric = Metric::L2);

    // A search setting, so a read-only index takes it too. Throws std::invalid_argument
    // "nprobe must be in [1, nlist]".
    void set_nprobe(std::size_t nprobe);
    void check_nprobe(std::size_t nprobe) const;
    std::size_t nprobe() const { return nprobe_; }
    // nprobe and pq_distance for the running call: its own settings, else the index's.
    std::size_t probes() const { return detail::call_setting(&SearchSettings::nprobe, nprobe_); }
    PQDistance pq_distance() const {
        const auto set = detail::call_setting<std::uint64_t>(&SearchSettings::pq_distance, 0);
        return set != 0 ? static_cast<PQDistance>(set - 1) : pq_distance_;
    }
    std::size_t nlist() const { return nlist_; }
    bool trained() const { return trained_; }
    // The codebook in PQ mode, null in raw mode.
    const PQCodebook* pq() const { return pq_.get(); }

    // Switches to PQ codes, of residuals or (residual false) of the rows themselves;
    // only before train() and add().
    void enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace,
                   bool residual = true);
    // Whether PQ codes are of residuals (true in raw mode, where there are no codes).
    bool residual_codes() const { return !direct_; }
    // What the file body holds: direct codes need a version of their own.
    detail::Content content() const;
    // k-means for the coarse centroids (and the codebook on residuals, or on the rows
    // for direct codes, with seed + 1).
    // Once only, before any add; needs at least nlist rows.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed);

    void add(std::span<const float> vec) override;
    void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    // Scans the nprobe nearest lists; result in (distance, id) order.
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override;
    // The best allowed entries of the nprobe lists query() would scan: fewer than k when
    // those lists hold fewer allowed vectors.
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

    // Reads an IVF body (the header already consumed).
    static std::unique_ptr<IVFIndex> load_body(detail::Reader& in, Metric metric);

    // How queries score PQ codes; ignored in raw mode and for metrics other than L2,
    // which always use per-query tables (ADC). Assigned directly by callers.
    PQDistance pq_distance_ = PQDistance::ADC;
    // Whether ADC scans of 16-centroid codes go through the 4-bit filter; the answers
    // are the same either way (tests compare the two).
    bool fast_scan_ = true;

protected:
    // query() row by row, bit for bit. The coarse step of a tile of rows goes through the
    // bounded product filter of the index's metric; only centroids that may still enter a
    // row's probe heap are scored exactly.
    void batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                    const detail::BatchOut& out) const override;
    void batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                             const BatchAllowed& allowed,
                             const detail::BatchOut& out) const override;

private:
    IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
             Metric metric, bool reserve);
    void require_trained() const;
    using CoarseHeap = detail::CoarseQuantizer::ProbeHeap;
    std::vector<Neighbor> scan_lists(const float* q, std::size_t k, CoarseHeap& coarse,
                                     const detail::SlotMask* allowed = nullptr) const;
    // Buffers of one list scan, kept per thread across the queries of a batch.
    struct ScanScratch {
        std::vector<float> table, r, dists, tables, residuals;
        std::vector<std::uint8_t> qcode;
        std::vector<std::uint16_t> order;
        detail::FastTable fast;
    };
    // This thread's scratch; out of line, so that a scan holds its address instead of
    // looking the thread-local up at every use.
    [[gnu::noinline]] static ScanScratch& thread_scratch();
    // The L2 ADC part of scan_lists: residual tables for up to four lists per codebook
    // pass, then each list's codes through admit(list, j, distance), in visiting order;
    // 16-centroid codes through the 4-bit filter against threshold(), the scan's gate.
    template <typename Threshold, typename Admit>
    void scan_adc_lists(const float* q, CoarseHeap& coarse, ScanScratch& scratch,
                        Threshold& threshold, Admit& admit) const;
    // Whether lists keep their codes in the 4-bit block layout too.
    bool packs_codes() const;
    // query() with only the slots marked in allowed (null: all) admitted.
    std::vector<Neighbor> search(const float* q, std::size_t k,
                                 const detail::SlotMask* allowed) const;
    // Centroids (and codebook) from the training rows; train() undoes it on failure.
    void train_steps(std::span<const float> data, const float* rows, std::size_t n,
                     std::size_t max_iters, std::optional<std::uint32_t> seed);
    // Adds n entries with their clusters (labels) and, in PQ mode, codes (m bytes each),
    // all or nothing.
    void store(const std::uint32_t* labels, const float* data, const std::uint8_t* codes,
               std::size_t n, const std::int64_t* ids);
    // Appends one entry (raw vector or code) to the list of cluster c; allocation-free
    // once store() has reserved the room.
    void append(std::uint16_t c, std::uint32_t slot, const float* vec, const std::uint8_t* code);
    // Takes list c back to its first size entries (no-op when it holds no more).
    void truncate_list(std::size_t c, std::size_t size) noexcept;
    // out = x - centroid, dim floats.
    static void residual(const float* x, const float* centroid, std::size_t dim, float* out);
    // The row whose residual PQ codes: x itself, or x normalised for Cosine.
    const float* coded_row(const float* x, float* scratch) const;
    // Cosine in raw mode: the norm of every list row.
    void compute_norms() const;
    // compute_norms() once for a loaded index, by its first call that reads or adds
    // rows (see detail::BuiltOnce).
    void need_norms() const { norms_built_.ensure([&] { compute_norms(); }); }
    // The coarse step of a batch: rows [first, first + count) of data through the bounded
    // filter, each row's lists chosen and scanned exactly as query() does.
    void batch_tile(const float* data, std::size_t first, std::size_t count, std::size_t k,
                    const detail::BatchOut& out) const;

    std::size_t dim_;
    MetricPolicy policy_;
    std::size_t nlist_;
    std::size_t nprobe_ = 1;
    bool trained_ = false;
    detail::CoarseQuantizer coarse_;  // the centroids, assignment and probing
    // One list per centroid, so a probe is a plain index.
    std::vector<InvertedList> lists_;
    std::unique_ptr<PQCodebook> pq_;
    bool direct_ = false;  // PQ codes of the rows, not of residuals
    detail::IdMap ids_;
    detail::BuiltOnce norms_built_;  // the lists' norms (reset by a load)
};

}  // namespace tavrin
