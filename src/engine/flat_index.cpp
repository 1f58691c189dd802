#include "flat_index.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "distance.h"
#include "serialize.h"

namespace tavrin {
namespace {

std::size_t checked_reserve_size(std::size_t capacity, std::size_t dim) {
    std::uint64_t total;
    if (!detail::checked_mul(capacity, dim, &total) || total > std::vector<float>().max_size()) {
        throw std::length_error("vector::reserve");
    }
    return total;
}

}  // namespace

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids)
    : dim_(dim), ids_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    data_.reserve(checked_reserve_size(capacity, dim));
}

void FlatIndex::add(std::span<const float> vec) {
    ids_.add(1, nullptr);
    data_.insert(data_.end(), vec.data(), vec.data() + dim_);
}

void FlatIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    ids_.add(n, ids);
    data_.insert(data_.end(), data.data(), data.data() + n * dim_);
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> vec, std::size_t k) const {
    std::vector<Neighbor> result;
    const std::uint64_t n = ids_.slots();
    if (n == 0 || k == 0) return result;

    // Max-heap on (distance, slot): the top is the worst kept candidate.
    using Pair = std::pair<float, std::uint64_t>;
    std::vector<Pair> heap;
    heap.reserve(std::min<std::uint64_t>(k, n));
    const float* q = vec.data();
    const float* row = data_.data();
    for (std::uint64_t s = 0; s < n; ++s, row += dim_) {
        if (ids_.is_deleted(s)) continue;
        const float d = l2_distance_avx2(row, q, dim_);
        if (heap.size() < k) {
            heap.emplace_back(d, s);
            std::push_heap(heap.begin(), heap.end());
        } else if (d < heap.front().first) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = {d, s};
            std::push_heap(heap.begin(), heap.end());
        }
    }
    result.resize(heap.size());
    for (std::size_t i = heap.size(); i > 0; --i) {
        std::pop_heap(heap.begin(), heap.end());
        const Pair& p = heap.back();
        result[i - 1] = Neighbor{ids_.external_id(p.second), p.first};
        heap.pop_back();
    }
    return result;
}

std::uint64_t FlatIndex::remove(std::span<const std::int64_t> ids) { return ids_.remove(ids); }

void FlatIndex::save(std::ostream& out) const {
    detail::write_header(out, detail::IndexKind::Flat);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, ids_.slots());
    detail::write_vec(out, data_);
    ids_.save(out);
}

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in, std::uint32_t version) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto n = detail::read_pod<std::uint64_t>(in);
    std::uint64_t total;
    if (dim == 0 || !detail::checked_mul(dim, n, &total)) {
        throw std::runtime_error("corrupt file: invalid FlatIndex shape");
    }
    auto index = std::make_unique<FlatIndex>(dim, 0, false);
    index->data_ = detail::read_vec<float>(in, total);
    if (index->data_.size() != total) {
        throw std::runtime_error("corrupt file: FlatIndex data length mismatch");
    }
    if (version == 1) {
        index->ids_.add(n, nullptr);
    } else {
        index->ids_ = detail::IdMap::load(in, n);
    }
    return index;
}

}  // namespace tavrin
