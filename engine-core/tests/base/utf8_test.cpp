/*
 * Tests lossy UTF-8 decoding against a table of raw byte inputs and their repaired output, and
 * checks that prefixes and lengths are counted in characters, never cutting a multi-byte sequence.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <tessuro/utf8.hpp>

namespace tessuro {
namespace {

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
    // Valid exactly when decoding changed nothing, since each invalid subpart in the table adds a
    // replacement.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(Utf8, prefix_counts_characters_and_never_splits_one) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xE6\x97\xA5\xE6\x9C\xAC", 1), "\xE6\x97\xA5");
  // A prefix longer than the text returns the whole text.
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_length("a\xE6\x97\xA5\xFF"), 3u);
}

}  // namespace
}  // namespace tessuro
