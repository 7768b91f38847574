/*
 * Builds, in a given folder, each entry a walk should fail to read as a video, named with a video
 * extension and given a write time of 0.
 */
#include "support/failing_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tessuro::test {

namespace fs = std::filesystem;

std::vector<FailingEntry> failing_entries() {
  return {
      {"a loop of links",
       [](const fs::path& dir) {
         // Each link points at the other, so following either one never reaches a file.
         fs::create_symlink(dir / "loop-b.mp4", dir / "loop-a.mp4");
         fs::create_symlink(dir / "loop-a.mp4", dir / "loop-b.mp4");
         set_write_time(dir / "loop-a.mp4", 0);
       }},
      {"a link to nothing",
       [](const fs::path& dir) {
         fs::create_symlink(dir / "gone.mkv", dir / "dangling.mkv");
         set_write_time(dir / "dangling.mkv", 0);
       }},
      {"a folder nested past the path limit",
       [](const fs::path& dir) {
         nest_past_path_limit(dir / "deep", "far.mp4");
         set_write_time(dir / "deep", 0);
       }},
      {"a pipe",
       [](const fs::path& dir) {
         // A failed assertion here ends only this builder, not the test that calls it.
         ASSERT_EQ(mkfifo((dir / "pipe.mp4").c_str(), 0644), 0);
         set_write_time(dir / "pipe.mp4", 0);
       }},
  };
}

}  // namespace tessuro::test
