// The graph kind: its parameters, storage (float rows or codes, links per level) and
// the entry points of linking and the walk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "allow_list.h"
#include "big_array.h"
#include "codec.h"
#include "coded_rows.h"
#include "id_map.h"
#include "index.h"
#include "metric_policy.h"

namespace tavrin {
// Approximate index over a layered navigable small-world graph. Every vector lives in
// one row-major array; level-0 links in fixed blocks of 2m slots per node, upper-level
// links in blocks of m slots for the nodes that reach those levels. Deleted nodes stay
// in the graph as routing points and are never returned.
// With a compact codec (F16, SQ8) every row also has a code in one contiguous array, and
// linking and the graph walk score codes. With keep_vectors the float rows stay too and
// the walk's final candidates are re-ranked exactly, so returned distances are exact;
// without, only codes are kept and distances are the codec's (VectorCodec::distance).
class HNSWIndex : public Index {
  public:
    // Distance between two rows of dim() floats (smaller is closer), and the same for four
    // rows at once, bit for bit: the policy's raw kernels, chosen once.
    using DistanceFn = MetricPolicy::PairFn;
    using Distance4Fn = MetricPolicy::Rows4Fn;

    // Highest level a node can be drawn at (the level draw is capped here).
    static constexpr std::uint32_t kMaxLevel = 31;
    // Largest m the graph takes (the constructor refuses more).
    static constexpr std::size_t kMaxM = 65535;

    // m >= 2 links per node and level (2m at level 0), ef_construction >= 1 candidates
    // while linking, ef_search >= 1 while querying. Levels come from seed (a random
    // one when absent). Reserves room for capacity vectors. Throws std::invalid_argument
    // naming the bad parameter, std::length_error when the room cannot be reserved.
    // codec F32 always keeps the float rows (keep_vectors is ignored).
    HNSWIndex(std::size_t dim, std::size_t m, std::size_t ef_construction, std::size_t ef_search,
              bool custom_ids, std::optional<std::uint64_t> seed, std::size_t capacity,
              Metric metric = Metric::L2, Codec codec = Codec::F32, bool keep_vectors = true);
    ~HNSWIndex() override;

    // Learns the codec's parameters from n rows (SQ8; the other codecs learn nothing).
    // Throws std::invalid_argument "training vectors must be finite" and std::logic_error
    // "train() has already been called" for a trained SQ8 graph; nothing changes then.
    void train(std::span<const float> data, std::size_t n);
    Codec codec() const { return codec_.codec(); }
    bool keep_vectors() const { return keep_vectors_; }
    // False only for an SQ8 graph before train().
    bool trained() const { return codec_.trained(); }

    void add(std::span<const float> vec) override;
    // An untrained SQ8 graph refuses with std::logic_error "train() has not be run yet".
    // Links the n rows into the graph on the worker threads. Refuses non-finite values
    // ("vectors must be finite") and bad ids before anything changes. With one thread
    // the graph depends only on the inputs and the seed. The rows are read into the
    // graph's own copy once; a stoppable call whose rows change under it (another
    // thread) checks that copy and refuses the same way, taking the add back.
    void add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    // Beam search of width max(ef_search, k) over the graph; the k nearest live nodes
    // found, in (distance, slot) order. A query that is not finite finds nothing.
    std::vector<Neighbor> query(std::span<const float> vec, std::size_t k) const override;
    // Allowed ids only: few of them are scored exactly, more restrict the graph walk
    // (refused nodes still route), which may then find fewer than k.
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

    std::size_t m() const { return m_; }
    std::size_t ef_construction() const { return ef_construction_; }
    std::size_t ef_search() const { return ef_search_; }
    // ef_search for the running call: its own setting, else the index's.
    std::size_t search_ef() const {
        return detail::call_setting(&SearchSettings::ef_search, ef_search_);
    }
    // A search setting, so a read-only index takes it too. Throws std::invalid_argument
    // "ef_search must be >= 1".
    void set_ef_search(std::size_t ef);
    static void check_ef_search(std::size_t ef);

    // Reads an HNSW body (the header, metric included, already consumed); checks every
    // invariant the graph walk relies on and throws "corrupt file: ..." otherwise.
    static std::unique_ptr<HNSWIndex> load_body(detail::Reader& in, Metric metric);

    struct Scratch;  // per-search working memory, pooled

  protected:
    void batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                             const BatchAllowed& allowed,
                             const detail::BatchOut& out) const override;

  private:
    class ScratchLease;
    class BuildScratch;
    class NodeLocks;
    class UndoLog;

    std::size_t block0() const { return 1 + 2 * m_; }  // count + 2m links
    std::size_t block_up() const { return 1 + m_; }    // count + m links
    const float* row(std::uint32_t s) const { return data_.data() + std::size_t{s} * dim_; }
    bool coded() const { return coded_.coded(); }
    const std::uint8_t* code(std::uint32_t s) const { return coded_.code(s); }
    float code_norm(std::uint32_t s) const { return coded_.norm(s); }
    // The walk's distance of slot s to a query: the exact kernel on float rows against q,
    // or the codec's on codes against cq (q prepared).
    float score(std::uint32_t s, const float* q, const CodedQuery& cq) const;
    void score4(const std::uint32_t s[4], const float* q, const CodedQuery& cq,
                float out[4]) const;
    // score() for the first `count` (1..4) of s into out, grouped four at a time where the
    // four-row kernel costs no more than one row.
    void score_some(const std::uint32_t* s, std::size_t count, const float* q,
                    const CodedQuery& cq, float out[4]) const;
    // score_some(), except that it may return false (out unwritten) when none of the
    // group can come below bound: under L2, whose partial sums only grow, on rows or
    // codes. A group it drops would have been dropped by `< bound` anyway.
    bool score_some_below(const std::uint32_t* s, std::size_t count, const float* q,
                          const CodedQuery& cq, float bound, float out[4]) const;
    // Makes sc.query ready for q (codes only).
    void prepare(const float* q, Scratch& sc) const;
    // The link block of node s at level (count first); level must be <= levels_[s].
    std::uint32_t* links(std::uint32_t s, std::uint32_t level) {
        return level == 0 ? level0_.data() + std::size_t{s} * block0()
                          : upper_.data() + upper_at_[s] + (level - 1) * block_up();
    }
    const std::uint32_t* links(std::uint32_t s, std::uint32_t level) const {
        return const_cast<HNSWIndex*>(this)->links(s, level);
    }
    using Pair = std::pair<float, std::uint32_t>;  // (distance, slot)

    std::uint32_t draw_level(std::uint64_t& state) const;
    template <bool kBuild>
    void beam(const float* q, std::uint32_t level, std::size_t ef, Scratch& sc, NodeLocks* locks,
              const detail::SlotMask* allowed = nullptr) const;
    // The query walk; with allowed, only the slots it marks are returned.
    std::vector<Neighbor> search(const float* q, std::size_t k,
                                 const detail::SlotMask* allowed) const;
    // Exact over the allowed slots when they have no mask, else the walk restricted to it.
    std::vector<Neighbor> search_filtered(const float* q, std::size_t k,
                                          const detail::AllowedSlots& allowed) const;
    // A mask (the walk) only when the allowed slots are too many to score them all.
    detail::AllowList::MaskRule walk_rule(std::size_t k) const;
    template <bool kBuild>
    Pair descend(const float* q, std::uint32_t top, std::uint32_t stop, Pair at, Scratch& sc,
                 NodeLocks* locks) const;
    // Links node s, whose float row is q, on every level it has; has_entry and the entry
    // point are guarded by top_mutex.
    void insert(std::uint32_t s, const float* q, NodeLocks& locks, std::mutex& top_mutex,
                Scratch& sc, bool& has_entry, UndoLog* undo);
    // Keeps at most `keep` of the candidates (ascending by distance to the base node,
    // which is skipped) by the neighbour-diversity rule; writes the survivors into out.
    void select_neighbors(const std::vector<Pair>& candidates, std::uint32_t self, std::size_t keep,
                          Scratch& sc, std::vector<std::uint32_t>& out) const;
    // Adds `to` to the links of `from` at level, re-selecting them when full; the old
    // links go into undo first (when given).
    void link_back(std::uint32_t from, std::uint32_t to, std::uint32_t level, NodeLocks& locks,
                   Scratch& sc, UndoLog* undo);

    std::size_t dim_;
    std::size_t m_;
    std::size_t ef_construction_;
    std::size_t ef_search_;
    MetricPolicy policy_;
    DistanceFn distance_;
    Distance4Fn distance4_;
    // distance4_ loads the query once for four rows, so a short group padded with repeats
    // costs about one row; otherwise it scores row by row.
    bool distance4_shared_;
    // L2: groups of four can stop halfway once all reach a bound.
    bool bounded_;
    std::uint64_t rng_state_;
    detail::CodedRows coded_;  // codes, their range and Cosine's decoded norms (F16, SQ8)
    const VectorCodec& codec_ = coded_.codec();  // the store's, for the walk and linking
    bool keep_vectors_;

    detail::HugeVector<float> data_;  // empty for codes without keep_vectors
    std::vector<std::uint8_t> levels_;
    detail::HugeVector<std::uint32_t> level0_;
    std::vector<std::uint64_t> upper_at_;  // start of each node's upper blocks in upper_
    std::vector<std::uint32_t> upper_;
    std::uint32_t entry_ = 0;
    std::uint32_t top_level_ = 0;
    detail::IdMap ids_;

    mutable std::mutex pool_mutex_;
    mutable std::vector<std::unique_ptr<Scratch>> pool_;
};

}  // namespace tavrin
