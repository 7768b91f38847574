#include "base/fatal.hpp"

#include <gtest/gtest.h>

namespace tessuro {
namespace {

TEST(FatalDeathTest, says_what_on_stderr_and_aborts) {
  EXPECT_DEATH(fatal("the catalog has no xai row"), "tessuro: fatal: the catalog has no xai row");
}

}  // namespace
}  // namespace tessuro
