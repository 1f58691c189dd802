// The graph's working memory and exclusion: the per-search scratch and the pool it is
// leased from, the scratch set reserved for one add, and the node locks of a parallel
// build. Shared by linking and querying; private to the graph's own sources.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hnsw_index.h"
#include "big_array.h"

namespace tavrin {

// Working memory of one search: visit marks, and the heaps and lists, kept between
// searches to avoid allocating.
struct HNSWIndex::Scratch {
    // One bit per node, so the marks of a large graph stay in the nearest cache; the
    // words a search set are listed and only those are cleared before the next one.
    std::vector<std::uint64_t> seen;
    std::vector<std::uint32_t> touched;
    std::vector<Pair> candidates;  // min-heap (std::greater)
    // The best ef found; the walk comes upon slots out of order, hence pair order.
    detail::BoundedMaxHeap<std::uint32_t, detail::Ties::SmallerId> results;
    detail::BoundedMaxHeap<std::uint32_t, detail::Ties::SmallerId> exact;  // re-ranked best k
    std::vector<Pair> entries;
    std::vector<Pair> pairs;
    std::vector<std::uint32_t> copy;
    std::vector<std::uint32_t> fresh;   // unvisited neighbours of the node being expanded
    std::vector<float> near;            // linking's walk: the m closest distances so far
    std::vector<std::uint32_t> chosen;  // the new node's links
    std::vector<std::uint32_t> kept;    // a neighbour's links after re-selection
    // Codes only: the query of the walk, the node whose links are re-selected, and the
    // links kept so far by select_neighbors (each one's decoded row as a query).
    CodedQuery query;
    CodedQuery base;
    std::vector<CodedQuery> kept_queries;
    std::vector<float> decoded;

    void start(std::size_t n) {
        for (const std::uint32_t w : touched) seen[w] = 0;
        touched.clear();
        if (seen.size() < words(n)) seen.resize(words(n), 0);
    }
    // True the first time s is seen in this search.
    bool visit(std::uint32_t s) {
        std::uint64_t& word = seen[s >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (s & 63);
        if ((word & bit) != 0) return false;
        if (word == 0) touched.push_back(s >> 6);  // once per word: a build reserves them all
        word |= bit;
        return true;
    }
    bool visited(std::uint32_t s) const { return (seen[s >> 6] >> (s & 63) & 1) != 0; }
    static std::size_t words(std::size_t n) { return n / 64 + 1; }
    // Room for linking one node into a graph of n nodes with m links per level and
    // candidate lists of ef, so that insert() allocates nothing: a beam visits each node
    // once, so at most n candidates and min(ef + 1, n) results.
    void reserve_for_insert(std::size_t n, std::size_t m, std::size_t ef) {
        detail::make_room(seen, words(n));
        if (seen.size() < words(n)) seen.resize(words(n), 0);
        detail::make_room(touched, words(n));
        detail::make_room(candidates, n);
        const std::size_t best = std::min<std::uint64_t>(ef, n) + 1;
        detail::make_room(results.storage(), best);
        detail::make_room(entries, best);  // swapped with results between levels
        detail::make_room(pairs, 2 * m + 1);
        detail::make_room(copy, 2 * m + 1);  // a full list and the new link
        if (fresh.size() < 2 * m) fresh.resize(2 * m);
        detail::make_room(near, m);
        detail::make_room(chosen, 2 * m);
        detail::make_room(kept, 2 * m);
    }
    // The code queries' room for a graph of dim-float rows, so linking allocates nothing.
    void reserve_codes(std::size_t dim, std::size_t m) {
        query.v.resize(dim);
        base.v.resize(dim);
        decoded.resize(dim);
        if (kept_queries.size() < 2 * m) kept_queries.resize(2 * m);
        for (CodedQuery& k : kept_queries) k.v.resize(dim);
    }
};

// Takes a scratch block from the index's pool for one search and gives it back after.
class HNSWIndex::ScratchLease {
  public:
    explicit ScratchLease(const HNSWIndex& index) : index_(index) {
        {
            std::lock_guard<std::mutex> lock(index_.pool_mutex_);
            if (!index_.pool_.empty()) {
                scratch_ = std::move(index_.pool_.back());
                index_.pool_.pop_back();
            }
        }
        if (!scratch_) scratch_ = std::make_unique<Scratch>();
    }
    ~ScratchLease() {
        std::lock_guard<std::mutex> lock(index_.pool_mutex_);
        try {
            index_.pool_.push_back(std::move(scratch_));
        } catch (...) {
            // The pool could not grow: this block is simply dropped.
        }
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() { return *scratch_; }

  private:
    const HNSWIndex& index_;
    std::unique_ptr<Scratch> scratch_;
};

// Scratch blocks for the inserts of one add, every one reserved for the grown graph
// before anything changes, so that linking cannot fail halfway. Blocks come from the
// index's pool and go back to it. Inserts running at once share them; one that finds
// none free waits for one, so a worker count that grew meanwhile costs no allocation.
class HNSWIndex::BuildScratch {
  public:
    explicit BuildScratch(const HNSWIndex& index) : index_(index) {}
    ~BuildScratch() {
        std::lock_guard<std::mutex> lock(index_.pool_mutex_);
        for (auto& block : blocks_) {
            try {
                index_.pool_.push_back(std::move(block));
            } catch (...) {
                // The pool could not grow: this block is simply dropped.
            }
        }
    }
    BuildScratch(const BuildScratch&) = delete;
    BuildScratch& operator=(const BuildScratch&) = delete;

    // count blocks, each with room to link into a graph of n nodes.
    void reserve(std::size_t count, std::size_t n) {
        blocks_.reserve(count);
        while (blocks_.size() < count) {
            std::unique_ptr<Scratch> block;
            {
                std::lock_guard<std::mutex> lock(index_.pool_mutex_);
                if (!index_.pool_.empty()) {
                    block = std::move(index_.pool_.back());
                    index_.pool_.pop_back();
                }
            }
            if (!block) block = std::make_unique<Scratch>();
            blocks_.push_back(std::move(block));  // room reserved above
            blocks_.back()->reserve_for_insert(n, index_.m_, index_.ef_construction_);
            if (index_.coded()) blocks_.back()->reserve_codes(index_.dim_, index_.m_);
        }
    }

    std::unique_ptr<Scratch> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [&] { return !blocks_.empty(); });
        std::unique_ptr<Scratch> block = std::move(blocks_.back());
        blocks_.pop_back();
        return block;
    }
    // Back into room that take() left.
    void give(std::unique_ptr<Scratch> block) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks_.push_back(std::move(block));
        }
        free_.notify_one();
    }

  private:
    const HNSWIndex& index_;
    std::vector<std::unique_ptr<Scratch>> blocks_;
    std::mutex mutex_;
    std::condition_variable free_;
};

// One spin lock per node for a parallel build; with a single worker thread there is no
// one to exclude and the locks are left out entirely.
class HNSWIndex::NodeLocks {
  public:
    NodeLocks(std::size_t n, bool enabled)
        : flags_(enabled ? std::make_unique<std::atomic<bool>[]>(n) : nullptr) {}

    void lock(std::uint32_t s) {
        if (!flags_) return;
        for (int spins = 0; flags_[s].exchange(true, std::memory_order_acquire);) {
            while (flags_[s].load(std::memory_order_relaxed)) {
                if (++spins < 64) {
                    _mm_pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock(std::uint32_t s) {
        if (flags_) flags_[s].store(false, std::memory_order_release);
    }
    // False for a single worker, whose lists nothing else changes.
    bool enabled() const { return flags_ != nullptr; }

  private:
    std::unique_ptr<std::atomic<bool>[]> flags_;
};

}  // namespace tavrin
