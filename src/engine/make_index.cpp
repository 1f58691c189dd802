// The factory: an index of a type built from IndexOptions. Apart from index.cpp, so that
// the interface's unit includes no kind.
#include <memory>
#include <stdexcept>

#include "flat_index.h"
#include "hnsw_index.h"
#include "index.h"
#include "ivf_index.h"

namespace tavrin {

// Picks the concrete index by type and passes each constructor only the options it takes, so
// settings meant for another type are ignored, not rejected. The caller owns the result.
std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& opts) {
    switch (type) {
        case IndexType::Flat:
            return std::make_unique<FlatIndex>(dim, opts.capacity, opts.custom_ids, opts.metric,
                                               opts.codec);
        case IndexType::IVF: {
            auto index = std::make_unique<IVFIndex>(dim, opts.nlist, opts.nprobe, opts.custom_ids,
                                                    opts.metric);
            // pq_subspaces is the switch for PQ: at 0 enable_pq is not called and pq_centroids
            // goes unread.
            if (opts.pq_subspaces != 0) {
                index->enable_pq(opts.pq_subspaces, opts.pq_centroids, opts.pq_residual);
            } else if (!opts.pq_residual) {
                // Turning residuals off without PQ is refused, not ignored; the index already
                // built is freed as the exception unwinds.
                throw std::invalid_argument("pq_residual=False needs pq_subspaces");
            }
            return index;
        }
        case IndexType::HNSW:
            return std::make_unique<HNSWIndex>(dim, opts.m, opts.ef_construction, opts.ef_search,
                                               opts.custom_ids, opts.seed, opts.capacity,
                                               opts.metric, opts.codec, opts.keep_vectors);
    }
    // Reached only when type matches no case, such as a value cast from an integer.
    throw std::invalid_argument("unknown IndexType");
}

}  // namespace tavrin
