#include "base/time_units.hpp"

#include <cmath>

namespace tessuro {

std::uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);  // std::round rounds halves away from zero
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace tessuro
