/*
 * Checks that fatal prints its message after a fixed prefix on stderr and ends the process.
 */
#include <gtest/gtest.h>

#include <tessuro/fatal.hpp>

namespace tessuro {
namespace {

TEST(FatalDeathTest, says_what_on_stderr_and_aborts) {
  EXPECT_DEATH(fatal("the catalog has no xai row"), "tessuro: fatal: the catalog has no xai row");
}

}  // namespace
}  // namespace tessuro
