#include "base/file_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileChecks, a_path_belongs_to_the_longest_mount_point_that_holds_it_by_components) {
  const std::vector<std::string> mounts = {"/mnt/a b", "/mnt/a", "/home", "/"};
  const std::size_t none = mounts.size();
  struct Case {
    const char* path;
    std::size_t mount;
  };
  const Case cases[] = {
      {"/mnt/a/x.srt", 1},  {"/mnt/a", 1},           {"/mnt/ab/x.srt", 3}, {"/mnt/a b/x.srt", 0},
      {"/home/u/x.srt", 2}, {"/homework/x.srt", 3},  {"/x.srt", 3},        {"x.srt", none},
      {"", none},           {"./mnt/a/x.srt", none},
  };
  for (const Case& c : cases) EXPECT_EQ(mount_of(c.path, mounts), c.mount) << c.path;
  // Without a root mount, a path under none of them has none.
  EXPECT_EQ(mount_of("/srv/x.srt", {"/home"}), 1u);
}

TEST(FileChecks, mount_points_are_read_as_the_system_lists_them_longest_first) {
  test::TempDir dir;
  // A name with a space, which the system's list writes escaped.
  test::StalledMount mount(test::FailingListing{{}, dir / "with space"});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  const std::vector<std::string> mounts = read_mount_points();
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), "/"), mounts.end());
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), (dir / "with space").string()), mounts.end());
  EXPECT_TRUE(std::is_sorted(mounts.begin(), mounts.end(),
                             [](const auto& a, const auto& b) { return a.size() > b.size(); }));
  EXPECT_EQ(
      mount_of((dir / "with space/x.srt").string(), mounts),
      static_cast<std::size_t>(
          std::find(mounts.begin(), mounts.end(), (dir / "with space").string()) - mounts.begin()));
}

TEST(FileChecks, each_path_is_answered_a_file_or_not_links_followed) {
  test::TempDir dir;
  test::write_file(dir / "real.srt", "x");
  fs::create_directories(dir / "folder.srt");
  fs::create_symlink(dir / "real.srt", dir / "link.srt");
  fs::create_symlink(dir / "gone.srt", dir / "broken.srt");
  using Answer = FileChecks::Answer;
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {{"real.srt", Answer::file},       {"missing.srt", Answer::not_file},
                        {"folder.srt", Answer::not_file}, {"link.srt", Answer::file},
                        {"broken.srt", Answer::not_file}, {"real.srt/x", Answer::not_file}};
  std::vector<fs::path> paths;
  for (const Case& c : cases) paths.push_back(dir / c.name);
  paths.emplace_back("relative-and-missing.srt");
  std::vector<const fs::path*> asked;
  asked.reserve(paths.size());
  for (const fs::path& p : paths) asked.push_back(&p);
  FileChecks checks;
  for (int call = 0; call < 3; ++call) {
    const std::vector<Answer> answers = checks.are_files(asked, 20s);
    ASSERT_EQ(answers.size(), paths.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(answers[i], cases[i].answer) << cases[i].name << ", call " << call;
    }
    EXPECT_EQ(answers.back(), Answer::not_file);
  }
  EXPECT_TRUE(checks.are_files({}, 20s).empty());
}

}  // namespace
}  // namespace tessuro
