/*
 * Checks that seconds_to_ms rounds halves away from zero (0.0005 s gives 1 ms, 0.0004 s gives 0),
 * maps negatives and NaN to 0, clamps huge or infinite input to UINT64_MAX, and that addition and
 * subtraction saturate.
 */
#include "base/time_units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessuro {
namespace {

TEST(TimeUnits, seconds_to_ms_rounds_half_away_and_saturates) {
  const std::pair<double, std::uint64_t> cases[] = {
      {0.0, 0},
      {1.2345, 1235},  // 1234.5 rounds up (binary 1234.4999.. stays 1234.5 after scaling)
      {0.0005, 1},
      {0.0004, 0},
      {-1.0, 0},
      {-0.0004, 0},
      {std::nan(""), 0},
      {1e30, UINT64_MAX},
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
  };
  for (const auto& [s, ms] : cases) EXPECT_EQ(seconds_to_ms(s), ms) << s;
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_sub(3, 5), 0u);
}

}  // namespace
}  // namespace tessuro
