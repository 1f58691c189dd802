// The graph walk and querying: scoring rows or codes against a query, the beam search
// and greedy descent (also used while linking), top-k answers, and filtered search
// (few allowed rows scored exactly, more restricting the walk).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "hnsw_index.h"
#include "hnsw_scratch.h"
#include "parallel.h"
#include "checks.h"

namespace tavrin {

namespace {

using Pair = std::pair<float, std::uint32_t>;  // (distance, slot)

constexpr float kInf = std::numeric_limits<float>::infinity();
// With float rows kept, this many times k of the walk's best candidates by code are
// ranked again exactly: the code's error moves a true neighbour only a few places, and
// each exact score loads a whole float row.
constexpr std::size_t kRerankPerK = 4;

// How much of a neighbour's row to request ahead; the hardware streams the rest.
constexpr std::size_t kPrefetchRowBytes = 256;

// Linking's walk ends after this many times m expansions without a closer node among the
// m closest. 2 (measured at m 16, ef_construction 200): 0.4x the rows scored of the full
// walk and about half the build time, recall at equal ef_search within 0.004 of it.
constexpr std::size_t kLinkPatience = 2;

template <typename T>
inline void prefetch_bytes(const T* p, std::size_t bytes) {
    const char* c = reinterpret_cast<const char*>(p);
    for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(c + b, _MM_HINT_T0);
}

}  // namespace

void HNSWIndex::prepare(const float* q, Scratch& sc) const {
    if (coded()) codec_.prepare(q, sc.query);
}

float HNSWIndex::score(std::uint32_t s, const float* q, const CodedQuery& cq) const {
    if (!coded()) return distance_(row(s), q, dim_);
    return codec_.distance(code(s), code_norm(s), cq);
}

void HNSWIndex::score4(const std::uint32_t s[4], const float* q, const CodedQuery& cq,
                       float out[4]) const {
    if (!coded()) {
        const float* rows[4] = {row(s[0]), row(s[1]), row(s[2]), row(s[3])};
        distance4_(rows, q, dim_, out);
        return;
    }
    const std::uint8_t* codes[4] = {code(s[0]), code(s[1]), code(s[2]), code(s[3])};
    const float norms[4] = {code_norm(s[0]), code_norm(s[1]), code_norm(s[2]), code_norm(s[3])};
    codec_.distance4(codes, norms, cq, out);
}

void HNSWIndex::score_some(const std::uint32_t* s, std::size_t count, const float* q,
                           const CodedQuery& cq, float out[4]) const {
    if (count < 4 && !coded() && !distance4_shared_) {
        for (std::size_t t = 0; t < count; ++t) out[t] = score(s[t], q, cq);
        return;
    }
    // A code kernel is bound by its one chain of sums and a float one shares the query's
    // loads over four rows: up to three more rows (repeats of the last, already cached)
    // cost less than scoring one row alone.
    std::uint32_t four[4];
    for (std::size_t t = 0; t < 4; ++t) four[t] = s[std::min(t, count - 1)];
    score4(four, q, cq, out);
}

bool HNSWIndex::score_some_below(const std::uint32_t* s, std::size_t count, const float* q,
                                 const CodedQuery& cq, float bound, float out[4]) const {
    if (!bounded_) {
        score_some(s, count, q, cq, out);
        return true;
    }
    std::uint32_t four[4];
    for (std::size_t t = 0; t < 4; ++t) four[t] = s[std::min(t, count - 1)];
    if (coded()) {
        const std::uint8_t* codes[4] = {code(four[0]), code(four[1]), code(four[2]),
                                        code(four[3])};
        const float norms[4] = {};  // L2 reads none
        return codec_.distance4(codes, norms, cq, out, &bound);
    }
    const float* rows[4] = {row(four[0]), row(four[1]), row(four[2]), row(four[3])};
    return policy_.distance_rows4(rows, q, dim_, [](std::size_t) { return 0.0f; }, 0.0f, out,
                                  bound);
}

// Beam search of width ef on one level, from the entry pairs in sc.entries. Leaves the
// best nodes found in sc.results (a max-heap); with Build, lists are read under their
// node's lock and every node counts, otherwise deleted nodes only route.
// With Build the walk also ends once kLinkPatience * m expansions in a row brought no
// node into the m closest found: linking keeps its links from the closest candidates,
// and the rest of a full-width walk (most of its rows) seldom changes those.
template <bool kBuild>
void HNSWIndex::beam(const float* q, std::uint32_t level, std::size_t ef, Scratch& sc,
                     NodeLocks* locks, const detail::SlotMask* allowed) const {
    sc.start(slots());
    auto& cand = sc.candidates;
    auto& res = sc.results;
    cand.clear();
    res.reset(ef, 0);  // linking reserved its room beforehand
    const auto admit = [&](float d, std::uint32_t s) {
        if (!kBuild && (ids_.is_deleted(s) || (allowed != nullptr && !allowed->test(s)))) return;
        res.push(d, s);
    };
    const auto bound = [&] { return res.full() ? res.top().first : kInf; };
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
    // Linking only: the m closest distances found (a max-heap) and the expansions since
    // one of them last changed.
    auto& near = sc.near;
    near.clear();
    std::size_t idle = 0;
    const std::size_t patience = kLinkPatience * m_;
    while (!cand.empty()) {
        const auto [d, c] = cand.front();
        if (d > limit) break;
        if constexpr (kBuild) {
            if (idle >= patience) break;
            ++idle;
        }
        std::pop_heap(cand.begin(), cand.end(), std::greater<>());
        cand.pop_back();

        const std::uint32_t* list;
        std::uint32_t count;
        if (kBuild && locks->enabled()) {
            // Another insert may rewrite the list meanwhile: walk a copy.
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
        // Codes are scored faster than they arrive: request those of the next node's
        // unvisited neighbours too, so they are on their way while these are scored.
        // A build reads lists under locks, so only a query looks ahead.
        if constexpr (!kBuild) {
            if (coded() && !cand.empty() && cand.front().first <= limit) {
                const std::uint32_t* nblk = links(cand.front().second, level);
                for (std::uint32_t j = 0; j < nblk[0]; ++j) {
                    const std::uint32_t nb = nblk[1 + j];
                    if (!sc.visited(nb)) prefetch_bytes(code(nb), row_bytes);
                }
            }
        }
        float dist[4];
        for (std::size_t j = 0; j < nf; j += 4) {
            const std::size_t group = std::min<std::size_t>(4, nf - j);
            if (!score_some_below(fresh + j, group, q, sc.query, limit, dist)) continue;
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
                if constexpr (kBuild) {
                    if (near.size() < m_) {
                        near.push_back(dn);
                        std::push_heap(near.begin(), near.end());
                        idle = 0;
                    } else if (dn < near.front()) {
                        std::pop_heap(near.begin(), near.end());
                        near.back() = dn;
                        std::push_heap(near.begin(), near.end());
                        idle = 0;
                    }
                }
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
            if (kBuild && locks->enabled()) {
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
            // Scored four at a time, taken in list order as one at a time would be.
            float dist[4];
            for (std::uint32_t j = 0; j < count; j += 4) {
                const std::size_t group = std::min<std::size_t>(4, count - j);
                if (!score_some_below(list + j, group, q, sc.query, at.first, dist)) continue;
                for (std::size_t t = 0; t < group; ++t) {
                    if (dist[t] < at.first) {
                        at = {dist[t], list[j + t]};
                        moved = true;
                    }
                }
            }
        }
    }
    return at;
}

// Linking walks the graph too, from another file.
template void HNSWIndex::beam<true>(const float* q, std::uint32_t level, std::size_t ef,
                                    Scratch& sc, NodeLocks* locks,
                                    const detail::SlotMask* allowed) const;
template Pair HNSWIndex::descend<true>(const float* q, std::uint32_t top, std::uint32_t stop,
                                       Pair at, Scratch& sc, NodeLocks* locks) const;

std::vector<Neighbor> HNSWIndex::query(std::span<const float> vec, std::size_t k) const {
    return search(vec.data(), k, nullptr);
}

std::vector<Neighbor> HNSWIndex::search(const float* q, std::size_t k,
                                        const detail::SlotMask* allowed) const {
    if (k == 0 || ids_.live() == 0) return {};
    for (std::size_t i = 0; i < dim_; ++i) {
        if (!std::isfinite(q[i])) return {};
    }
    ScratchLease lease(*this);
    Scratch& sc = *lease;
    prepare(q, sc);
    Pair at{score(entry_, q, sc.query), entry_};
    at = descend<false>(q, top_level_, 0, at, sc, nullptr);
    sc.entries.assign(1, at);
    beam<false>(q, 0, std::max(search_ef(), k), sc, nullptr, allowed);
    const std::vector<Pair>* best = &sc.results.sorted();
    if (coded() && keep_vectors_) {
        // The walk's best candidates, ranked again by the exact kernel on the float rows.
        const std::vector<Pair>& walked = *best;
        const std::size_t rerank =
            k > walked.size() / kRerankPerK ? walked.size() : k * kRerankPerK;
        sc.exact.reset(k, 0);
        for (std::size_t i = 0; i < rerank; ++i) {
            const std::uint32_t s = walked[i].second;
            const float d = distance_(row(s), q, dim_);
            if (d < kInf) sc.exact.push(d, s);
        }
        best = &sc.exact.sorted();
    }
    const std::size_t found = std::min(k, best->size());
    std::vector<Neighbor> out(found);
    for (std::size_t i = 0; i < found; ++i) {
        out[i] = Neighbor{ids_.external_id((*best)[i].second), (*best)[i].first};
    }
    return out;
}

// A filter over few rows is answered exactly by scoring just those rows: about what the
// graph walk would score anyway, and a walk through mostly refused nodes finds little.
std::vector<Neighbor> HNSWIndex::search_filtered(const float* q, std::size_t k,
                                                 const detail::AllowedSlots& allowed) const {
    const std::vector<std::uint32_t>& slots = allowed.slots();
    if (k == 0 || slots.empty()) return {};
    if (allowed.mask() != nullptr) return search(q, k, allowed.mask());
    for (std::size_t i = 0; i < dim_; ++i) {
        if (!std::isfinite(q[i])) return {};
    }
    // Exact on float rows where they are kept, else the codec's distance.
    const bool on_codes = !keep_vectors_;
    CodedQuery cq;
    if (on_codes) codec_.prepare(q, cq);
    detail::BoundedMaxHeap<std::uint32_t, detail::Ties::SmallerId> best;
    best.reset(k, std::min(k, slots.size()));
    for (const std::uint32_t s : slots) {
        const float d = on_codes ? codec_.distance(code(s), code_norm(s), cq)
                                 : distance_(row(s), q, dim_);
        if (d < kInf) best.push(d, s);
    }
    const std::vector<Pair>& scored = best.sorted();
    const std::size_t found = scored.size();
    std::vector<Neighbor> out(found);
    for (std::size_t i = 0; i < found; ++i) {
        out[i] = Neighbor{ids_.external_id(scored[i].second), scored[i].first};
    }
    return out;
}

detail::AllowList::MaskRule HNSWIndex::walk_rule(std::size_t k) const {
    // Saturating: a huge k or ef_search means every short list is answered exactly.
    std::uint64_t exact_limit;
    if (!detail::checked_mul(std::max(search_ef(), k), 2 * m_, &exact_limit)) {
        exact_limit = std::numeric_limits<std::uint64_t>::max();
    }
    return [exact_limit](std::size_t count) { return count > exact_limit; };
}

std::vector<Neighbor> HNSWIndex::query_filtered(std::span<const float> vec, std::size_t k,
                                                const Allowed& allowed) const {
    return search_filtered(vec.data(), k, detail::AllowList::one(ids_, allowed, walk_rule(k)));
}

void HNSWIndex::batch_rows_filtered(std::span<const float> data, std::size_t n, std::size_t k,
                                    const BatchAllowed& allowed,
                                    const detail::BatchOut& out) const {
    const detail::AllowList allow(ids_, allowed, walk_rule(k));
    detail::parallel_for(n, [&](std::uint64_t i) {
        const float* q = data.data() + i * dim_;
        allow.with_row(i, [&](const detail::AllowedSlots& row) {
            out.put(i, search_filtered(q, k, row));
        });
    });
}

}  // namespace tavrin
