// The graph's shape: parameters and their checks, the codec's training, removal. Linking
// is in hnsw_build.cpp, the walk and queries in hnsw_search.cpp, the file body in
// hnsw_format.cpp.
#include "hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "checks.h"
#include "distance.h"
#include "hnsw_scratch.h"

namespace tavrin {
namespace {

using detail::make_room;

}  // namespace

HNSWIndex::HNSWIndex(std::size_t dim, std::size_t m, std::size_t ef_construction,
                     std::size_t ef_search, bool custom_ids, std::optional<std::uint64_t> seed,
                     std::size_t capacity, Metric metric, Codec codec, bool keep_vectors)
    : dim_(dim),
      m_(m),
      ef_construction_(ef_construction),
      ef_search_(ef_search),
      policy_(metric),
      distance_(policy_.raw_kernel()),
      distance4_(policy_.raw_kernel4()),
      distance4_shared_(policy_.raw_kernel4_shares_query()),
      bounded_(policy_.squared_l2()),
      rng_state_(seed ? *seed
                      : (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
      coded_(codec, dim, metric),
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
        code_bytes > detail::HugeVector<std::uint8_t>().max_size()) {
        throw std::length_error("capacity * dim is too large");
    }
    if (keep_vectors_) make_room(data_, floats);
    coded_.make_room(capacity);
    make_room(level0_, links);
    make_room(levels_, capacity);
    make_room(upper_at_, capacity);
}

HNSWIndex::~HNSWIndex() = default;

void HNSWIndex::check_ef_search(std::size_t ef) {
    if (ef == 0) throw std::invalid_argument("ef_search must be >= 1");
}

void HNSWIndex::set_ef_search(std::size_t ef) {
    check_ef_search(ef);
    ef_search_ = ef;
}

void HNSWIndex::train(std::span<const float> data, std::size_t n) {
    refuse_if_read_only();
    coded_.train(data, n);
}

std::uint64_t HNSWIndex::remove(std::span<const std::int64_t> ids) {
    refuse_if_read_only();
    return ids_.remove(ids);
}

}  // namespace tavrin
