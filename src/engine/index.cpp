#include "index.h"

#include <stdexcept>

#include "flat_index.h"
#include "ivf_index.h"
#include "parallel.h"

namespace tavrin {

Index::~Index() = default;

void Index::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    if (ids != nullptr) {
        throw std::invalid_argument(
            "Index::add_batch: ids require an index created with custom_ids=true");
    }
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) add(std::span<const float>(data.data() + i * d, d));
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> data, std::size_t n,
                                                      std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    detail::parallel_for(n, [&](std::uint64_t i) {
        results[i] = query(std::span<const float>(data.data() + i * d, d), k);
    });
    return results;
}

std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& opts) {
    switch (type) {
        case IndexType::Flat:
            return std::make_unique<FlatIndex>(dim, opts.capacity, opts.custom_ids, opts.metric);
        case IndexType::IVF: {
            auto index = std::make_unique<IVFIndex>(dim, opts.nlist, opts.nprobe, opts.custom_ids,
                                                    opts.metric);
            if (opts.pq_subspaces != 0) index->enable_pq(opts.pq_subspaces, opts.pq_centroids);
            return index;
        }
    }
    throw std::invalid_argument("unknown IndexType");
}

}  // namespace tavrin
