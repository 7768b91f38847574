#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include <tessuro/prune_jobs.hpp>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::set_write_time;
using test::TempDir;
using test::write_file;

TEST(PruneJobs, an_entry_that_fails_is_skipped_and_the_other_old_folders_still_go) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& jobs)> make;
  };
  const Case cases[] = {
      {"a loop of links",
       [](const fs::path& jobs) {
         fs::create_symlink(jobs / "loop-b", jobs / "loop-a");
         fs::create_symlink(jobs / "loop-a", jobs / "loop-b");
       }},
      {"a link to nothing",
       [](const fs::path& jobs) { fs::create_symlink(jobs / "gone", jobs / "dangling"); }},
      {"an old folder nested past the path limit",
       [](const fs::path& jobs) {
         test::nest_past_path_limit(jobs / "deep", "audio.mp3");
         set_write_time(jobs / "deep", 0);
       }},
      {"a pipe", [](const fs::path& jobs) { ASSERT_EQ(mkfifo((jobs / "pipe").c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const DataDirs dirs = data_dirs_in_home(home.path());
    const fs::path jobs = dirs.cache / "jobs";
    // Enough neighbours that the failing entry sits among them in listing order.
    std::set<fs::path> old;
    for (int i = 0; i < 12; ++i) {
      const fs::path folder = jobs / ("0123456789abcd" + std::to_string(10 + i));
      write_file(folder / "manifest.json", "{}");
      set_write_time(folder, 0);
      old.insert(folder);
    }
    write_file(jobs / "recent" / "manifest.json", "{}");
    c.make(jobs);

    prune_jobs(dirs, kJobDirMaxAge);

    for (const fs::path& folder : old) EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_TRUE(fs::exists(jobs / "recent" / "manifest.json"));
  }
}

}  // namespace
}  // namespace tessuro
