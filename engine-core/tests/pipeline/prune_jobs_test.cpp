/*
 * Checks that `prune_jobs` deletes job folders under the cache's jobs folder when they are older
 * than `kJobDirMaxAge`, and keeps the fresh `recent` folder. It also checks that one entry which
 * cannot be handled, or an old folder whose listing breaks part way, is passed over while every
 * other old folder is still removed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <tessuro/prune_jobs.hpp>

#include "support/failing_entries.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::set_write_time;
using test::TempDir;
using test::write_file;

TEST(PruneJobs, an_entry_that_fails_is_skipped_and_the_other_old_folders_still_go) {
  // Each case from `failing_entries` adds one entry of a different broken kind; `SCOPED_TRACE`
  // names the case in any failure.
  for (const test::FailingEntry& c : test::failing_entries()) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const DataDirs dirs = data_dirs_in_home(home.path());
    const fs::path jobs = dirs.cache / "jobs";
    // Enough neighbours that the failing entry sits among them in listing order.
    std::set<fs::path> old;
    for (int i = 0; i < 12; ++i) {
      const fs::path folder = jobs / ("0123456789abcd" + std::to_string(10 + i));
      write_file(folder / "manifest.json", "{}");
      // A write time of 0 puts the folder far beyond `kJobDirMaxAge`, so it must be pruned.
      set_write_time(folder, 0);
      old.insert(folder);
    }
    // Written just now, so it is younger than the age limit and must survive the prune.
    write_file(jobs / "recent" / "manifest.json", "{}");
    c.make(jobs);

    prune_jobs(dirs, kJobDirMaxAge);

    for (const fs::path& folder : old) EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_TRUE(fs::exists(jobs / "recent" / "manifest.json"));
  }
}

TEST(PruneJobs, an_old_folder_whose_listing_fails_part_way_is_skipped_and_the_others_still_go) {
  TempDir home;
  const DataDirs dirs = data_dirs_in_home(home.path());
  const fs::path jobs = dirs.cache / "jobs";
  std::set<fs::path> old;
  for (int i = 0; i < 12; ++i) {
    const fs::path folder = jobs / ("0123456789abcd" + std::to_string(10 + i));
    write_file(folder / "manifest.json", "{}");
    set_write_time(folder, 0);
    old.insert(folder);
  }
  write_file(jobs / "recent" / "manifest.json", "{}");
  // Written in 1970 too, so due for removal; its listing fails after two entries.
  test::StalledMount mount(test::FailingListing{{"audio", "parts"}, jobs / "0123456789abcd50"});
  // The test is skipped, not failed, where such a mount cannot be set up.
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();

  prune_jobs(dirs, kJobDirMaxAge);

  for (const fs::path& folder : old) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::exists(jobs / "recent" / "manifest.json"));
  // The folder whose listing failed stays in place while its twelve old neighbours are gone.
  EXPECT_TRUE(fs::exists(mount.path()));
}

}  // namespace
}  // namespace tessuro
