// The IVF body of the file: parameters, coarse centroids, the codebook block, the lists,
// the id map.
#include <algorithm>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "checks.h"
#include "fast_scan.h"
#include "format_io.h"
#include "ivf_index.h"
#include "pq_codebook.h"

namespace tavrin {

void PQCodebook::save(std::ostream& out) const {
    detail::Writer writer(out, false);
    write(writer);
}

PQCodebook PQCodebook::load(std::istream& in, std::optional<std::uint64_t> expected_dim) {
    detail::Reader reader(in);
    return read(reader, expected_dim);
}

void PQCodebook::write(detail::Writer& out) const {
    out.pod<std::uint64_t>(dim_);
    out.pod<std::uint64_t>(num_subspaces_);
    out.pod<std::uint64_t>(centroids_per_subspace_);
    out.vec(centroids_);
}

PQCodebook PQCodebook::read(detail::Reader& in, std::optional<std::uint64_t> expected_dim) {
    const auto dim = in.pod<std::uint64_t>();
    const auto m = in.pod<std::uint64_t>();
    const auto ksub = in.pod<std::uint64_t>();
    // Check the shape and read the stored centroids before building any table, so a
    // hostile header costs no more memory than the file can fill.
    const std::uint64_t expected = checked_shape(dim, m, ksub);
    auto centroids = in.vec<float>(expected);
    if (centroids.size() != expected) {
        throw std::runtime_error("corrupt file: unexpected number of centroids");
    }
    if (expected_dim && dim != *expected_dim) {
        throw std::runtime_error("corrupt file: invalid IVFIndex shape");
    }
    PQCodebook codebook(dim, m, ksub);
    codebook.centroids_ = std::move(centroids);
    codebook.build_centroid_blocks();
    // 256 x 256 entries per subspace that only SDC reads: built at its first use.
    codebook.sdc_built_.reset();
    codebook.trained_ = true;
    return codebook;
}

namespace {

// The PQ byte: no codes, codes of residuals, codes of the rows (version 6 on).
constexpr std::uint8_t kResidualPQ = 1, kDirectPQ = 2;

}  // namespace

detail::Content IVFIndex::content() const {
    return direct_ ? detail::Content::DirectCodes : detail::Content::Plain;
}

void IVFIndex::write(detail::Writer& out) const {
    out.header(detail::IndexKind::IVF, content(), policy_.metric());
    out.pod<std::uint64_t>(dim_);
    out.pod<std::uint64_t>(nlist_);
    out.pod<std::uint64_t>(nprobe_);
    out.pod<std::uint64_t>(ids_.slots());
    out.pod<std::uint8_t>(trained_ ? 1 : 0);
    out.pod<std::uint8_t>(static_cast<std::uint8_t>(pq_distance_));
    out.vec(coarse_.centroids());
    out.pod<std::uint8_t>(pq_ ? (direct_ ? kDirectPQ : kResidualPQ) : 0);
    if (pq_) pq_->write(out);
    for (const InvertedList& list : lists_) {
        out.pad();
        out.vec(list.slots);
        out.pad();
        if (pq_) {
            out.vec(list.codes);
        } else {
            out.vec(list.vectors);
        }
    }
    ids_.save(out);
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(detail::Reader& in, Metric metric) {
    const auto dim = in.pod<std::uint64_t>();
    const auto nlist = in.pod<std::uint64_t>();
    const auto nprobe = in.pod<std::uint64_t>();
    const auto n = in.pod<std::uint64_t>();
    const auto trained = in.pod<std::uint8_t>();
    const auto pq_distance = in.pod<std::uint8_t>();
    const auto bad_shape = [] {
        return std::runtime_error("corrupt file: invalid IVFIndex shape");
    };
    if (dim == 0 || n > detail::IdMap::kMaxSlots || trained > 1) throw bad_shape();
    // No reservation here: the centroid block below proves what the file really holds.
    std::unique_ptr<IVFIndex> index(new IVFIndex(dim, nlist, 1, false, metric, false));
    std::uint64_t total;
    if (!detail::checked_mul(nlist, dim, &total)) throw bad_shape();
    index->set_nprobe(nprobe);
    std::vector<float> centroids = in.vec<float>(total);
    if (pq_distance > 1) throw bad_shape();
    if (trained == 0 && n != 0) throw bad_shape();
    if (trained == 1 ? centroids.size() != total : !centroids.empty()) throw bad_shape();
    index->coarse_.set(std::move(centroids));
    // Before direct codes any byte but 0 meant residual codes, and still does there.
    const bool direct_version = in.version() >= detail::kDirectCodesFormatVersion;
    const auto pq_mode = in.pod<std::uint8_t>();
    if (direct_version && pq_mode > kDirectPQ) throw bad_shape();
    if (pq_mode != 0) {
        index->pq_ = std::make_unique<PQCodebook>(PQCodebook::read(in, dim));
        index->direct_ = direct_version && pq_mode == kDirectPQ;
    }

    const std::size_t m = index->pq_ ? index->pq_->num_subspaces() : 0;
    std::uint64_t entries = 0;
    for (std::uint64_t c = 0; c < nlist; ++c) {
        in.pad();
        auto slots = in.vec<std::uint32_t>(n);
        const std::uint64_t count = slots.size();
        in.pad();
        detail::FillVector<std::uint8_t> codes;
        detail::FillVector<float> vectors;
        std::uint64_t expected;
        if (index->pq_) {
            if (!detail::checked_mul(m, count, &expected)) {
                throw std::runtime_error("corrupt file: IVF code length mismatch");
            }
            codes = in.vec<std::uint8_t, detail::FillAllocator<std::uint8_t>>(expected);
            if (codes.size() != expected) {
                throw std::runtime_error("corrupt file: IVF code length mismatch");
            }
            // Code bytes index the codebook's tables; larger ones would read past them.
            // With 256 centroids every byte is in range; else the largest byte decides
            // (a max the compiler vectorises, where a test per byte would branch).
            const std::size_t ksub = index->pq_->centroids_per_subspace();
            if (ksub <= 0xFF) {
                std::uint8_t largest = 0;
                for (const std::uint8_t b : codes) largest = std::max(largest, b);
                if (largest >= ksub) throw std::runtime_error("corrupt file: IVF code out of range");
            }
        } else {
            if (!detail::checked_mul(dim, count, &expected)) {
                throw std::runtime_error("corrupt file: IVF vector length mismatch");
            }
            vectors = in.vec<float, detail::FillAllocator<float>>(expected);
            if (vectors.size() != expected) {
                throw std::runtime_error("corrupt file: IVF vector length mismatch");
            }
        }
        if (count == 0) continue;
        // The largest slot decides, a max the compiler vectorises.
        std::uint32_t largest = 0;
        for (const std::uint32_t s : slots) largest = std::max(largest, s);
        if (largest >= n) throw std::runtime_error("corrupt file: IVF id out of range");
        InvertedList& list = index->lists_[c];
        if (index->packs_codes()) list.packed = detail::fast_pack_all(codes.data(), count, m);
        list.slots = std::move(slots);
        list.codes = std::move(codes);
        list.vectors = std::move(vectors);
        entries += count;
    }
    if (entries != n) throw bad_shape();
    // With entries == n, a slot stored twice means another is missing: queries would
    // return one id twice. Every slot marks its byte and the marks are counted, without
    // a test per slot.
    std::vector<std::uint8_t> seen(n);
    for (const InvertedList& list : index->lists_) {
        for (const std::uint32_t s : list.slots) seen[s] = 1;
    }
    std::uint64_t distinct = 0;
    for (const std::uint8_t mark : seen) distinct += mark;
    if (distinct != n) throw bad_shape();

    index->trained_ = trained == 1;
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    index->ids_ = detail::IdMap::load_for_version(in, n);
    // Cosine's row norms wait for the first call that reads them, so that a load
    // (a mapped one above all) does not read every row once more.
    index->norms_built_.reset();
    return index;
}

}  // namespace tavrin
