#include <gtest/gtest.h>

#include <set>
#include <string>

#include <tessuro/prune_jobs.hpp>

#include "support/failing_entries.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::set_write_time;
using test::TempDir;
using test::write_file;

TEST(PruneJobs, an_entry_that_fails_is_skipped_and_the_other_old_folders_still_go) {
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
