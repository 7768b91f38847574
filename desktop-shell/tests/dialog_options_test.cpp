/*
 * Checks how dialog options sent by the page as JSON become file-dialog settings.
 * extension_pattern makes a glob that matches an extension in any case; read_open_options and
 * read_save_options read the title, flags, default path and filters, and fall back to defaults
 * when a field has the wrong type.
 */
#include "dialog_options.hpp"

#include <gtest/gtest.h>

namespace tessuro::shell {
namespace {

TEST(DialogOptions, extension_patterns_match_either_case) {
  // Each letter becomes a bracket pair of its lower and upper case and digits stay bare, so the
  // result is the same whatever case the extension was given in.
  EXPECT_EQ(extension_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_pattern("M2TS"), "*.[mM]2[tT][sS]");
  EXPECT_EQ(extension_pattern("srt"), "*.[sS][rR][tT]");
  // A glob metacharacter is put in brackets so that it matches only itself.
  EXPECT_EQ(extension_pattern("a*b"), "*.[aA][*][bB]");
  // GTK reads a backslash as an escape, in brackets too: "[\\]" would never close.
  EXPECT_EQ(extension_pattern("a\\b"), "*.[aA]\\\\[bB]");
}

TEST(DialogOptions, reads_the_open_options_of_the_page) {
  auto options = read_open_options(nlohmann::json::parse(R"({
    "title": "Choose videos", "multiple": true,
    "filters": [{"name": "Videos", "extensions": ["mp4", "mkv"]}, {"name": "Empty", "extensions": []}]
  })"));
  EXPECT_EQ(options.title, "Choose videos");
  EXPECT_TRUE(options.multiple);
  EXPECT_FALSE(options.directory);
  ASSERT_EQ(options.filters.size(), 1u);  // a filter that matches nothing is left out
  EXPECT_EQ(options.filters[0].name, "Videos");
  EXPECT_EQ(options.filters[0].patterns,
            (std::vector<std::string>{"*.[mM][pP]4", "*.[mM][kK][vV]"}));
}

TEST(DialogOptions, wrong_types_fall_back_to_defaults) {
  // A title of the wrong type gives an empty title, non-boolean flags give false, and filters
  // given as an object rather than an array give no filters.
  auto options = read_open_options(
      nlohmann::json::parse(R"({"title": 3, "multiple": "yes", "directory": 1, "filters": {}})"));
  EXPECT_EQ(options.title, "");
  EXPECT_FALSE(options.multiple);
  EXPECT_FALSE(options.directory);
  EXPECT_TRUE(options.filters.empty());

  // Save options read filters the same way, so srt becomes the same case-insensitive pattern.
  auto save = read_save_options(nlohmann::json::parse(
      R"({"defaultPath": "clip.srt", "filters": [{"name": "Subtitles", "extensions": ["srt"]}]})"));
  EXPECT_EQ(save.default_path, "clip.srt");
  ASSERT_EQ(save.filters.size(), 1u);
  EXPECT_EQ(save.filters[0].patterns, std::vector<std::string>{"*.[sS][rR][tT]"});
}

}  // namespace
}  // namespace tessuro::shell
