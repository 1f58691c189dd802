// The checks kinds and loaders share: products that must fit 64 bits, and blocks of
// floats or halves that must be finite. No format header is needed to use them.
#pragma once

#include <cstdint>

namespace tavrin::detail {

// Product a * b, or false when it overflows 64 bits.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}

// Whether every float of x[0, n) is finite (its exponent bits not all ones), and
// every half of halves[0, n) (little-endian binary16). Loads check whole blocks with
// these: they run at the speed of reading, where a test and branch per value does not.
bool all_finite(const float* x, std::uint64_t n);
bool all_finite_halves(const std::uint8_t* halves, std::uint64_t n);

}  // namespace tavrin::detail
