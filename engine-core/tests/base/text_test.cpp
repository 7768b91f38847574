/*
 * Table-driven tests of the text helpers: trimming by Unicode White_Space and blank checks, lossy
 * UTF-8 repair and validity, prefixes and lengths counted in characters, path equality by
 * components, and the millisecond conversion with saturating arithmetic. Each table pairs an input
 * with its expected result and is checked in one loop that prints the input when a case fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tessuro/path_compare.hpp>
#include <tessuro/utf8.hpp>

#include "base/time_units.hpp"
#include <tessuro/trim.hpp>

namespace tessuro {
namespace {

TEST(Trim, removes_unicode_white_space_at_both_ends) {
  // Only the leading and trailing runs go: the inner space of "a b" stays, and the trailing U+0085
  // counts as White_Space, so it is trimmed too.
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
  // Streaming the input after the expectation names the failing case in the test output.
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
  EXPECT_TRUE(is_blank("\u3000 \t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Utf8, lossy_decoding_replaces_each_maximal_invalid_subpart_once) {
  const std::string r = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", r},
      {"a\x80\x80z", "a" + r + r + "z"},
      // A truncated three-byte sequence is one subpart.
      {"\xE3\x81", r},
      {"\xE3\x81z", r + "z"},
      // Surrogates and overlongs: each byte is its own subpart.
      {"\xED\xA0\x80", r + r + r},
      {"\xC0\xAF", r + r},
      {"\xF0\x9F\x98", r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    // In this table, an input comes back unchanged exactly when it is valid UTF-8, so equality of
    // input and output also gives the expected validity.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(Utf8, prefix_counts_characters_and_never_splits_one) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xE6\x97\xA5\xE6\x9C\xAC", 1), "\xE6\x97\xA5");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  // Three characters: one ASCII byte, one three-byte sequence, and the lone invalid byte, which
  // counts as one.
  EXPECT_EQ(utf8_length("a\xE6\x97\xA5\xFF"), 3u);
}

TEST(PathCompare, equal_by_components) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"/v/a.mkv", "/v/a.mkv", true},
      {"/v//a.mkv", "/v/a.mkv", true},
      {"/v/a/", "/v/a", true},
      {"/v/./a", "/v/a", true},
      {"./a", "a", false},
      {"./a", "./a", true},
      {"/v/../a", "/a", false},
      {"/V/a", "/v/a", false},
      {"/v", "v", false},
      // On Linux a backslash is part of a name.
      {"/v\\a", "/v/a", false},
      {"/v\\a", "/v\\a", true},
  };
  // An empty component, a trailing slash and an inner '.' are ignored, but a leading '.' is kept,
  // '..' is not resolved and case matters.
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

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
  // The sum clamps to UINT64_MAX instead of wrapping, and a difference below zero clamps to 0.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_sub(3, 5), 0u);
}

}  // namespace
}  // namespace tessuro
