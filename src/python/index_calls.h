// The calls every index class shares in Python: arguments converted and checked, the
// engine called under the index locks, results converted back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "allowed.h"
#include "convert.h"
#include "index.h"
#include "index_locks.h"
#include "ivf_index.h"

namespace lumo {

using tavrin::PQDistance;

using QueryResult = std::pair<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, float>>;

// Search settings given to one query call (ef_search=, nprobe=, k_factor=, pq_distance=),
// each checked like the property that sets it, against the index in the chain it
// applies to.
struct CallSettings {
    std::optional<std::size_t> ef_search, nprobe, k_factor;
    std::optional<PQDistance> pq_distance;
};

// The settings checked against the chain they apply to; nb::type_error for a setting no
// index in the chain takes.
tavrin::SearchSettings checked_settings(Index& index, const CallSettings& given);
bool any_setting(const CallSettings& given);
QueryResult index_query(Index& self, const FloatVector& query, std::size_t k,
                        AllowedArg allowed, const CallSettings& given);
QueryResult index_batch_query(Index& self, const FloatMatrix& query, std::size_t k,
                              BatchAllowedArg allowed, nb::handle progress_arg,
                              const CallSettings& given);
void index_add(Index& self, const FloatMatrix& data, std::optional<IdsArg> ids,
               nb::handle progress_arg);
std::uint64_t index_remove(Index& self, IdsArg ids);

// train() of the kinds that store rows as codes (FlatIndex, HNSWIndex).
template <typename Kind>
void codec_train(Kind& self, const FloatMatrix& data) {
    const std::size_t rows = data.shape(0), cols = data.shape(1);
    check_dimension(cols, self.dim(), "training vector");
    std::span<const float> span(data.data(), rows * cols);
    exclusive(self, [&] { self.train(span, rows); });
}

inline constexpr const char* kCodecTrainDoc =
    "Learn the codec's per-dimension range from sample vectors (Codec.SQ8; the other "
    "codecs need no training and only check the data)";

}  // namespace lumo
