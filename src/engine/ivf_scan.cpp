// Scanning the probed lists: raw rows by the metric's kernel, PQ codes by ADC tables
// (four lists per codebook pass), SDC or inner-product tables, 16-centroid codes through
// the 4-bit filter; the k best live entries kept behind the scans' gate.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "distance.h"
#include "fast_scan.h"
#include "gated_top.h"
#include "ivf_index.h"
#include "metric_policy.h"
#include "parallel.h"

namespace tavrin {
namespace {

// Sums table[m * ksub + code[m]] over m in order, for n codes of m_count bytes each.
void adc_scan(const float* table, std::size_t ksub, std::size_t m_count, const std::uint8_t* codes,
              std::size_t n, float* out) {
    std::size_t j = 0;
    // Four codes at a time for independent load chains; each sum keeps subspace order.
    for (; j + 4 <= n; j += 4) {
        const std::uint8_t* c0 = codes + j * m_count;
        const std::uint8_t* c1 = c0 + m_count;
        const std::uint8_t* c2 = c1 + m_count;
        const std::uint8_t* c3 = c2 + m_count;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        const float* row = table;
        for (std::size_t m = 0; m < m_count; ++m, row += ksub) {
            s0 += row[c0[m]];
            s1 += row[c1[m]];
            s2 += row[c2[m]];
            s3 += row[c3[m]];
        }
        out[j] = s0;
        out[j + 1] = s1;
        out[j + 2] = s2;
        out[j + 3] = s3;
    }
    for (; j < n; ++j) {
        const std::uint8_t* c = codes + j * m_count;
        float s = 0.0f;
        for (std::size_t m = 0; m < m_count; ++m) s += table[m * ksub + c[m]];
        out[j] = s;
    }
}

void prefetch_bytes(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b);
}


}  // namespace

IVFIndex::ScanScratch& IVFIndex::thread_scratch() {
    thread_local ScanScratch scratch;
    return scratch;
}

// Scans the chosen lists, farthest centroid first (direct codes: nearest first), keeping
// the k best live entries.
std::vector<Neighbor> IVFIndex::scan_lists(const float* q, std::size_t k, CoarseHeap& coarse,
                                           const detail::SlotMask* allowed) const {
    need_norms();
    // At most size() live entries can be returned; capping k also keeps 2k from overflowing.
    k = std::min<std::uint64_t>(k, ids_.live());
    const std::size_t m = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t ksub = pq_ ? pq_->centroids_per_subspace() : 0;
    // Per-thread scratch, so the queries of a batch reuse it rather than allocate. Looked
    // up once per query: used directly, the thread-local's address is fetched again at
    // every use in the loops below, a library call each time in a shared object.
    ScanScratch& scratch = thread_scratch();
    scratch.table.resize(m * ksub);
    scratch.r.resize(pq_ ? dim_ : 0);
    scratch.qcode.resize(m);
    std::vector<float>& table = scratch.table;
    std::vector<float>& r = scratch.r;
    std::vector<std::uint8_t>& qcode = scratch.qcode;
    std::vector<float>& dists = scratch.dists;
    detail::GatedTop top(k, direct_);
    // Other metrics score codes as <q, centroid> + <q, residual>: one inner-product table
    // serves every list (Cosine: for q normalised). Direct codes need no centroid term,
    // so under L2 too one table of the query serves every list.
    const MetricPolicy policy = policy_;
    const bool dot_codes = pq_ && !policy.squared_l2();
    const bool sdc = pq_ && !dot_codes && pq_distance() == PQDistance::SDC;
    const bool one_table = dot_codes || (pq_ && direct_ && !sdc);
    const float q_norm = policy.norm(q, dim_);
    std::vector<float> unit;
    const float* q_coded = q;
    if (dot_codes) {
        if (policy.unit_rows()) {
            unit.resize(dim_);
            normalize(q, dim_, unit.data());
            q_coded = unit.data();
        }
        pq_->compute_ip_table(std::span<const float>(q_coded, dim_), table);
    } else if (one_table) {
        pq_->compute_adc_table(std::span<const float>(q, dim_), table);
    }
    // One quantized table for every list (for inner products larger sums are nearer).
    const bool fast_one = one_table && fast_scan_ && packs_codes() &&
                          scratch.fast.build(table.data(), m, dot_codes);

    // Without deletions the tombstone bits need not be read: a cold load per entry.
    const bool any_deleted = ids_.deleted_count() != 0;
    auto admit = [&](const InvertedList& list, std::size_t j, float d) {
        if (!(d < top.threshold())) return;  // also refuses NaN
        const std::uint32_t s = list.slots[j];
        if (any_deleted && ids_.is_deleted(s)) return;
        if (allowed != nullptr && !allowed->test(s)) return;
        top.push(d, static_cast<std::uint64_t>(ids_.external_id(s)));
    };

    if (pq_ && !one_table && !sdc) {
        auto threshold = [&] { return top.threshold(); };
        scan_adc_lists(q, coarse, scratch, threshold, admit);
        return top.finish();
    }
    if (!pq_) {
        // One row at a time: list rows come cold from memory, where a single stream
        // prefetches better than the four of the grouped kernel (four rows per call
        // measured 5-18% slower on the wide set, with no clear gain on the standard
        // set). Rows are also fetched a few rows ahead, and each list's first rows while
        // the list before it is scanned.
        std::vector<std::uint16_t>& order = scratch.order;
        order.clear();
        while (!coarse.empty()) order.push_back(coarse.pop().second);
        const std::size_t ahead = prefetch_distance(dim_);
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size()) {
                const InvertedList& next = lists_[order[i + 1]];
                prefetch_rows(next.vectors.data(), dim_, std::min(ahead, next.slots.size()));
            }
            const InvertedList& list = lists_[order[i]];
            const std::size_t n = list.slots.size();
            const float* row = list.vectors.data();
            for (std::size_t j = 0; j < n; ++j, row += dim_) {
                if (j + ahead < n) prefetch_rows(row + ahead * dim_, dim_);
                const float norm = list.norms.empty() ? 0.0f : list.norms[j];
                admit(list, j, policy.distance(row, norm, q, q_norm, dim_));
            }
        }
        return top.finish();
    }
    if (one_table) {
        // Residual inner products add <q, centroid>; direct codes are the rows' own.
        const bool centroid_term = dot_codes && !direct_;
        const detail::FastFinish finish = !dot_codes          ? detail::FastFinish::Sum
                                          : policy.unit_rows() ? detail::FastFinish::OneMinusDot
                                                               : detail::FastFinish::NegDot;
        // The lists in visiting order, the empty ones left out; each list's header,
        // centroid and first codes are fetched while the list before it is scanned.
        std::vector<std::uint16_t>& order = scratch.order;
        order.clear();
        while (!coarse.empty()) {
            const std::uint16_t c = coarse.pop().second;
            if (!lists_[c].slots.empty()) order.push_back(c);
        }
        // Direct codes go nearest list first: the heap's bound falls soonest, so the
        // 4-bit filter lets the fewest codes through to exact scoring.
        if (direct_) std::reverse(order.begin(), order.end());
        for (const std::uint16_t c : order) __builtin_prefetch(&lists_[c]);
        const auto fetch = [&](std::size_t i) {
            if (i >= order.size()) return;
            const InvertedList& list = lists_[order[i]];
            if (centroid_term) prefetch_rows(coarse_.centroid(order[i]), dim_);
            if (fast_one) {
                // Survivors read their slots too sparsely for the hardware to fetch them.
                prefetch_bytes(list.slots.data(), list.slots.size() * 4);
                prefetch_bytes(list.packed.data(), std::min<std::size_t>(list.packed.size(), 1024));
            } else {
                prefetch_bytes(list.codes.data(), std::min<std::size_t>(list.codes.size(), 1024));
            }
        };
        fetch(0);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::uint16_t c = order[i];
            const InvertedList& list = lists_[c];
            const std::size_t n = list.slots.size();
            fetch(i + 1);
            const float to_centroid =
                centroid_term ? -inner_product_distance_avx2(q_coded, coarse_.centroid(c), dim_)
                              : 0.0f;
            if (fast_one) {
                detail::fast_scan_list(
                    scratch.fast, table.data(), finish, to_centroid, list.packed.data(), n,
                    [&] { return top.threshold(); },
                    [&](std::size_t j, float d) { admit(list, j, d); });
                continue;
            }
            dists.resize(n);
            adc_scan(table.data(), ksub, m, list.codes.data(), n, dists.data());
            if (!dot_codes) {
                for (std::size_t j = 0; j < n; ++j) admit(list, j, dists[j]);
                continue;
            }
            for (std::size_t j = 0; j < n; ++j) {
                const float dot = to_centroid + dists[j];
                admit(list, j, policy.from_unit_dot(dot));
            }
        }
        return top.finish();
    }
    // SDC: the query's own code against each stored one; direct codes encode it once.
    if (direct_) pq_->encode_into(std::span<const float>(q, dim_), table, qcode);
    while (!coarse.empty()) {
        const std::uint16_t c = coarse.pop().second;
        const InvertedList& list = lists_[c];
        if (list.slots.empty()) continue;
        const std::size_t n = list.slots.size();

        if (!direct_) {
            residual(q, coarse_.centroid(c), dim_, r.data());
            pq_->encode_into(r, table, qcode);
        }
        const std::uint8_t* code = list.codes.data();
        for (std::size_t j = 0; j < n; ++j, code += m) {
            admit(list, j, pq_->distance_sdc(qcode, std::span<const std::uint8_t>(code, m)));
        }
    }
    return top.finish();
}

template <typename Threshold, typename Admit>
void IVFIndex::scan_adc_lists(const float* q, CoarseHeap& coarse, ScanScratch& scratch,
                              Threshold& threshold, Admit& admit) const {
    constexpr std::size_t kGroup = 4;
    const std::size_t m = pq_->num_subspaces(), ksub = pq_->centroids_per_subspace();
    const std::size_t table_size = m * ksub;
    scratch.tables.resize(kGroup * table_size);
    scratch.residuals.resize(kGroup * dim_);
    const bool fast = fast_scan_ && packs_codes();
    // The lists in visiting order, the empty ones left out.
    std::vector<std::uint16_t>& order = scratch.order;
    order.clear();
    while (!coarse.empty()) {
        const std::uint16_t c = coarse.pop().second;
        if (!lists_[c].slots.empty()) order.push_back(c);
    }
    // The lists' headers, centroids and first codes come cold from memory: a group's
    // are fetched while the group before it is scanned.
    const auto fetch = [&](std::size_t from) {
        for (std::size_t i = from; i < std::min(from + kGroup, order.size()); ++i) {
            const InvertedList& list = lists_[order[i]];
            prefetch_rows(coarse_.centroid(order[i]), dim_);
            // The filter reads a list's slots only for the few codes it lets through, too
            // sparsely for the hardware to fetch them ahead.
            if (fast) {
                prefetch_bytes(list.slots.data(), list.slots.size() * 4);
                prefetch_bytes(list.packed.data(), std::min<std::size_t>(list.packed.size(), 1024));
            }
        }
    };
    for (const std::uint16_t c : order) __builtin_prefetch(&lists_[c]);
    fetch(0);
    // Four lists at a time: their residual tables come from one pass over the codebook,
    // then each list is scanned with its own table, in order.
    for (std::size_t at = 0; at < order.size(); at += kGroup) {
        std::uint16_t group[kGroup];
        const float* residuals[kGroup];
        const std::size_t count = std::min(kGroup, order.size() - at);
        for (std::size_t g = 0; g < count; ++g) {
            const std::uint16_t c = order[at + g];
            float* r = scratch.residuals.data() + g * dim_;
            residual(q, coarse_.centroid(c), dim_, r);
            residuals[g] = r;
            group[g] = c;
        }
        fetch(at + kGroup);
        pq_->compute_adc_tables(std::span<const float* const>(residuals, count), scratch.tables);
        for (std::size_t g = 0; g < count; ++g) {
            const InvertedList& list = lists_[group[g]];
            const std::size_t n = list.slots.size();
            const float* table = scratch.tables.data() + g * table_size;
            if (fast && scratch.fast.build(table, m, false)) {
                detail::fast_scan_list(scratch.fast, table, detail::FastFinish::Sum, 0.0f,
                                       list.packed.data(), n, threshold,
                                       [&](std::size_t j, float d) { admit(list, j, d); });
                continue;
            }
            scratch.dists.resize(n);
            adc_scan(scratch.tables.data() + g * table_size, ksub, m, list.codes.data(), n,
                     scratch.dists.data());
            for (std::size_t j = 0; j < n; ++j) admit(list, j, scratch.dists[j]);
        }
    }
}

}  // namespace tavrin
