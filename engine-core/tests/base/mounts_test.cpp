/*
 * Tests mount_of, which maps a path to the index of the mount point holding it, and
 * read_mount_points, which reads the system's mount list. The first test works on a list given by
 * hand. The second sets up a real mount from the test support so that the list has a known entry,
 * one whose name has a space.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tessuro/mounts.hpp>

#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

TEST(Mounts, a_path_belongs_to_the_longest_mount_point_that_holds_it_by_components) {
  const std::vector<std::string> mounts = {"/mnt/a b", "/mnt/a", "/home", "/"};
  // The list's size serves as the "no mount" index, used for relative and empty paths.
  const std::size_t none = mounts.size();
  struct Case {
    const char* path;
    std::size_t mount;
  };
  // Matching is by whole components, so /mnt/ab and /homework fall to "/" (index 3), not to /mnt/a
  // or /home.
  const Case cases[] = {
      {"/mnt/a/x.srt", 1},  {"/mnt/a", 1},           {"/mnt/ab/x.srt", 3}, {"/mnt/a b/x.srt", 0},
      {"/home/u/x.srt", 2}, {"/homework/x.srt", 3},  {"/x.srt", 3},        {"x.srt", none},
      {"", none},           {"./mnt/a/x.srt", none},
  };
  for (const Case& c : cases) EXPECT_EQ(mount_of(c.path, mounts), c.mount) << c.path;
  // Without a root mount, a path under none of them has none.
  EXPECT_EQ(mount_of("/srv/x.srt", {"/home"}), 1u);
}

TEST(Mounts, mount_points_are_read_as_the_system_lists_them_longest_first) {
  test::TempDir dir;
  // A name with a space, which the system's list writes escaped.
  test::StalledMount mount(test::FailingListing{{}, dir / "with space"});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  const std::vector<std::string> mounts = read_mount_points();
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), "/"), mounts.end());
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), (dir / "with space").string()), mounts.end());
  EXPECT_TRUE(std::is_sorted(mounts.begin(), mounts.end(),
                             [](const auto& a, const auto& b) { return a.size() > b.size(); }));
  // The escaped name must come back unescaped, so that mount_of finds the new mount by its plain
  // path at its own index.
  EXPECT_EQ(
      mount_of((dir / "with space/x.srt").string(), mounts),
      static_cast<std::size_t>(
          std::find(mounts.begin(), mounts.end(), (dir / "with space").string()) - mounts.begin()));
}

}  // namespace
}  // namespace tessuro
