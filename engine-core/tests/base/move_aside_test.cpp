/*
 * Checks move_aside with owner_only set on a symlink, a regular file and a folder. Each is renamed
 * to a name that starts with its own name followed by ".invalid-". Only the regular file has its
 * permissions narrowed, to owner read and write.
 */
#include "base/move_aside.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The one entry of `dir` whose name starts with `prefix`.
fs::path aside_of(const fs::path& dir, const std::string& prefix) {
  // Records a failure unless exactly one entry matches, and returns an empty path when none does.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(prefix)) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u) << prefix;
  return found.empty() ? fs::path() : found.front();
}

TEST(MoveAside, owner_only_closes_a_regular_file_and_never_what_a_link_names) {
  TempDir dir;
  const fs::perms open = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  test::write_file(dir / "elsewhere", "not ours");
  fs::permissions(dir / "elsewhere", open);
  fs::create_symlink(dir / "elsewhere", dir / "link.toml");
  test::write_file(dir / "file.toml", "x = ");
  fs::permissions(dir / "file.toml", open);
  fs::create_directory(dir / "folder.toml");
  fs::permissions(dir / "folder.toml", fs::perms::owner_all | fs::perms::others_exec);

  for (const char* name : {"link.toml", "file.toml", "folder.toml"}) {
    ASSERT_TRUE(move_aside(dir / name, /*owner_only=*/true)) << name;
    // symlink_status is used so that a leftover link at the old name would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  const fs::path link = aside_of(dir.path(), "link.toml.invalid-");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  // The link's target keeps its open permissions, so the narrowing was not applied through the
  // link.
  EXPECT_EQ(fs::status(dir / "elsewhere").permissions(), open);
  EXPECT_EQ(fs::status(aside_of(dir.path(), "file.toml.invalid-")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The folder keeps its mode, others_exec included, so only regular files are closed.
  EXPECT_EQ(fs::status(aside_of(dir.path(), "folder.toml.invalid-")).permissions(),
            fs::perms::owner_all | fs::perms::others_exec);
}

}  // namespace
}  // namespace tessuro
