// One inverted list: the entries of one coarse cluster as stored, apart from the code
// that scans them (ivf_scan.cpp) and the code that fills them (inverted_lists.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "big_array.h"

namespace tavrin {

// Entries of one coarse cluster, in insertion (slot) order. Raw mode fills vectors
// (dim floats per entry), PQ mode fills codes (num_subspaces bytes per entry), and for
// 16-centroid codes also packed: the same codes in the 4-bit block layout of
// fast_scan.h, built on add and on load (never saved).
struct InvertedList {
    std::vector<std::uint32_t> slots;
    detail::FillVector<float> vectors;
    detail::FillVector<std::uint8_t> codes;
    std::vector<std::uint8_t> packed;
    // Raw mode with Cosine: norm_avx2 of each vector (after a load, made at first use).
    mutable std::vector<float> norms;
};

}  // namespace tavrin
