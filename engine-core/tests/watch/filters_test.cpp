#include "watch/filters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tessuro/filters.hpp>

namespace tessuro {
namespace {

TEST(IsVideoFile, looks_at_the_last_extension_of_the_final_name_only) {
  const std::pair<const char*, bool> cases[] = {
      {"Movie.MP4", true},
      {"clip.Mkv", true},
      {"a.b.webm", true},
      {"/videos/x.m2ts", true},
      {"/videos/x.ts", true},
      {"/videos/x.mpeg", true},
      {"/videos/x.mpg", true},
      {"/videos/x.wmv", true},
      {"/videos/x.flv", true},
      {"/videos/x.m4v", true},
      {"/videos/x.avi", true},
      {"/videos/x.mov", true},
      {"show.mkv", true},        // a folder with this name too: only the text is looked at
      {"/videos/x.mp4/", true},  // a trailing separator does not count
      {"movie.mp4.part", false},
      {"movie.", false},
      {".mp4", false},
      {"mp4", false},
      {"movie.mp4 ", false},
      {"movie.srt", false},
      {"movie.m2t", false},
      {"movie.MP\xC3\x84", false},  // only ASCII letters are folded
      {"movie.\xFF", false},        // not valid UTF-8
      {"/", false},
      {"", false},
      {"/videos/..", false},
      {"/videos/.mkv.", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_video_file(path), expected) << path;
  }
}

TEST(MatchesVideoCode, finds_the_code_of_the_first_matching_pattern) {
  // The name as given, and the code found (nullopt: none).
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ABC-123.mp4", "ABC-123"},
      {"abc123.mkv", "abc123"},
      {"ABC-123.part1.mp4", "ABC-123"},  // the stem is ABC-123.part1 and its dot ends the code
      {"ABC-123_x.mp4", "ABC-123"},
      {"ABC-123x.mp4", "ABC-123x"},
      {"ABC-123-CD.mp4", "ABC-123-CD"},
      {"fc2-ppv-1234567_part1.mp4", "fc2-ppv-1234567"},
      {"FC2-PPV-1234.mp4", "PPV-1234"},  // too few digits for the first pattern
      {"123456-789.mp4", "123456-789"},
      {"123456_01.avi", "123456_01"},
      {"12ABC-345.mp4", "12ABC-345"},
      {"DSC01234.mp4", "DSC01234"},
      {"holiday2023.mp4", std::nullopt},
      {"x_ABC-123.mp4", std::nullopt},  // "_" is a word character: no boundary before ABC
      {"[ABC-123].mp4", std::nullopt},
      {"ABC-123xy.mp4", std::nullopt},
      {"ABC-1234567.mp4", std::nullopt},
      {"ABCDEFG-123.mp4", std::nullopt},
      {"A-123.mp4", std::nullopt},
      {"abc-123v2.mp4", std::nullopt},
      {"vacation.mp4", std::nullopt},
      {"S01E02.mkv", std::nullopt},
      {".ABC-123", std::nullopt},  // empty stem
      {"ABC-123", "ABC-123"},      // no dot: the whole name is the stem
      // "$" is the very end of the stem, not the place before a final newline.
      {"ABC-123\n.mp4", std::nullopt},
      {"fc2-ppv-12345\n.mp4", std::nullopt},
      // Word characters include combining marks and connector punctuation, but not
      // superscripts or other non-decimal numbers.
      {"e\xCC\x81"
       "ABC-123.mp4",
       std::nullopt},  // e + U+0301
      {"\xE2\x80\xBF"
       "ABC-123.mp4",
       std::nullopt},  // U+203F undertie
      {"\xC2\xB2"
       "ABC-123.mp4",
       "ABC-123"},  // U+00B2 superscript two
      {"\xC3\xA9"
       "ABC-123.mp4",
       std::nullopt},  // U+00E9 is a letter
      // Any Unicode decimal digit counts as a digit.
      {"ABC-\xD9\xA1\xD9\xA2\xD9\xA3.mp4", "ABC-\xD9\xA1\xD9\xA2\xD9\xA3"},
      {"ABC-\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93.mp4", "ABC-\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93"},
      // Invalid bytes are searched as U+FFFD, which separates nothing.
      {"\xFF"
       "ABC-123.mp4",
       "ABC-123"},
      {"ABC-123\xFF.mp4", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(matches_video_code(name), expected) << name;
  }
}

TEST(MatchesVideoCode, is_safe_to_call_from_many_threads_at_first_use) {
  std::vector<std::jthread> threads;
  std::vector<std::optional<std::string>> found(8);
  for (std::size_t i = 0; i < found.size(); ++i) {
    threads.emplace_back([&found, i] { found[i] = matches_video_code("ABP-420.mp4"); });
  }
  threads.clear();
  for (const auto& code : found) EXPECT_EQ(code, "ABP-420");
}

}  // namespace
}  // namespace tessuro
