#include "raw_names.hpp"

#include <gtest/gtest.h>

#include "drop_tracker.hpp"

namespace tessuro::shell {
namespace {

using nlohmann::json;

TEST(RawNames, a_name_that_is_not_utf8_comes_back_as_itself) {
  const std::string raw = "/videos/caf\xE9.mp4";  // Latin-1 é
  const std::string text = page_text_for_path(raw);
  EXPECT_EQ(text, "/videos/caf\xEF\xBF\xBD.mp4");
  EXPECT_EQ(path_for_page_text(text), raw);

  json args = {{"paths", {text, "/videos/plain.mp4", 3}}};
  restore_raw_paths(args);
  EXPECT_EQ(args["paths"][0].get<std::string>(), raw);
  EXPECT_EQ(args["paths"][1], "/videos/plain.mp4");
  EXPECT_EQ(args["paths"][2], 3);
}

TEST(RawNames, valid_names_pass_as_they_are_and_are_not_remembered) {
  const std::string name = "/videos/映画 \xEF\xBF\xBD.mkv";  // a real U+FFFD in a real name
  EXPECT_EQ(page_text_for_path(name), name);
  EXPECT_EQ(path_for_page_text(name), std::nullopt);
  json args = {{"paths", {name}}};
  restore_raw_paths(args);
  EXPECT_EQ(args["paths"][0], name);
}

TEST(RawNames, a_dropped_uri_naming_bytes_that_are_not_utf8_is_remembered) {
  const auto paths = paths_from_uris({"file:///drop/%FFclip.mp4"});
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0],
            "/drop/\xEF\xBF\xBD"
            "clip.mp4");
  EXPECT_EQ(path_for_page_text(paths[0]),
            "/drop/\xFF"
            "clip.mp4");
}

}  // namespace
}  // namespace tessuro::shell
