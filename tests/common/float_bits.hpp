// Values and bit-pattern comparisons shared by the tests: where the order of
// operations fixes the bits of a result, the tests compare bits, not values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Same bits, or both NaN (the payload of a NaN is not part of any result).
inline bool sameBits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }
inline bool sameBits(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

}  // namespace vorn_test
