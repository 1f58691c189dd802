// The Refine body of the file: k_factor, the base's whole image nested, the full-precision
// rows, the wrapper's id map, and the checks that keep wrapper and base aligned.
#include <memory>
#include <stdexcept>
#include <utility>

#include "checks.h"
#include "flat_index.h"
#include "format_io.h"
#include "ivf_index.h"
#include "refine_index.h"

namespace tavrin {

void RefineIndex::write(detail::Writer& out) const {
    // The base's content decides the version of the whole image.
    const auto* ivf = dynamic_cast<const IVFIndex*>(base_);
    out.header(detail::IndexKind::Refine, ivf != nullptr ? ivf->content() : detail::Content::Plain,
               metric());
    out.pod<std::uint64_t>(k_factor_);
    out.pod<std::uint64_t>(ids_.slots());
    base_->write(out);
    out.pad();
    out.vec(vectors_);
    ids_.save(out);
}

std::unique_ptr<RefineIndex> RefineIndex::load_body(detail::Reader& in, Metric metric) {
    const std::uint32_t version = in.version();
    const auto k_factor = in.pod<std::uint64_t>();
    const auto n = in.pod<std::uint64_t>();
    const auto bad_shape = [] {
        return std::runtime_error("corrupt file: invalid RefineIndex shape");
    };
    if (k_factor == 0) throw bad_shape();

    const std::uint32_t base_version = in.magic_and_version();
    const auto kind = static_cast<detail::IndexKind>(in.pod<std::uint8_t>());
    const auto same_version = [&] {
        if (base_version != version) {
            throw std::runtime_error(
                "corrupt file: RefineIndex base has a different format version");
        }
    };
    // The base header carries the wrapper's metric again; the two must agree.
    const auto base_metric = [&] {
        same_version();
        const Metric stored = in.metric();
        if (stored != metric) {
            throw std::runtime_error("corrupt file: RefineIndex base has a different metric");
        }
        return stored;
    };
    // A wrapper of a wrapper is refused for what it is, any other kind as unknown.
    if (kind == detail::IndexKind::Refine) {
        same_version();
        throw std::runtime_error("corrupt file: RefineIndex base must be Flat or IVF");
    }
    if (kind != detail::IndexKind::Flat && kind != detail::IndexKind::IVF) {
        throw std::runtime_error("unknown index kind");
    }
    std::unique_ptr<Index> base = in.body(kind, base_metric());
    const auto* flat_base = dynamic_cast<const FlatIndex*>(base.get());
    const auto* ivf_base = dynamic_cast<const IVFIndex*>(base.get());
    if (base->custom_ids()) {
        throw std::runtime_error("corrupt file: RefineIndex base must not use custom ids");
    }
    std::uint64_t total;
    if (base->slots() != n || !detail::checked_mul(base->dim(), n, &total)) throw bad_shape();
    in.pad();
    auto vectors = in.vec<float, detail::FillAllocator<float>>(total);
    if (vectors.size() != total) {
        throw std::runtime_error("corrupt file: unexpected number of vectors");
    }
    std::unique_ptr<RefineIndex> index(new RefineIndex(std::move(base), k_factor,
                                                       std::move(vectors)));
    index->ids_ = detail::IdMap::load_for_version(in, n);
    // Removals go through both, so they agree on every slot; where they do not, a removed
    // vector would come back from the base, or a live one never would.
    for (std::uint64_t s = 0; s < n; ++s) {
        const bool base_deleted =
            flat_base != nullptr ? flat_base->is_deleted(s) : ivf_base->is_deleted(s);
        if (index->ids_.is_deleted(s) != base_deleted) {
            throw std::runtime_error(
                "corrupt file: RefineIndex base and wrapper disagree on deleted vectors");
        }
    }
    return index;
}

}  // namespace tavrin
