#include "checks.h"

#include <algorithm>
#include <cstring>

namespace tavrin::detail {
namespace {

// True when no value of the block has all of `exponent` set; a branch-free OR the
// compiler vectorises, tested once per block so that a bad block stops the walk early.
template <typename Bits>
bool none_all_ones(const unsigned char* bytes, std::uint64_t n, Bits exponent) {
    constexpr std::uint64_t kBlock = 4096;
    for (std::uint64_t i = 0; i < n; i += kBlock) {
        const std::uint64_t end = std::min(n, i + kBlock);
        Bits bad = 0;
        for (std::uint64_t j = i; j < end; ++j) {
            Bits v;
            std::memcpy(&v, bytes + j * sizeof(Bits), sizeof(Bits));
            bad |= static_cast<Bits>((v & exponent) == exponent);
        }
        if (bad != 0) return false;
    }
    return true;
}

}  // namespace

bool all_finite(const float* x, std::uint64_t n) {
    return none_all_ones<std::uint32_t>(reinterpret_cast<const unsigned char*>(x), n,
                                        0x7F800000u);
}

bool all_finite_halves(const std::uint8_t* halves, std::uint64_t n) {
    return none_all_ones<std::uint16_t>(halves, n, 0x7C00u);
}

}  // namespace tavrin::detail
