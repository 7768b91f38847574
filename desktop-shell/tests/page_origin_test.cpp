#include "page_origin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace tessuro::shell {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the comparison with the served bytes is exact, with no newline
// translation.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageOrigin, every_ui_file_is_served_with_its_bytes) {
  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(TESSURO_UI_DIR)) {
    // Dot files are not expected in the table. The key is the path relative to the UI directory,
    // with forward slashes and a leading slash, as it appears after the host.
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    const std::string key = "/" + fs::relative(entry.path(), TESSURO_UI_DIR).generic_string();
    expected.insert(key);
    const PageFile* file = find_page_file("tessuro://localhost" + key);
    ASSERT_NE(file, nullptr) << key;
    auto bytes = page_file_bytes(*file);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read(entry.path())) << key;
  }
  std::set<std::string> table;
  for (const PageFile& file : page_files()) table.insert(std::string(file.path));
  // Comparing the whole sets catches table entries with no file on disk as well as files missing
  // from the table.
  EXPECT_EQ(table, expected);
  EXPECT_TRUE(expected.contains("/index.html"));
  EXPECT_TRUE(expected.contains("/bridge.js"));
}

TEST(PageOrigin, root_is_the_index_page) {
  const PageFile* root = find_page_file("tessuro://localhost/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->path, "/index.html");
  // With or without the trailing slash, the root lookup returns the same entry pointer.
  EXPECT_EQ(find_page_file("tessuro://localhost"), root);
}

TEST(PageOrigin, mime_types_follow_the_extension) {
  struct Case {
    const char* uri;
    const char* mime;
  };
  for (const Case& c : {Case{"tessuro://localhost/index.html", "text/html; charset=utf-8"},
                        Case{"tessuro://localhost/bridge.js", "text/javascript; charset=utf-8"}}) {
    const PageFile* file = find_page_file(c.uri);
    ASSERT_NE(file, nullptr) << c.uri;
    EXPECT_EQ(file->mime, c.mime) << c.uri;
  }
  // Files the page brings along, when present.
  const std::pair<const char*, const char*> optional[] = {
      {"tessuro://localhost/styles.css", "text/css; charset=utf-8"},
      {"tessuro://localhost/app.js", "text/javascript; charset=utf-8"},
      {"tessuro://localhost/assets/scene.jpg", "image/jpeg"},
      {"tessuro://localhost/assets/PixelifySans.ttf", "font/ttf"},
      {"tessuro://localhost/assets/PixelifySans-OFL.txt", "text/plain; charset=utf-8"},
  };
  // A missing optional file is skipped; only a file that is present must carry the listed type.
  for (const auto& [uri, mime] : optional) {
    if (const PageFile* file = find_page_file(uri)) {
      EXPECT_EQ(file->mime, mime) << uri;
    }
  }
}

TEST(PageOrigin, anything_but_an_exact_table_path_on_our_host_is_not_found) {
  // Covers dot segments plain and percent-encoded, encoded slashes, backslashes and NUL, doubled
  // or trailing slashes, case changes, hosts that start with localhost, user info, a port, an
  // empty host, the opaque form, other schemes and text that is not a URI.
  const char* refused[] = {
      "tessuro://localhost/../x",
      "tessuro://localhost/../index.html",
      "tessuro://localhost/%2e%2e/index.html",
      "tessuro://localhost/%2E%2E%2Fetc%2Fpasswd",
      "tessuro://localhost/%2Findex.html",
      "tessuro://localhost/index%2Ehtml",
      "tessuro://localhost/%5c..%5cindex.html",
      "tessuro://localhost/index.html%00",
      "tessuro://localhost//index.html",
      "tessuro://localhost/./index.html",
      "tessuro://localhost/INDEX.HTML",
      "tessuro://localhost/index.html/",
      "tessuro://localhost/etc/passwd",
      "tessuro://localhost/nope",
      "tessuro://evil.example/index.html",
      "tessuro://localhost.evil/index.html",
      "tessuro://LOCALHOST.evil/index.html",
      "tessuro://user@localhost/index.html",
      "tessuro://localhost:8080/index.html",
      "tessuro:///index.html",
      "tessuro:index.html",
      "http://localhost/index.html",
      "file:///etc/passwd",
      "",
      "not a uri",
  };
  for (const char* uri : refused) EXPECT_EQ(find_page_file(uri), nullptr) << uri;
}

TEST(PageOrigin, query_and_fragment_do_not_change_the_file) {
  // Query and fragment are ignored, so both lookups return the same table entry.
  EXPECT_EQ(find_page_file("tessuro://localhost/index.html?x=1#top"),
            find_page_file("tessuro://localhost/index.html"));
}

TEST(PageOrigin, own_origin_is_scheme_and_host_only) {
  EXPECT_TRUE(is_own_origin("tessuro://localhost/"));
  EXPECT_TRUE(is_own_origin("tessuro://localhost/anything/at/all"));
  EXPECT_FALSE(is_own_origin("tessuro://other/"));
  EXPECT_FALSE(is_own_origin("https://localhost/"));
  EXPECT_FALSE(is_own_origin("about:blank"));
  EXPECT_FALSE(is_own_origin("file:///home/user/video.mp4"));
}

TEST(PageOrigin, policy_allows_only_the_own_origin) {
  // Checked by substring: nothing is allowed by default, scripts load only from the own origin, no
  // connections are allowed, and no directive contains the word unsafe.
  const std::string csp(kContentSecurityPolicy);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace tessuro::shell
