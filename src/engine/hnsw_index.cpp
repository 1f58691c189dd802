#include "hnsw_index.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include "distance.h"
#include "parallel.h"
#include "serialize.h"

namespace tavrin {
namespace {

using Pair = std::pair<float, std::uint32_t>;  // (distance, slot)

constexpr std::size_t kMaxM = 65535;
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Grows capacity geometrically, so one-row adds stay amortised O(1) per row.
template <typename T, typename A>
void make_room(std::vector<T, A>& v, std::uint64_t need) {
    if (need > v.max_size()) throw std::length_error("vector::reserve");
    if (need > v.capacity()) v.reserve(std::max<std::uint64_t>(need, 2 * v.capacity()));
}

// How much of a neighbour's row to request ahead; the hardware streams the rest.
constexpr std::size_t kPrefetchRowBytes = 256;

template <typename T>
inline void prefetch_bytes(const T* p, std::size_t bytes) {
    const char* c = reinterpret_cast<const char*>(p);
    for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(c + b, _MM_HINT_T0);
}

// The four-row form for metrics without a shared-load kernel: one row at a time, the
// same bits.
template <float (*Distance)(const float*, const float*, std::size_t)>
void one_by_one(const float* const rows[4], const float* q, std::size_t n, float out[4]) {
    for (std::size_t r = 0; r < 4; ++r) out[r] = Distance(rows[r], q, n);
}

// The metric's exact kernels on raw rows; cosine computes both norms each time, which
// equals the norm-caching form of the other indexes bit for bit.
HNSWIndex::DistanceFn distance_for(Metric metric) {
    switch (metric) {
        case Metric::InnerProduct:
            return &inner_product_distance_avx2;
        case Metric::Cosine:
            return &cosine_distance_avx2;
        case Metric::L2:
            break;
    }
    return &l2_distance_avx2;
}

HNSWIndex::Distance4Fn distance4_for(Metric metric) {
    switch (metric) {
        case Metric::InnerProduct:
            return &one_by_one<inner_product_distance_avx2>;
        case Metric::Cosine:
            return &one_by_one<cosine_distance_avx2>;
        case Metric::L2:
            break;
    }
    return &l2_distance_avx2_rows4;
}

}  // namespace

// Working memory of one search: visit tags that are reset by bumping an epoch instead
// of clearing them, and the heaps and lists, kept between searches to avoid allocating.
struct HNSWIndex::Scratch {
    std::vector<std::uint16_t> tags;
    std::uint16_t epoch = 0;
    std::vector<Pair> candidates;  // min-heap (std::greater)
    std::vector<Pair> results;     // max-heap, at most ef
    std::vector<Pair> entries;
    std::vector<Pair> pairs;
    std::vector<std::uint32_t> copy;
    std::vector<std::uint32_t> fresh;   // unvisited neighbours of the node being expanded
    std::vector<std::uint32_t> chosen;  // the new node's links
    std::vector<std::uint32_t> kept;    // a neighbour's links after re-selection
    // Codes only: the query of the walk, the node whose links are re-selected, and the
    // links kept so far by select_neighbors (each one's decoded row as a query).
    CodedQuery query;
    CodedQuery base;
    std::vector<CodedQuery> kept_queries;
    std::vector<float> decoded;

    void start(std::size_t n) {
        if (tags.size() < n) tags.resize(n, 0);
        if (++epoch == 0) {
            std::fill(tags.begin(), tags.end(), std::uint16_t{0});
            epoch = 1;
        }
    }
    // True the first time s is seen in this search.
    bool visit(std::uint32_t s) {
        if (tags[s] == epoch) return false;
        tags[s] = epoch;
        return true;
    }
    // Room for linking one node into a graph of n nodes with m links per level and
    // candidate lists of ef, so that insert() allocates nothing: a beam visits each node
    // once, so at most n candidates and min(ef + 1, n) results.
    void reserve_for_insert(std::size_t n, std::size_t m, std::size_t ef) {
        make_room(tags, n);
        if (tags.size() < n) tags.resize(n, 0);
        make_room(candidates, n);
        const std::size_t best = std::min<std::uint64_t>(ef, n) + 1;
        make_room(results, best);
        make_room(entries, best);  // swapped with results between levels
        make_room(pairs, 2 * m + 1);
        make_room(copy, 2 * m);
        if (fresh.size() < 2 * m) fresh.resize(2 * m);
        make_room(chosen, m);
        make_room(kept, 2 * m);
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

  private:
    std::unique_ptr<std::atomic<bool>[]> flags_;
};

// The link blocks of nodes that were in the graph before an add, each saved before the
// add first changes it, so that an add stopped halfway can put the graph back. Blocks of
// the add's own nodes need no saving: taking those nodes back drops them.
class HNSWIndex::UndoLog {
  public:
    explicit UndoLog(std::uint64_t old_slots) : old_(old_slots) {}

    // Called with from's lock held, before its block at level changes.
    void save(std::uint32_t from, std::uint32_t level, const std::uint32_t* blk,
              std::size_t width) {
        if (from >= old_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t key = std::uint64_t{from} << 5 | level;
        if (!seen_.insert(key).second) return;
        try {
            saved_.push_back({from, level, blocks_.size()});
            blocks_.insert(blocks_.end(), blk, blk + width);
        } catch (...) {
            seen_.erase(key);
            if (!saved_.empty() && saved_.back().offset == blocks_.size()) saved_.pop_back();
            throw;
        }
    }

    // Writes every saved block back; nothing else may touch the graph meanwhile.
    void restore(HNSWIndex& index) const noexcept {
        for (const Saved& s : saved_) {
            const std::size_t width = s.level == 0 ? index.block0() : index.block_up();
            std::copy_n(blocks_.data() + s.offset, width, index.links(s.node, s.level));
        }
    }

  private:
    struct Saved {
        std::uint32_t node;
        std::uint32_t level;
        std::size_t offset;
    };
    std::uint64_t old_;
    std::mutex mutex_;
    std::unordered_set<std::uint64_t> seen_;
    std::vector<Saved> saved_;
    std::vector<std::uint32_t> blocks_;
};

HNSWIndex::HNSWIndex(std::size_t dim, std::size_t m, std::size_t ef_construction,
                     std::size_t ef_search, bool custom_ids, std::optional<std::uint64_t> seed,
                     std::size_t capacity, Metric metric, Codec codec, bool keep_vectors)
    : dim_(dim),
      m_(m),
      ef_construction_(ef_construction),
      ef_search_(ef_search),
      distance_(distance_for(metric)),
      distance4_(distance4_for(metric)),
      metric_(metric),
      rng_state_(seed ? *seed
                      : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
      codec_(codec, dim, metric),
      keep_vectors_(codec == Codec::F32 || keep_vectors),
      ids_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    if (m < 2) throw std::invalid_argument("m must be >= 2");
    if (m > kMaxM) throw std::invalid_argument("m must be <= 65535");
    if (ef_construction == 0) throw std::invalid_argument("ef_construction must be >= 1");
    set_ef_search(ef_search);
    // No graph can ever hold more rows than slots exist, so a larger capacity is refused
    // outright rather than reported as whatever the allocator makes of it.
    if (capacity > detail::IdMap::kMaxSlots) {
        throw std::length_error("capacity must be <= 4294967295");
    }
    std::uint64_t floats, links, code_bytes;
    if (!detail::checked_mul(capacity, dim, &floats) ||
        !detail::checked_mul(capacity, block0(), &links) ||
        !detail::checked_mul(capacity, codec_.code_bytes(), &code_bytes) ||
        floats > data_.max_size() || links > level0_.max_size() ||
        code_bytes > codes_.max_size()) {
        throw std::length_error("capacity * dim is too large");
    }
    if (keep_vectors_) make_room(data_, floats);
    make_room(codes_, code_bytes);
    if (coded() && metric == Metric::Cosine) make_room(code_norms_, capacity);
    make_room(level0_, links);
    make_room(levels_, capacity);
    make_room(upper_at_, capacity);
}

HNSWIndex::~HNSWIndex() = default;

void HNSWIndex::set_ef_search(std::size_t ef) {
    refuse_if_read_only();
    if (ef == 0) throw std::invalid_argument("ef_search must be >= 1");
    ef_search_ = ef;
}

std::uint32_t HNSWIndex::draw_level(std::uint64_t& state) const {
    // u in (0, 1]; level = floor(-ln(u) / ln(m)), the usual exponential decay per level.
    const double u = static_cast<double>((splitmix64(state) >> 11) + 1) * 0x1.0p-53;
    const double level = -std::log(u) / std::log(static_cast<double>(m_));
    return level >= kMaxLevel ? kMaxLevel : static_cast<std::uint32_t>(level);
}

void HNSWIndex::train(std::span<const float> data, std::size_t n) {
    refuse_if_read_only();
    if (codec_.codec() == Codec::SQ8 && codec_.trained()) {
        throw std::logic_error("train() has already been called");
    }
    VectorCodec trained = codec_;
    trained.train(data, n);
    codec_ = std::move(trained);
}

void HNSWIndex::add(std::span<const float> vec) { add_batch(vec, 1, nullptr); }

void HNSWIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    refuse_if_read_only();
    if (!codec_.trained()) throw std::logic_error("train() has not be run yet");
    const float* src = data.data();
    for (std::size_t i = 0, total = n * dim_; i < total; ++i) {
        if (!std::isfinite(src[i])) throw std::invalid_argument("vectors must be finite");
    }
    ids_.check(n, ids);
    if (n == 0) return;

    // Everything the batch needs is drawn and reserved before anything changes.
    const std::uint64_t old = ids_.slots();
    const std::uint64_t total = old + n;
    std::uint64_t rng = rng_state_;
    std::vector<std::uint8_t> new_levels(n);
    std::uint64_t upper_blocks = 0;
    for (std::size_t i = 0; i < n; ++i) {
        new_levels[i] = static_cast<std::uint8_t>(draw_level(rng));
        upper_blocks += new_levels[i];
    }
    std::uint64_t floats, links, upper, code_bytes;
    if (!detail::checked_mul(total, dim_, &floats) ||
        !detail::checked_mul(total, block0(), &links) ||
        !detail::checked_mul(upper_blocks, block_up(), &upper) ||
        !detail::checked_mul(total, codec_.code_bytes(), &code_bytes)) {
        throw std::length_error("vector::reserve");
    }
    const bool norms = coded() && metric_ == Metric::Cosine;
    if (keep_vectors_) make_room(data_, floats);
    make_room(codes_, code_bytes);
    if (norms) make_room(code_norms_, total);
    std::vector<float> decoded(norms ? dim_ : 0);
    make_room(level0_, links);
    make_room(levels_, total);
    make_room(upper_at_, total);
    make_room(upper_, upper_.size() + upper);
    const std::uint64_t workers = std::min<std::uint64_t>(num_threads(), n);
    const bool parallel = workers > 1;
    NodeLocks locks(parallel ? total : 0, parallel);
    BuildScratch scratch(*this);
    scratch.reserve(workers, total);
    std::vector<std::uint8_t> linked(parallel ? n : 0, 0);
    // A call that can be stopped keeps what linking changes in the old graph, and a stop
    // (or running out of memory for that record) puts the graph back as it was.
    std::unique_ptr<UndoLog> undo;
    if (detail::current_control() != nullptr) undo = std::make_unique<UndoLog>(old);
    ids_.add(n, ids);

    // Cannot throw from here on, except for a call that can be stopped: all room is
    // reserved.
    const std::uint64_t rng_state_before = rng_state_;
    rng_state_ = rng;
    if (keep_vectors_) data_.insert(data_.end(), src, src + n * dim_);
    if (coded()) {
        const std::size_t bytes = codec_.code_bytes();
        codes_.resize(code_bytes);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t* c = codes_.data() + (old + i) * bytes;
            codec_.encode(src + i * dim_, c);
            if (norms) code_norms_.push_back(codec_.code_norm(c, decoded));
        }
    }
    level0_.resize(links, 0);
    for (std::size_t i = 0; i < n; ++i) {
        levels_.push_back(new_levels[i]);
        upper_at_.push_back(upper_.size());
        upper_.resize(upper_.size() + new_levels[i] * block_up(), 0);
    }

    std::mutex top_mutex;
    bool has_entry = old != 0;
    const std::uint32_t old_entry = entry_, old_top = top_level_;
    const std::uint64_t old_upper = upper_.size() - upper;
    const auto roll_back = [&] {
        undo->restore(*this);
        entry_ = old_entry;
        top_level_ = old_top;
        rng_state_ = rng_state_before;
        if (keep_vectors_) data_.resize(old * dim_);
        if (coded()) codes_.resize(old * codec_.code_bytes());
        if (norms) code_norms_.resize(old);
        level0_.resize(old * block0());
        levels_.resize(old);
        upper_at_.resize(old);
        upper_.resize(old_upper);
        ids_.truncate(old);
    };
    const auto insert_row = [&](std::uint64_t i) {
        std::unique_ptr<Scratch> block = scratch.take();
        // Codes link by the float row given, not by its code.
        const auto s = static_cast<std::uint32_t>(old + i);
        insert(s, coded() ? src + i * dim_ : row(s), locks, top_mutex, *block, has_entry,
               undo.get());
        scratch.give(std::move(block));
        detail::advance_progress(1);
        if (parallel) linked[i] = 1;
    };
    try {
        // Without locks the rows must go in on this thread, whatever the thread count
        // reads now: another caller may have changed it since.
        if (!parallel) {
            for (std::uint64_t i = 0; i < n; ++i) {
                detail::poll_cancel();
                insert_row(i);
            }
            return;
        }
        try {
            detail::parallel_for(n, insert_row);
        } catch (...) {
            // Without a control only starting a thread can fail here, and the rows are
            // already in: the rows the workers did not link are linked on this thread.
            // With one, the failure is a stop or the undo record; both take the add back.
            if (undo) throw;
            for (std::uint64_t i = 0; i < n; ++i) {
                if (!linked[i]) insert_row(i);
            }
        }
    } catch (...) {
        if (undo) roll_back();
        throw;
    }
}

void HNSWIndex::prepare(const float* q, Scratch& sc) const {
    if (coded()) codec_.prepare(q, sc.query);
}

float HNSWIndex::score(std::uint32_t s, const float* q, const Scratch& sc) const {
    if (!coded()) return distance_(row(s), q, dim_);
    return codec_.distance(code(s), code_norm(s), sc.query);
}

void HNSWIndex::score4(const std::uint32_t s[4], const float* q, const Scratch& sc,
                       float out[4]) const {
    if (!coded()) {
        const float* rows[4] = {row(s[0]), row(s[1]), row(s[2]), row(s[3])};
        distance4_(rows, q, dim_, out);
        return;
    }
    const std::uint8_t* codes[4] = {code(s[0]), code(s[1]), code(s[2]), code(s[3])};
    const float norms[4] = {code_norm(s[0]), code_norm(s[1]), code_norm(s[2]), code_norm(s[3])};
    codec_.distance4(codes, norms, sc.query, out);
}

// Beam search of width ef on one level, from the entry pairs in sc.entries. Leaves the
// best nodes found in sc.results (a max-heap); with Build, lists are read under their
// node's lock and every node counts, otherwise deleted nodes only route.
template <bool kBuild>
void HNSWIndex::beam(const float* q, std::uint32_t level, std::size_t ef, Scratch& sc,
                     NodeLocks* locks, const std::uint8_t* allowed) const {
    sc.start(slots());
    auto& cand = sc.candidates;
    auto& res = sc.results;
    cand.clear();
    res.clear();
    const auto admit = [&](float d, std::uint32_t s) {
        if (!kBuild && (ids_.is_deleted(s) || (allowed != nullptr && allowed[s] == 0))) return;
        res.emplace_back(d, s);
        std::push_heap(res.begin(), res.end());
        if (res.size() > ef) {
            std::pop_heap(res.begin(), res.end());
            res.pop_back();
        }
    };
    const auto bound = [&] { return res.size() >= ef ? res.front().first : kInf; };
    for (const auto& [d, s] : sc.entries) {
        if (!sc.visit(s)) continue;
        cand.emplace_back(d, s);
        std::push_heap(cand.begin(), cand.end(), std::greater<>());
        if (d < kInf) admit(d, s);
    }
    // Codes are short: all of one is requested.
    const std::size_t row_bytes =
        coded() ? codec_.code_bytes()
                : std::min<std::size_t>(dim_ * sizeof(float), kPrefetchRowBytes);
    const std::size_t link_bytes = (level == 0 ? block0() : block_up()) * sizeof(std::uint32_t);
    if (sc.fresh.size() < 2 * m_) sc.fresh.resize(2 * m_);
    float limit = bound();
    while (!cand.empty()) {
        const auto [d, c] = cand.front();
        if (d > limit) break;
        std::pop_heap(cand.begin(), cand.end(), std::greater<>());
        cand.pop_back();

        const std::uint32_t* list;
        std::uint32_t count;
        if constexpr (kBuild) {
            locks->lock(c);
            const std::uint32_t* blk = links(c, level);
            sc.copy.assign(blk + 1, blk + 1 + blk[0]);
            locks->unlock(c);
            list = sc.copy.data();
            count = static_cast<std::uint32_t>(sc.copy.size());
        } else {
            const std::uint32_t* blk = links(c, level);
            count = blk[0];
            list = blk + 1;
        }
        // Unvisited neighbours first, with their rows requested ahead, then scored four
        // at a time; the order of pushes is that of the list either way.
        std::uint32_t* fresh = sc.fresh.data();
        std::size_t nf = 0;
        for (std::uint32_t j = 0; j < count; ++j) {
            const std::uint32_t nb = list[j];
            if (!sc.visit(nb)) continue;
            fresh[nf++] = nb;
            if (coded()) {
                prefetch_bytes(code(nb), row_bytes);
            } else {
                prefetch_bytes(row(nb), row_bytes);
            }
        }
        float dist[4];
        for (std::size_t j = 0; j < nf; j += 4) {
            const std::size_t group = std::min<std::size_t>(4, nf - j);
            if (group == 4) {
                score4(fresh + j, q, sc, dist);
            } else {
                for (std::size_t t = 0; t < group; ++t) dist[t] = score(fresh[j + t], q, sc);
            }
            for (std::size_t t = 0; t < group; ++t) {
                const float dn = dist[t];
                if (!(dn < limit)) continue;
                const std::uint32_t nb = fresh[j + t];
                cand.emplace_back(dn, nb);
                std::push_heap(cand.begin(), cand.end(), std::greater<>());
                // Likely expanded soon: start fetching its links now.
                prefetch_bytes(links(nb, level), link_bytes);
                admit(dn, nb);
                limit = bound();
            }
        }
    }
}

// Walks down from the entry point on levels top..stop+1, always to the closest
// neighbour while one is strictly closer; returns the final (distance, node).
template <bool kBuild>
Pair HNSWIndex::descend(const float* q, std::uint32_t top, std::uint32_t stop, Pair at, Scratch& sc,
                        NodeLocks* locks) const {
    for (std::uint32_t level = top; level > stop; --level) {
        for (bool moved = true; moved;) {
            moved = false;
            const std::uint32_t* list;
            std::uint32_t count;
            if constexpr (kBuild) {
                locks->lock(at.second);
                const std::uint32_t* blk = links(at.second, level);
                sc.copy.assign(blk + 1, blk + 1 + blk[0]);
                locks->unlock(at.second);
                list = sc.copy.data();
                count = static_cast<std::uint32_t>(sc.copy.size());
            } else {
                const std::uint32_t* blk = links(at.second, level);
                count = blk[0];
                list = blk + 1;
            }
            for (std::uint32_t j = 0; j < count; ++j) {
                const float d = score(list[j], q, sc);
                if (d < at.first) {
                    at = {d, list[j]};
                    moved = true;
                }
            }
        }
    }
    return at;
}

void HNSWIndex::select_neighbors(const std::vector<Pair>& candidates, std::uint32_t self,
                                 std::size_t keep, Scratch& sc,
                                 std::vector<std::uint32_t>& out) const {
    out.clear();
    for (const auto& [d, c] : candidates) {
        if (out.size() >= keep) break;
        if (c == self) continue;
        // A candidate closer to a neighbour already kept than to the base node is
        // reached through that neighbour; skipping it spreads the links over directions.
        // With codes, each kept neighbour's decoded row is the query.
        bool keep_it = true;
        for (std::size_t r = 0; r < out.size(); ++r) {
            const float between = coded()
                                      ? codec_.distance(code(c), code_norm(c), sc.kept_queries[r])
                                      : distance_(row(c), row(out[r]), dim_);
            if (between < d) {
                keep_it = false;
                break;
            }
        }
        if (!keep_it) continue;
        if (coded()) {
            codec_.decode(code(c), sc.decoded.data());
            codec_.prepare(sc.decoded.data(), sc.kept_queries[out.size()]);
        }
        out.push_back(c);
    }
}

void HNSWIndex::insert(std::uint32_t s, const float* q, NodeLocks& locks, std::mutex& top_mutex,
                       Scratch& sc, bool& has_entry, UndoLog* undo) {
    const std::uint32_t level = levels_[s];
    std::unique_lock<std::mutex> top_lock(top_mutex);
    if (!has_entry) {
        entry_ = s;
        top_level_ = level;
        has_entry = true;
        return;
    }
    const std::uint32_t entry = entry_;
    const std::uint32_t top = top_level_;
    // A node that raises the top level keeps the guard until it is linked, so no other
    // insert starts from an entry point whose upper levels are still empty.
    if (level <= top) top_lock.unlock();

    prepare(q, sc);
    Pair at{score(entry, q, sc), entry};
    at = descend<true>(q, top, level, at, sc, &locks);
    sc.entries.assign(1, at);
    for (std::uint32_t l = std::min(level, top) + 1; l-- > 0;) {
        beam<true>(q, l, ef_construction_, sc, &locks);
        std::sort_heap(sc.results.begin(), sc.results.end());
        select_neighbors(sc.results, s, m_, sc, sc.chosen);
        sc.entries.swap(sc.results);
        locks.lock(s);
        std::uint32_t* blk = links(s, l);
        blk[0] = static_cast<std::uint32_t>(sc.chosen.size());
        std::copy(sc.chosen.begin(), sc.chosen.end(), blk + 1);
        locks.unlock(s);
        for (const std::uint32_t e : sc.chosen) link_back(e, s, l, locks, sc, undo);
    }
    if (level > top) {
        entry_ = s;
        top_level_ = level;
    }
}

void HNSWIndex::link_back(std::uint32_t from, std::uint32_t to, std::uint32_t level,
                          NodeLocks& locks, Scratch& sc, UndoLog* undo) {
    const std::size_t cap = level == 0 ? 2 * m_ : m_;
    locks.lock(from);
    std::uint32_t* blk = links(from, level);
    const std::uint32_t count = blk[0];
    if (std::find(blk + 1, blk + 1 + count, to) != blk + 1 + count) {
        locks.unlock(from);
        return;
    }
    if (undo != nullptr) {
        try {
            undo->save(from, level, blk, 1 + cap);
        } catch (...) {
            locks.unlock(from);
            throw;
        }
    }
    if (count < cap) {
        blk[1 + count] = to;
        blk[0] = count + 1;
        locks.unlock(from);
        return;
    }
    // Full: keep the best-spread cap of the old links plus the new one.
    const auto to_base = [&](std::uint32_t x) {
        if (!coded()) return distance_(row(x), row(from), dim_);
        return codec_.distance(code(x), code_norm(x), sc.base);
    };
    if (coded()) {
        codec_.decode(code(from), sc.decoded.data());
        codec_.prepare(sc.decoded.data(), sc.base);
    }
    sc.pairs.clear();
    sc.pairs.emplace_back(to_base(to), to);
    for (std::uint32_t j = 0; j < count; ++j) {
        sc.pairs.emplace_back(to_base(blk[1 + j]), blk[1 + j]);
    }
    std::sort(sc.pairs.begin(), sc.pairs.end());
    select_neighbors(sc.pairs, from, cap, sc, sc.kept);
    blk[0] = static_cast<std::uint32_t>(sc.kept.size());
    std::copy(sc.kept.begin(), sc.kept.end(), blk + 1);
    std::fill(blk + 1 + sc.kept.size(), blk + 1 + cap, 0u);
    locks.unlock(from);
}

std::vector<Neighbor> HNSWIndex::query(std::span<const float> vec, std::size_t k) const {
    return search(vec.data(), k, nullptr);
}

std::vector<Neighbor> HNSWIndex::search(const float* q, std::size_t k,
                                        const std::uint8_t* allowed) const {
    if (k == 0 || ids_.live() == 0) return {};
    for (std::size_t i = 0; i < dim_; ++i) {
        if (!std::isfinite(q[i])) return {};
    }
    ScratchLease lease(*this);
    Scratch& sc = *lease;
    prepare(q, sc);
    Pair at{score(entry_, q, sc), entry_};
    at = descend<false>(q, top_level_, 0, at, sc, nullptr);
    sc.entries.assign(1, at);
    beam<false>(q, 0, std::max(ef_search_, k), sc, nullptr, allowed);
    if (coded() && keep_vectors_) {
        // The walk's candidates, ranked again by the exact kernel on the float rows.
        for (Pair& p : sc.results) p.first = distance_(row(p.second), q, dim_);
        std::erase_if(sc.results, [](const Pair& p) { return !(p.first < kInf); });
        std::sort(sc.results.begin(), sc.results.end());
    } else {
        std::sort_heap(sc.results.begin(), sc.results.end());
    }
    const std::size_t found = std::min(k, sc.results.size());
    std::vector<Neighbor> out(found);
    for (std::size_t i = 0; i < found; ++i) {
        out[i] = Neighbor{ids_.external_id(sc.results[i].second), sc.results[i].first};
    }
    return out;
}

// A filter over few rows is answered exactly by scoring just those rows: about what the
// graph walk would score anyway, and a walk through mostly refused nodes finds little.
std::vector<Neighbor> HNSWIndex::search_filtered(const float* q, std::size_t k,
                                                 const std::vector<std::uint32_t>& slots,
                                                 const std::vector<std::uint8_t>& mask) const {
    if (k == 0 || slots.empty()) return {};
    if (!mask.empty()) return search(q, k, mask.data());
    for (std::size_t i = 0; i < dim_; ++i) {
        if (!std::isfinite(q[i])) return {};
    }
    // Exact on float rows where they are kept, else the codec's distance.
    const bool on_codes = !keep_vectors_;
    CodedQuery cq;
    if (on_codes) codec_.prepare(q, cq);
    std::vector<Pair> scored;
    scored.reserve(slots.size());
    for (const std::uint32_t s : slots) {
        const float d = on_codes ? codec_.distance(code(s), code_norm(s), cq)
                                 : distance_(row(s), q, dim_);
        if (d < kInf) scored.emplace_back(d, s);
    }
    const std::size_t found = std::min(k, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + found, scored.end());
    std::vector<Neighbor> out(found);
    for (std::size_t i = 0; i < found; ++i) {
        out[i] = Neighbor{ids_.external_id(scored[i].second), scored[i].first};
    }
    return out;
}

std::vector<std::uint8_t> HNSWIndex::filter_mask(const std::vector<std::uint32_t>& slots,
                                                 std::size_t k) const {
    // Saturating: a huge k or ef_search means every short list is answered exactly.
    std::uint64_t exact_limit;
    if (!detail::checked_mul(std::max(ef_search_, k), 2 * m_, &exact_limit)) {
        exact_limit = std::numeric_limits<std::uint64_t>::max();
    }
    std::vector<std::uint8_t> mask;
    if (slots.size() <= exact_limit) return mask;
    mask.assign(ids_.slots(), 0);
    for (const std::uint32_t s : slots) mask[s] = 1;
    return mask;
}

std::vector<Neighbor> HNSWIndex::query_filtered(std::span<const float> vec, std::size_t k,
                                                std::span<const std::int64_t> allowed) const {
    const std::vector<std::uint32_t> slots = ids_.live_slots(allowed);
    return search_filtered(vec.data(), k, slots, filter_mask(slots, k));
}

void HNSWIndex::batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                    std::span<const std::span<const std::int64_t>> allowed,
                                    const detail::BatchOut& out) const {
    // One shared list becomes slots and a mask once for the whole batch.
    std::vector<std::uint32_t> shared;
    std::vector<std::uint8_t> shared_mask;
    if (allowed.size() == 1) {
        shared = ids_.live_slots(allowed[0]);
        shared_mask = filter_mask(shared, k);
    }
    detail::parallel_for(n, [&](std::uint64_t i) {
        const float* q = data.data() + i * dim_;
        if (allowed.size() == 1) {
            out.put(i, search_filtered(q, k, shared, shared_mask));
        } else {
            const std::vector<std::uint32_t> slots = ids_.live_slots(allowed[i]);
            out.put(i, search_filtered(q, k, slots, filter_mask(slots, k)));
        }
    });
}

std::uint64_t HNSWIndex::remove(std::span<const std::int64_t> ids) {
    refuse_if_read_only();
    return ids_.remove(ids);
}

void HNSWIndex::save(std::ostream& out) const {
    // A float graph keeps the layout it has always had; codes need the codec version.
    detail::write_header(out, detail::IndexKind::HNSW, metric_,
                         coded() ? detail::kCodecFormatVersion : 0);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, m_);
    detail::write_pod<std::uint64_t>(out, ef_construction_);
    detail::write_pod<std::uint64_t>(out, ef_search_);
    detail::write_pod<std::uint64_t>(out, rng_state_);
    detail::write_pod<std::uint64_t>(out, ids_.slots());
    detail::write_pod<std::uint64_t>(out, entry_);
    if (coded()) {
        detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(codec_.codec()));
        detail::write_pod<std::uint8_t>(out, keep_vectors_ ? 1 : 0);
        detail::write_vec(out, codec_.offset());
        detail::write_vec(out, codec_.scale());
        detail::write_vec(out, data_);
        detail::write_vec(out, codes_);
    } else {
        detail::write_vec(out, data_);
    }
    detail::write_vec(out, levels_);
    detail::write_vec(out, level0_);
    detail::write_vec(out, upper_);
    ids_.save(out);
}

std::unique_ptr<HNSWIndex> HNSWIndex::load_body(std::istream& in, std::uint32_t version,
                                                Metric metric) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto m = detail::read_pod<std::uint64_t>(in);
    const auto ef_construction = detail::read_pod<std::uint64_t>(in);
    const auto ef_search = detail::read_pod<std::uint64_t>(in);
    const auto rng_state = detail::read_pod<std::uint64_t>(in);
    const auto n = detail::read_pod<std::uint64_t>(in);
    const auto entry = detail::read_pod<std::uint64_t>(in);
    const auto corrupt = [](const char* what) {
        return std::runtime_error(std::string("corrupt file: ") + what);
    };
    std::uint64_t floats, links;
    if (dim == 0 || m < 2 || m > kMaxM || ef_construction == 0 || ef_search == 0 ||
        n > detail::IdMap::kMaxSlots || !detail::checked_mul(dim, n, &floats) ||
        !detail::checked_mul(n, 1 + 2 * m, &links)) {
        throw corrupt("invalid HNSWIndex shape");
    }
    Codec codec = Codec::F32;
    bool keep_vectors = true;
    if (version >= detail::kCodecFormatVersion) {
        const auto code = detail::read_pod<std::uint8_t>(in);
        const auto keep = detail::read_pod<std::uint8_t>(in);
        // Float graphs are written in the older version only.
        if (code == static_cast<std::uint8_t>(Codec::F32) ||
            code > static_cast<std::uint8_t>(Codec::SQ8)) {
            throw corrupt("unknown HNSWIndex codec");
        }
        if (keep > 1) throw corrupt("invalid HNSWIndex keep_vectors flag");
        codec = static_cast<Codec>(code);
        keep_vectors = keep == 1;
    }
    auto index = std::unique_ptr<HNSWIndex>(new HNSWIndex(
        dim, m, ef_construction, ef_search, false, rng_state, 0, metric, codec, keep_vectors));
    if (index->coded()) {
        const std::uint64_t range = codec == Codec::SQ8 ? dim : 0;
        std::vector<float> offset = detail::read_vec<float>(in, range);
        std::vector<float> scale = detail::read_vec<float>(in, range);
        // An SQ8 graph without a range is untrained, and so empty.
        if (offset.empty() && scale.empty()) {
            if (codec == Codec::SQ8 && n != 0) throw corrupt("HNSWIndex codes without a range");
        } else if (!index->codec_.set_range(std::move(offset), std::move(scale))) {
            throw corrupt("invalid HNSWIndex code range");
        }
    }
    index->data_ = detail::read_vec<float, detail::HugePageAllocator<float>>(
        in, index->keep_vectors_ ? floats : 0);
    if (index->data_.size() != (index->keep_vectors_ ? floats : 0)) {
        throw corrupt("HNSWIndex data length mismatch");
    }
    for (const float x : index->data_) {
        if (!std::isfinite(x)) throw corrupt("HNSWIndex vectors must be finite");
    }
    if (index->coded()) {
        std::uint64_t code_bytes;
        if (!detail::checked_mul(n, index->codec_.code_bytes(), &code_bytes)) {
            throw corrupt("invalid HNSWIndex shape");
        }
        index->codes_ =
            detail::read_vec<std::uint8_t, detail::HugePageAllocator<std::uint8_t>>(in, code_bytes);
        if (index->codes_.size() != code_bytes) throw corrupt("HNSWIndex code length mismatch");
        if (codec == Codec::F16) {
            // Every half must be finite: exponent bits not all ones.
            for (std::size_t i = 0; i + 1 < code_bytes; i += 2) {
                if ((index->codes_[i + 1] & 0x7C) == 0x7C) {
                    throw corrupt("HNSWIndex vectors must be finite");
                }
            }
        }
        if (metric == Metric::Cosine) {
            std::vector<float> decoded(dim);
            index->code_norms_.resize(n);
            for (std::uint64_t s = 0; s < n; ++s) {
                index->code_norms_[s] =
                    index->codec_.code_norm(index->code(static_cast<std::uint32_t>(s)), decoded);
            }
        }
    }
    index->levels_ = detail::read_vec<std::uint8_t>(in, n);
    if (index->levels_.size() != n) throw corrupt("HNSWIndex level count mismatch");
    std::uint64_t upper_blocks = 0;
    std::uint32_t top = 0;
    index->upper_at_.resize(n);
    for (std::uint64_t s = 0; s < n; ++s) {
        const std::uint32_t level = index->levels_[s];
        if (level > kMaxLevel) throw corrupt("HNSWIndex node level out of range");
        index->upper_at_[s] = upper_blocks * index->block_up();
        upper_blocks += level;
        top = std::max(top, level);
    }
    index->level0_ =
        detail::read_vec<std::uint32_t, detail::HugePageAllocator<std::uint32_t>>(in, links);
    if (index->level0_.size() != links) throw corrupt("HNSWIndex link block length mismatch");
    std::uint64_t upper;
    if (!detail::checked_mul(upper_blocks, index->block_up(), &upper)) {
        throw corrupt("invalid HNSWIndex shape");
    }
    index->upper_ = detail::read_vec<std::uint32_t>(in, upper);
    if (index->upper_.size() != upper) throw corrupt("HNSWIndex link block length mismatch");
    if (n == 0 ? entry != 0 : entry >= n || index->levels_[entry] != top) {
        throw corrupt("invalid HNSWIndex entry point");
    }
    index->entry_ = static_cast<std::uint32_t>(entry);
    index->top_level_ = top;
    for (std::uint64_t s = 0; s < n; ++s) {
        const auto node = static_cast<std::uint32_t>(s);
        for (std::uint32_t level = 0; level <= index->levels_[s]; ++level) {
            const std::uint32_t* blk = index->links(node, level);
            if (blk[0] > (level == 0 ? 2 * m : m)) throw corrupt("HNSWIndex link count too large");
            for (std::uint32_t j = 0; j < blk[0]; ++j) {
                const std::uint32_t to = blk[1 + j];
                if (to >= n) throw corrupt("HNSWIndex link to a missing node");
                if (to == node) throw corrupt("HNSWIndex node links to itself");
                if (index->levels_[to] < level) {
                    throw corrupt("HNSWIndex link to a node below its level");
                }
            }
        }
    }
    index->ids_ = detail::IdMap::load_for_version(in, version, n);
    return index;
}

}  // namespace tavrin
