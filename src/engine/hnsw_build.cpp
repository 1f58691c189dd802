// Linking rows into the graph: level draws, the all-or-nothing add (serial or on the
// workers), the neighbour-diversity rule, links back with re-selection, and the undo
// record that puts the graph back when a stoppable add is stopped.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "hnsw_index.h"
#include "hnsw_scratch.h"
#include "parallel.h"
#include "checks.h"

namespace tavrin {

namespace {

using Pair = std::pair<float, std::uint32_t>;  // (distance, slot)

using detail::make_room;

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Rows per stage of a large add: a stage's rows are copied (or encoded) and their link
// blocks made just before they are linked, so the first rows are linked and counted
// soon after the call starts rather than after a pass over every row.
constexpr std::uint64_t kStageRows = 8192;

// Whether all count values are finite, checked in pieces between which a stopped call
// ends.
bool finite_polled(const float* p, std::size_t count) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < count; at += kPiece) {
        detail::poll_cancel();
        if (!detail::all_finite(p + at, std::min(kPiece, count - at))) return false;
    }
    return true;
}

}  // namespace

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

std::uint32_t HNSWIndex::draw_level(std::uint64_t& state) const {
    // u in (0, 1]; level = floor(-ln(u) / ln(m)), the usual exponential decay per level.
    const double u = static_cast<double>((splitmix64(state) >> 11) + 1) * 0x1.0p-53;
    const double level = -std::log(u) / std::log(static_cast<double>(m_));
    return level >= kMaxLevel ? kMaxLevel : static_cast<std::uint32_t>(level);
}

void HNSWIndex::add(std::span<const float> vec) { add_batch(vec, 1, nullptr); }

void HNSWIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    refuse_if_read_only();
    if (!codec_.trained()) throw std::logic_error("train() has not be run yet");
    const float* src = data.data();
    if (!finite_polled(src, n * dim_)) throw std::invalid_argument("vectors must be finite");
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
    const bool norms = coded() && policy_.keeps_row_norms();
    if (keep_vectors_) make_room(data_, floats);
    coded_.make_room(total);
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
    // The rows a stage takes in are copied, and only the copy is read after: the graph
    // holds, scores and links exactly the rows it has. A call that can be stopped (every
    // call from Python) checks each stage's copy again and takes the add back if the
    // caller's memory changed since the check above (another thread); other callers keep
    // their rows unchanged during the call. Float rows are copied into data_, a graph of
    // codes alone copies into this buffer.
    std::vector<float> buffer(keep_vectors_ ? 0 : std::min<std::uint64_t>(n, kStageRows) * dim_);
    const float* stage_rows = nullptr;
    std::uint64_t stage_first = 0;
    ids_.add(n, ids);

    // Cannot throw from here on, except for a call that can be stopped: all room is
    // reserved.
    const std::uint64_t rng_state_before = rng_state_;
    rng_state_ = rng;
    // Rows [first, first + count) of the batch join the arrays: their rows or codes,
    // zeroed link blocks and their levels. Rows are linked only after their stage.
    const auto stage = [&](std::uint64_t first, std::uint64_t count) {
        if (keep_vectors_) {
            data_.insert(data_.end(), src + first * dim_, src + (first + count) * dim_);
            stage_rows = data_.data() + (old + first) * dim_;
        } else {
            std::copy_n(src + first * dim_, count * dim_, buffer.data());
            stage_rows = buffer.data();
        }
        stage_first = first;
        if (undo && !finite_polled(stage_rows, count * dim_)) {
            throw std::invalid_argument("vectors must be finite");
        }
        if (coded()) {
            coded_.resize(old + first + count);
            for (std::uint64_t i = first; i < first + count; ++i) {
                coded_.set(old + i, stage_rows + (i - first) * dim_, decoded);
            }
        }
        level0_.resize((old + first + count) * block0(), 0);
        for (std::uint64_t i = first; i < first + count; ++i) {
            levels_.push_back(new_levels[i]);
            upper_at_.push_back(upper_.size());
            upper_.resize(upper_.size() + new_levels[i] * block_up(), 0);
        }
    };

    std::mutex top_mutex;
    bool has_entry = old != 0;
    const std::uint32_t old_entry = entry_, old_top = top_level_;
    const std::uint64_t old_upper = upper_.size();
    const auto roll_back = [&] {
        undo->restore(*this);
        entry_ = old_entry;
        top_level_ = old_top;
        rng_state_ = rng_state_before;
        if (keep_vectors_) data_.resize(old * dim_);
        if (coded()) coded_.resize(old);
        level0_.resize(old * block0());
        levels_.resize(old);
        upper_at_.resize(old);
        upper_.resize(old_upper);
        ids_.truncate(old);
    };
    const auto insert_row = [&](std::uint64_t i) {
        std::unique_ptr<Scratch> block = scratch.take();
        // Codes link by the float row given (its checked copy), not by its code.
        const auto s = static_cast<std::uint32_t>(old + i);
        insert(s, coded() ? stage_rows + (i - stage_first) * dim_ : row(s), locks, top_mutex,
               *block, has_entry, undo.get());
        scratch.give(std::move(block));
        detail::advance_progress(1);
        if (parallel) linked[i] = 1;
    };
    try {
        for (std::uint64_t first = 0; first < n; first += kStageRows) {
            const std::uint64_t count = std::min(kStageRows, n - first);
            detail::poll_cancel();
            stage(first, count);
            // Without locks the rows must go in on this thread, whatever the thread count
            // reads now: another caller may have changed it since.
            if (!parallel) {
                for (std::uint64_t i = first; i < first + count; ++i) {
                    detail::poll_cancel();
                    insert_row(i);
                }
                continue;
            }
            try {
                detail::parallel_for(count, [&](std::uint64_t i) { insert_row(first + i); });
            } catch (...) {
                // Without a control only starting a thread can fail here, and the stage's
                // rows are already in: those the workers did not link are linked on this
                // thread. With one, the failure is a stop, the undo record or a stage's
                // rows changed under the call; all take the add back.
                if (undo) throw;
                for (std::uint64_t i = first; i < first + count; ++i) {
                    if (!linked[i]) insert_row(i);
                }
            }
        }
    } catch (...) {
        if (undo) roll_back();
        throw;
    }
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
        // With codes, each kept neighbour's decoded row is the query. Kept neighbours
        // go four at a time, checked in order as one at a time would be; under L2 a group
        // none of which can come closer than d is passed over halfway.
        bool keep_it = true;
        float between[4];
        for (std::size_t r = 0; r < out.size() && keep_it; r += 4) {
            const std::size_t group = std::min<std::size_t>(4, out.size() - r);
            if (coded()) {
                // c's code against four kept neighbours' queries (a short group repeats
                // the last).
                const CodedQuery* qs[4];
                for (std::size_t t = 0; t < 4; ++t) {
                    qs[t] = &sc.kept_queries[r + std::min(t, group - 1)];
                }
                if (!codec_.distance_queries4(code(c), code_norm(c), qs, between,
                                              bounded_ ? &d : nullptr)) {
                    continue;
                }
            } else if (!score_some_below(out.data() + r, group, row(c), sc.query, d, between)) {
                // Four kept rows against c's: every metric is symmetric bit for bit.
                continue;
            }
            for (std::size_t t = 0; t < group; ++t) {
                if (between[t] < d) {
                    keep_it = false;
                    break;
                }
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
    Pair at{score(entry, q, sc.query), entry};
    at = descend<true>(q, top, level, at, sc, &locks);
    sc.entries.assign(1, at);
    for (std::uint32_t l = std::min(level, top) + 1; l-- > 0;) {
        beam<true>(q, l, ef_construction_, sc, &locks);
        // As many links as the level's block holds: on level 0 up to 2m rather than m,
        // so the diversity rule alone decides how many; the walk then meets true
        // neighbours sooner (standard set, at equal ef_search: recall +0.01 at ef 24
        // and 32, +0.006 at ef 64, for 1.14x the build time).
        select_neighbors(sc.results.sorted(), s, l == 0 ? 2 * m_ : m_, sc, sc.chosen);
        sc.entries.swap(sc.results.storage());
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
    // Full: keep the best-spread cap of the old links plus the new one. The walk's
    // scoring against from's row (its decoded row with codes) ranks them.
    const float* base = row(from);
    if (coded()) {
        codec_.decode(code(from), sc.decoded.data());
        codec_.prepare(sc.decoded.data(), sc.base);
        base = sc.decoded.data();
    }
    sc.copy.assign(1, to);
    sc.copy.insert(sc.copy.end(), blk + 1, blk + 1 + count);
    sc.pairs.clear();
    float dist[4];
    for (std::size_t j = 0; j < sc.copy.size(); j += 4) {
        const std::size_t group = std::min<std::size_t>(4, sc.copy.size() - j);
        score_some(sc.copy.data() + j, group, base, sc.base, dist);
        for (std::size_t t = 0; t < group; ++t) sc.pairs.emplace_back(dist[t], sc.copy[j + t]);
    }
    std::sort(sc.pairs.begin(), sc.pairs.end());
    select_neighbors(sc.pairs, from, cap, sc, sc.kept);
    blk[0] = static_cast<std::uint32_t>(sc.kept.size());
    std::copy(sc.kept.begin(), sc.kept.end(), blk + 1);
    std::fill(blk + 1 + sc.kept.size(), blk + 1 + cap, 0u);
    locks.unlock(from);
}

}  // namespace tavrin
