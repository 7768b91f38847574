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

// One drop or choice holding both a name that is not UTF-8 and a real name that reads the same:
// in either order each gets a text of its own, and `add` gets back exactly the files shown.
TEST(RawNames, names_shown_together_never_share_a_text_whatever_their_order) {
  struct Case {
    const char* what;
    std::vector<std::string> earlier;  // shown in a drop or choice before
    std::vector<std::string> names;    // shown together, in this order
    std::vector<std::string> texts;    // what the page shows for each
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"the name that is not UTF-8 first",
       {},
       {"/g/clip\xE9.mp4", "/g/clip" + fffd + ".mp4"},
       {"/g/clip" + fffd + " (2).mp4", "/g/clip" + fffd + ".mp4"}},
      {"the real name first",
       {},
       {"/h/clip" + fffd + ".mp4", "/h/clip\xE9.mp4"},
       {"/h/clip" + fffd + ".mp4", "/h/clip" + fffd + " (2).mp4"}},
      {"a real name that reads as the numbered text, after the name that is not UTF-8",
       {},
       {"/i/\xE9.mkv", "/i/" + fffd + " (2).mkv", "/i/" + fffd + ".mkv"},
       {"/i/" + fffd + " (3).mkv", "/i/" + fffd + " (2).mkv", "/i/" + fffd + ".mkv"}},
      {"the name that is not UTF-8 shown before on its own",
       {"/j/a\xE9"},
       {"/j/a\xE9", "/j/a" + fffd},
       {"/j/a" + fffd + " (2)", "/j/a" + fffd}},
      {"two names that are not UTF-8 around the real one",
       {},
       {"/k/\xE9.srt", "/k/" + fffd + ".srt", "/k/\xE8.srt"},
       {"/k/" + fffd + " (2).srt", "/k/" + fffd + ".srt", "/k/" + fffd + " (3).srt"}},
  };
  for (const Case& c : cases) {
    (void)page_texts_for_paths(c.earlier);
    const std::vector<std::string> texts = page_texts_for_paths(c.names);
    EXPECT_EQ(texts, c.texts) << c.what;
    json args = {{"paths", texts}};
    restore_raw_paths(args);
    EXPECT_EQ(args["paths"].get<std::vector<std::string>>(), c.names) << c.what;
  }
}

TEST(RawNames, a_drop_of_both_names_brings_back_both_files_in_either_order) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> uris;
    std::vector<std::string> paths;  // what the page gets
    std::vector<std::string> files;  // what `add` gets back from those
  };
  const Case cases[] = {
      {{"file:///m/%E9.mp4", "file:///m/%EF%BF%BD.mp4"},
       {"/m/" + fffd + " (2).mp4", "/m/" + fffd + ".mp4"},
       {"/m/\xE9.mp4", "/m/" + fffd + ".mp4"}},
      {{"file:///n/%EF%BF%BD.mp4", "file:///n/%E9.mp4"},
       {"/n/" + fffd + ".mp4", "/n/" + fffd + " (2).mp4"},
       {"/n/" + fffd + ".mp4", "/n/\xE9.mp4"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> paths = paths_from_uris(c.uris);
    EXPECT_EQ(paths, c.paths) << c.uris[0];
    json args = {{"paths", paths}};
    restore_raw_paths(args);
    EXPECT_EQ(args["paths"].get<std::vector<std::string>>(), c.files) << c.uris[0];
  }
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
