#include <gtest/gtest.h>

#include <tessuro/trim.hpp>

namespace tessuro {
namespace {

TEST(Trim, removes_unicode_white_space_at_both_ends) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" fr ", "fr"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000ja\u0085", "ja"},
      // Zero-width space and BOM are not White_Space.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"a b", "a b"},
      // Invalid bytes are text, not space.
      {" \xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
  EXPECT_TRUE(is_blank("\u3000 \t"));
  EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace tessuro
