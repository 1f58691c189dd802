#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "allow_list.h"
#include "call_control.h"
#include "codec.h"
#include "distance.h"
#include "top_k.h"

namespace tavrin {

// One query hit: external id and distance under the index's metric.
struct Neighbor {
    std::int64_t id;
    float distance;
};

namespace detail {
class BatchOut;
class FileMapping;
class Writer;
}

// Abstract searchable index. Vectors are spans of dim() floats (batches: n rows,
// row-major); lengths are the caller's duty. The engine never locks mutex_: callers
// hold it shared for const operations and exclusively for everything that modifies.
class Index {
public:
    Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    virtual ~Index();

    // Stores one vector under the next sequential id.
    virtual void add(std::span<const float> vec) = 0;
    // Stores n rows; ids points to n ids with custom ids, else null. The default adds
    // row by row and refuses ids.
    virtual void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids);
    // The k nearest live vectors, ascending by distance; shorter when fewer exist. A NaN
    // distance is not comparable and never returned; so are the distances of a query too
    // large for float32, which check_query_range refuses.
    virtual std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const = 0;
    // query() for each of n rows, spread over worker threads; rethrows the first failure.
    std::vector<std::vector<Neighbor>> query_batch(std::span<const float> data, std::size_t n,
                                                   std::size_t k) const;
    // query() among the live vectors whose ids are in allowed (unknown and deleted ids are
    // ignored). Exact kinds give the true k nearest allowed vectors; approximate kinds the
    // best allowed ones they come across, possibly fewer than k. The default asks query()
    // for ever more neighbours until k allowed ones are found or none are left.
    virtual std::vector<Neighbor> query_filtered(std::span<const float> vec, std::size_t k,
                                                 const Allowed& allowed) const;
    // query_filtered() for each of n rows, with allowed[i] for row i, or allowed[0] for
    // every row when it holds one list; equal to query_filtered() row by row.
    std::vector<std::vector<Neighbor>> query_batch_filtered(
        std::span<const float> data, std::size_t n, std::size_t k,
        const BatchAllowed& allowed) const;
    // The same rows written into the caller's n x k arrays (row i from ids[i * k] and
    // dists[i * k]), each padded after its hits with id -1 and distance +inf; no nested
    // rows are built. Every cell is written, whatever the arrays held.
    void query_batch_into(std::span<const float> data, std::size_t n, std::size_t k,
                          std::int64_t* ids, float* dists) const;
    void query_batch_filtered_into(std::span<const float> data, std::size_t n, std::size_t k,
                                   const BatchAllowed& allowed,
                                   std::int64_t* ids, float* dists) const;
    // Deletes the live vectors with these ids, skipping unknown ones; returns the count.
    virtual std::uint64_t remove(std::span<const std::int64_t> ids) = 0;
    // Writes a complete index file image, header included: write_index() with the
    // default options (serialize.h).
    void save(std::ostream& out) const;
    // Writes this index's image, header included, through out (format_io.h); the kind's
    // format unit defines it.
    virtual void write(detail::Writer& out) const = 0;
    virtual std::uint64_t slots() const = 0;  // slots ever assigned, deleted ones included
    virtual bool custom_ids() const = 0;
    virtual std::uint64_t size() const = 0;  // live vectors
    virtual std::uint64_t dim() const = 0;
    // The external ids of the live vectors in slot order; kinds without an id map
    // throw std::logic_error.
    virtual std::vector<std::int64_t> live_ids() const;
    // The distance query() answers with; kinds that measure only L2 keep this default.
    virtual Metric metric() const { return Metric::L2; }

    // After this the index refuses every change; mapping, when given, is the file
    // mapping some of its arrays live in, kept as long as the index (a wrapper passes
    // both on to its base).
    virtual void make_read_only(std::shared_ptr<const detail::FileMapping> mapping,
                                std::uint64_t in_place = 0);
    bool read_only() const { return read_only_; }
    // For an index with arrays in a file mapping: throws std::runtime_error "<path>
    // changed on disk since it was mapped ..." once the file was written in place or
    // truncated, before a call reads a page that may no longer be there. One fstat.
    void check_mapping() const;
    // Bytes of this index (a wrapper's base included) used in place from its file mapping.
    std::uint64_t mapped_bytes() const { return mapped_bytes_; }
    // Throws std::logic_error "index is read-only: loaded with mmap=True" on a read-only
    // index; every call that changes an index starts with it.
    void refuse_if_read_only() const;

    mutable std::shared_mutex mutex_;
    // True while a RefineIndex uses this index as its base.
    std::atomic<bool> wrapped_{false};

protected:

    // The batch entry points' work: row i's answer goes to out.put(i, ...) or
    // out.drain(i, ...). The defaults call query() / query_filtered() row by row.
    virtual void batch_rows(std::span<const float> data, std::size_t n, std::size_t k,
                            const detail::BatchOut& out) const;
    virtual void batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                     const BatchAllowed& allowed,
                                     const detail::BatchOut& out) const;

private:
    // A base's members outlive the derived kind's, so arrays in the mapping go first.
    std::shared_ptr<const detail::FileMapping> mapping_;
    bool read_only_ = false;
    std::uint64_t mapped_bytes_ = 0;
};

// Refuses (std::invalid_argument "query is too large: ...", naming the row of a batch
// of more than one) a finite query whose squared norm exceeds kQueryNormLimit: against
// rows no larger, no metric's distance can then overflow float32, so a query is never
// left without answers by distances that became inf or NaN. Queries with NaN or
// infinite values pass: they find nothing. The module checks every query with it; the
// engine's own queries take any value.
constexpr double kQueryNormLimit = 3.4028234663852886e38 / 8;  // FLT_MAX / 8
void check_query_range(std::span<const float> data, std::size_t n, std::size_t dim);

namespace detail {

// Where a batch puts its rows: nested vectors, or n x k arrays padded with -1 / +inf.
// Rows are written from any thread, each by one; a row never written comes out empty
// (padded). finish() pads those once the batch is done. Each row of an array batch
// counts as one unit of progress of the call that made it.
class BatchOut {
public:
    explicit BatchOut(std::vector<std::vector<Neighbor>>& rows) : rows_(&rows) {}
    BatchOut(std::size_t n, std::size_t k, std::int64_t* ids, float* dists)
        : k_(k), ids_(ids), dists_(dists), written_(n, 0), control_(current_control()) {}

    // Row i's hits, ascending, at most k of them.
    void put(std::size_t i, std::vector<Neighbor>&& hits) const {
        if (rows_ != nullptr) {
            (*rows_)[i] = std::move(hits);
            return;
        }
        std::int64_t* ids = ids_ + i * k_;
        float* dists = dists_ + i * k_;
        for (std::size_t j = 0; j < hits.size(); ++j) {
            ids[j] = hits[j].id;
            dists[j] = hits[j].distance;
        }
        pad(i, hits.size());
    }

    // Row i from a heap of at most k (distance, key) pairs, emptied in ascending order;
    // id_of maps a key to the id returned.
    template <typename Key, Ties ties, typename IdOf>
    void drain(std::size_t i, BoundedMaxHeap<Key, ties>& heap, IdOf&& id_of) const {
        const std::size_t count = heap.size();
        if (rows_ != nullptr) {
            std::vector<Neighbor> row(count);
            for (std::size_t j = count; j > 0; --j) {
                const auto [d, key] = heap.pop();
                row[j - 1] = Neighbor{id_of(key), d};
            }
            (*rows_)[i] = std::move(row);
            return;
        }
        std::int64_t* ids = ids_ + i * k_;
        float* dists = dists_ + i * k_;
        for (std::size_t j = count; j > 0; --j) {
            const auto [d, key] = heap.pop();
            ids[j - 1] = id_of(key);
            dists[j - 1] = d;
        }
        pad(i, count);
    }

    // Pads every row no one wrote (nothing to do for nested rows, which start empty).
    void finish() const {
        for (std::size_t i = 0; i < written_.size(); ++i) {
            if (written_[i] == 0) pad(i, 0);
        }
    }

private:
    void pad(std::size_t i, std::size_t from) const {
        std::fill(ids_ + i * k_ + from, ids_ + (i + 1) * k_, std::int64_t{-1});
        std::fill(dists_ + i * k_ + from, dists_ + (i + 1) * k_,
                  std::numeric_limits<float>::infinity());
        written_[i] = 1;
        if (control_ != nullptr) control_->advance(1);
    }

    std::vector<std::vector<Neighbor>>* rows_ = nullptr;
    std::size_t k_ = 0;
    std::int64_t* ids_ = nullptr;
    float* dists_ = nullptr;
    mutable std::vector<std::uint8_t> written_;  // one byte per row: rows are set concurrently
    CallControl* control_ = nullptr;
};

}  // namespace detail

enum class IndexType : int { Flat = 0, IVF = 1, HNSW = 2 };

// Factory inputs; ranges are checked by the index constructors, not here.
struct IndexOptions {
    std::uint64_t capacity = 1024;   // FlatIndex, HNSWIndex: vectors to reserve room for
    std::uint64_t nlist = 100;       // IVFIndex: coarse clusters
    std::uint64_t nprobe = 10;       // IVFIndex: clusters scanned per query
    std::uint64_t pq_subspaces = 0;  // IVFIndex: PQ subspaces, 0 = raw vectors
    std::uint64_t pq_centroids = 256;
    bool pq_residual = true;         // IVFIndex PQ: codes of residuals, else of the rows
    std::uint64_t m = 16;            // HNSWIndex: links per node and level
    std::uint64_t ef_construction = 200;
    std::uint64_t ef_search = 64;
    std::optional<std::uint64_t> seed;  // HNSWIndex levels; random when absent
    Codec codec = Codec::F32;           // FlatIndex, HNSWIndex: how rows are stored
    bool keep_vectors = true;           // HNSWIndex codes: keep float rows to re-rank
    bool custom_ids = false;
    Metric metric = Metric::L2;
};

// Builds a FlatIndex, IVFIndex (with PQ when pq_subspaces != 0) or HNSWIndex. Throws
// std::invalid_argument "unknown IndexType" and the constructors' errors.
std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& opts);

}  // namespace tavrin
