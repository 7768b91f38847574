#pragma once
// Time conversions with saturation. Pure functions; safe from any thread.

#include <cstdint>
#include <limits>

namespace tessuro {

// Seconds to whole milliseconds: rounded half away from zero, saturated into the unsigned
// 64-bit range; negative values and NaN give 0.
std::uint64_t seconds_to_ms(double seconds);

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

}  // namespace tessuro
