#include "raw_names.hpp"

#include <gtest/gtest.h>

#include <vector>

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

TEST(RawNames, valid_names_pass_as_they_are) {
  const std::string plain = "/videos/映画.mkv";
  EXPECT_EQ(page_text_for_path(plain), plain);
  EXPECT_EQ(path_for_page_text(plain), std::nullopt);
  const std::string name = "/videos/映画 \xEF\xBF\xBD.mkv";  // a real U+FFFD in a real name
  EXPECT_EQ(page_text_for_path(name), name);
  json args = {{"paths", {name, plain}}};
  restore_raw_paths(args);
  EXPECT_EQ(args["paths"], json({name, plain}));
}

// Names shown in order, then each text sent back: every file comes back as itself.
TEST(RawNames, every_name_gets_a_text_of_its_own_that_comes_back_as_it) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // in the order the page is given them
    std::vector<std::string> texts;  // what the page shows for each
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"names that differ only in bytes that are not UTF-8",
       {"/a/caf\xE9.mp4", "/a/caf\xE8.mp4", "/a/caf\xE7.mp4"},
       {"/a/caf" + fffd + ".mp4", "/a/caf" + fffd + " (2).mp4", "/a/caf" + fffd + " (3).mp4"}},
      {"the same name shown twice keeps its text",
       {"/b/\xFF.srt", "/b/\xFE.srt", "/b/\xFF.srt"},
       {"/b/" + fffd + ".srt", "/b/" + fffd + " (2).srt", "/b/" + fffd + ".srt"}},
      {"a real name holding U+FFFD, then a name that is not UTF-8 shown the same",
       {"/c/x" + fffd + ".mkv", "/c/x\x80.mkv"},
       {"/c/x" + fffd + ".mkv", "/c/x" + fffd + " (2).mkv"}},
      {"folders, and a name with no extension",
       {"/d\xC0/", "/d\xC1/", "/e/\xC0", "/e/\xC1"},
       {"/d" + fffd + "/", "/d" + fffd + " (2)/", "/e/" + fffd, "/e/" + fffd + " (2)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const std::string& name : c.names) texts.push_back(page_text_for_path(name));
    EXPECT_EQ(texts, c.texts) << c.what;
    json args = {{"paths", texts}};
    restore_raw_paths(args);
    EXPECT_EQ(args["paths"], json(c.names)) << c.what;
  }
}

TEST(RawNames, a_real_name_holding_u_fffd_shown_after_one_that_is_not_utf8_is_itself) {
  const std::string raw = "/f/clip\xE9.mp4";
  const std::string real = "/f/clip\xEF\xBF\xBD.mp4";
  EXPECT_EQ(page_text_for_path(raw), real);
  EXPECT_EQ(page_text_for_path(real), real);
  EXPECT_EQ(path_for_page_text(real), real);
  // The other file is shown with a text of its own from then on.
  const std::string again = page_text_for_path(raw);
  EXPECT_EQ(again, "/f/clip\xEF\xBF\xBD (2).mp4");
  EXPECT_EQ(path_for_page_text(again), raw);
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
